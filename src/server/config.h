// The configuration, decoded once at start-up from config.json and read without locks after.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zandel {

// Field names follow the configuration's documented names; JSON keys are the snake_case forms.
struct Config {
  std::string ListenAddress;
  std::string ListenPort;
  std::string DatabasePath;
  std::string StorageDirectory;
  bool UseHTTPS = false;
  std::string CookieDomain;
  int64_t SessionTTLDays = 0;
  int64_t UserQuotaMB = 0;
  int64_t DefaultUserQuotaMB = 0;
  bool OfficeIntegrationEnabled = false;
  bool AgentsEnabled = false;
  std::string AgentServerURL;
  // Peers whose "X-Forwarded-For" / "X-Real-IP" headers are believed: addresses or CIDR ranges.
  // Loopback by default, the usual reverse proxy on the same host.
  std::vector<std::string> TrustedProxies = {"127.0.0.0/8", "::1"};
  // Whether an upload or a save is flushed to the disk (the file before it is renamed into
  // place, the folder after) before it is answered, so that a power cut cannot lose it.
  bool SyncWrites = true;
  // For tests only: every time limit of the agent link (replies, streams, the idle link) is
  // divided by this number when it is above 1, so that tests of the limits need no long waits.
  int64_t AgentTimeDivisor = 0;
};

// Decodes one JSON value from `text`: unknown keys are ignored, a key with a value of the wrong
// type is an error. Defaults are not applied here.
Result<Config> decodeConfig(std::string_view text);

// Replaces zero or negative integers with their defaults (30 days, 1024 MiB, 100 MiB).
void applyConfigDefaults(Config& config);

// The quota in bytes given to new users.
int64_t defaultUserQuotaBytes(const Config& config);

}  // namespace zandel
