#include "agent/provision.h"

#include "agent/kit.h"
#include "base/log.h"
#include "platform/beneath.h"
#include "server/state.h"

namespace zandel {

void provisionAgentForUser(const std::string& username, const Request& request) {
  if (!appConfig().AgentsEnabled || username.empty()) {
    return;
  }
  migrateAgentKitDir(username);
  auto token = ensureDefaultAgent(username);
  if (!token.ok()) {
    logLine("[AGENT] provision %s: %s", username.c_str(), token.error().message().c_str());
    return;
  }
  // A kit whose Windows executable exists is left alone, even if other files are missing.
  auto storage = RootDir::open(storageRoot());
  if (storage.ok() &&
      storage->existsNoFollow(username + "/" + std::string(kAgentKitFolder) + "/zda.exe")) {
    return;
  }
  writeAgentKit(username, *token, agentWSURL(&request));
}

}  // namespace zandel
