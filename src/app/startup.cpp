/*
 * Takes the process from its command line to its exit: a version request is answered at once,
 * anything else runs the start-up steps and then serves. Configuration, trusted proxies, database
 * and storage root are gathered in one local state, which is then moved into the process-wide one.
 * Steps after that move read it through appConfig(), storageRoot() and trustedProxies(), so they
 * cannot be placed earlier. A step the server cannot do without ends in fatal().
 */
#include "app/startup.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/provision.h"
#include "app/routes.h"
#include "auth/accounts.h"
#include "auth/rate_limiter.h"
#include "base/embedded.h"
#include "base/log.h"
#include "base/worker_pool.h"
#include "db/schema.h"
#include "http/security_headers.h"
#include "http/server.h"
#include "notes/image_proxy.h"
#include "notes/key_store.h"
#include "server/state.h"
#include "server/version.h"
#include "storage/usage_cache.h"

namespace zandel {
namespace {

bool isVersionWord(std::string_view word) {
  return word == "version" || word == "-version" || word == "--version";
}

// Works on the text alone: links are not resolved and nothing need exist. With cwd "/srv/z",
// "data/app.db" gives "/srv/z/data/app.db" and "../x" gives "/srv/x"; an empty path gives "/srv/z"
// itself.
std::string joinToWorkingDirectory(const std::string& cwd, const std::string& path) {
  if (!path.empty() && path.front() == '/') {
    return std::filesystem::path(path).lexically_normal().string();
  }
  std::string joined = (std::filesystem::path(cwd) / path).lexically_normal().string();
  // Normalising keeps a final slash, so "data/" would otherwise end in one; the size test leaves
  // the root "/" as it is.
  if (joined.size() > 1 && joined.back() == '/') {
    joined.pop_back();
  }
  return joined;
}

Result<std::string> readConfigFile() {
  std::ifstream file("config.json", std::ios::binary);
  if (!file) {
    return systemError("open config.json", errno);
  }
  std::ostringstream text;
  // Streaming an empty file sets the fail bit of `text`, not the bad bit of `file`, so an empty
  // configuration comes back as empty text and is left to decodeConfig to judge.
  text << file.rdbuf();
  if (file.bad()) {
    return systemError("read config.json", errno);
  }
  return text.str();
}

// Thousands of connections, each a descriptor (and a file being sent, for a download): the
// soft limit, often 1024, would be reached long before memory or threads run short.
void raiseDescriptorLimit() {
  struct rlimit limit {};
  // Raising the soft limit as far as the hard one needs no privilege. A failure only warns, and
  // the server goes on with the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      logLine("[WARN] %s", systemError("raising the descriptor limit", errno).message().c_str());
    }
  }
}

bool hasStaticTree() {
  for (const EmbeddedFile& file : embeddedFiles()) {
    if (file.path.starts_with("static/")) {
      return true;
    }
  }
  return false;
}

}  // namespace

int runServer(int argc, char** argv) {
  if (argc > 1 && isVersionWord(argv[1])) {
    printStdout("Zandel %.*s\nBuild: %.*s\n", static_cast<int>(Version.size()), Version.data(),
                static_cast<int>(BuildTime.size()), BuildTime.data());
    return 0;
  }
  if (Version == kUnversioned) {
    logLine(
        "[WARN] бинарник собран без версии: он скомпилирован напрямую, без сценария сборки; "
        "соберите его через ./build.sh или .\\build.ps1");
  }

  raiseDescriptorLimit();

  auto text = readConfigFile();
  if (!text.ok()) {
    fatal("config.json: %s", text.error().message().c_str());
  }
  auto decoded = decodeConfig(*text);
  if (!decoded.ok()) {
    fatal("config.json decode: %s", decoded.error().message().c_str());
  }
  ServerState state;
  state.config = std::move(decoded).value();
  applyConfigDefaults(state.config);
  // Refers into `state`, so it must not be used once installServerState has taken the state; later
  // code asks appConfig() instead.
  const Config& config = state.config;
  // One entry that does not parse stops the start-up, rather than leaving the server running with
  // a shorter list than was configured.
  for (const std::string& entry : config.TrustedProxies) {
    auto range = IpRange::parse(entry);
    if (!range.ok()) {
      fatal("config.json decode: trusted_proxies: %s", range.error().message().c_str());
    }
    state.trusted_proxies.push_back(*range);
  }

  std::error_code cwd_error;
  std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
  if (cwd_error) {
    fatal("getwd: %s", cwd_error.message().c_str());
  }

  std::string db_path = joinToWorkingDirectory(cwd.string(), config.DatabasePath);
  printStdout("DB: %s\n", db_path.c_str());
  auto db = Database::open(db_path);
  if (!db.ok()) {
    fatal("sqlite: %s", db.error().message().c_str());
  }
  if (Status pinged = (*db)->ping(); !pinged.ok()) {
    fatal("db ping: %s", pinged.error().message().c_str());
  }
  if (Status initialised = initSchema(**db); !initialised.ok()) {
    fatal("init db: %s", initialised.error().message().c_str());
  }
  state.db = std::move(db).value();
  state.storage_root = joinToWorkingDirectory(cwd.string(), config.StorageDirectory);
  installServerState(std::move(state));
  setNewUserProvisioning(provisionAgentForUser);
  // Unlocked vault keys end with their session, and with every session of a user whose
  // password changes or who is deleted.
  setAccountEventHooks({
      .session_ended = [](const std::string& username,
                          const std::string& session) { vaultClear(username, session); },
      .credentials_revoked = [](const std::string& username) { vaultClearAll(username); },
  });
  initImageProxy();

  cleanupExpiredSessions();
  loginLimiter().StartJanitor(std::chrono::seconds(60));
  startVaultKeySweeper(std::chrono::seconds(60));

  std::error_code storage_error;
  // A folder that already exists is no error here, so this serves first and later starts alike.
  std::filesystem::create_directories(storageRoot(), storage_error);
  if (storage_error) {
    fatal("storage dir: mkdir %s: %s", storageRoot().c_str(), storage_error.message().c_str());
  }

  // Both jobs are queued, so the listener does not wait for either to finish.
  backgroundPool().submit([] { usageCache().Warmup(); });
  backgroundPool().submit([] { (void)unknownUserHash(); });

  if (!hasStaticTree()) {
    fatal("static fs: open static: file does not exist");
  }
  // Static because the policy callback below uses the router without capturing it, and the
  // server's threads need it for as long as the process lives.
  static const Router router = buildRouter(appConfig());

  std::string address = appConfig().ListenAddress + ":" + appConfig().ListenPort;
  printStdout("Zandel: http://%s\n", address.c_str());
  HttpServer server(HttpServer::Options{
      .address = address,
      .handler = securityHeaders(router.handler(), appConfig().CookieDomain),
      .route_policy =
          [](std::string_view method, std::string_view path) {
            return policyForMethod(router.policy(path), method);
          },
      // A proxy's connections carry many clients: they are not one peer.
      .uncapped_peers = trustedProxies(),
  });
  // serve() is tried only after listen() succeeds. Both outcomes reach fatal(), so even a serve()
  // that returns without an error ends the process through it.
  Status served = server.listen();
  if (served.ok()) {
    served = server.serve();
  }
  fatal("%s", served.ok() ? "server stopped" : served.error().message().c_str());
}

}  // namespace zandel
