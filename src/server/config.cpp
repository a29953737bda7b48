/*
 * Maps JSON keys to Config fields and, as a separate step, gives unset integers a usable value, so
 * applyConfigDefaults has to run after decodeConfig.
 */
#include "server/config.h"

#include "http/json_decode.h"

namespace zandel {

void describeJson(JsonFields& f, Config& c) {
  f("listen_address", c.ListenAddress);
  f("listen_port", c.ListenPort);
  f("database_path", c.DatabasePath);
  f("storage_directory", c.StorageDirectory);
  f("use_https", c.UseHTTPS);
  f("cookie_domain", c.CookieDomain);
  f("session_ttl_days", c.SessionTTLDays);
  f("user_quota_mb", c.UserQuotaMB);
  f("default_user_quota_mb", c.DefaultUserQuotaMB);
  f("office_integration_enabled", c.OfficeIntegrationEnabled);
  f("agents_enabled", c.AgentsEnabled);
  f("agent_server_url", c.AgentServerURL);
  f("trusted_proxies", c.TrustedProxies);
  f("sync_writes", c.SyncWrites);
  f("agent_time_divisor", c.AgentTimeDivisor);
}

Result<Config> decodeConfig(std::string_view text) { return decodeJson<Config>(text); }

void applyConfigDefaults(Config& config) {
  // A field starts at 0, so a key left out and an explicit 0 both end as the default.
  if (config.SessionTTLDays <= 0) {
    config.SessionTTLDays = 30;
  }
  if (config.UserQuotaMB <= 0) {
    config.UserQuotaMB = 1024;
  }
  if (config.DefaultUserQuotaMB <= 0) {
    config.DefaultUserQuotaMB = 100;
  }
}

int64_t defaultUserQuotaBytes(const Config& config) {
  int64_t megabytes = config.DefaultUserQuotaMB > 0 ? config.DefaultUserQuotaMB : 100;
  // Shifting by 20 multiplies by 1048576, so 100 MiB gives 104857600 bytes.
  return megabytes << 20;
}

}  // namespace zandel
