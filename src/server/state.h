// Process-wide values, fixed during start-up before the listener opens and read without locks
// afterwards: the configuration, the database and the storage root.
#pragma once

#include <memory>
#include <string>

#include "base/ip_range.h"
#include "db/database.h"
#include "server/config.h"

namespace zandel {

struct ServerState {
  Config config;
  std::unique_ptr<Database> db;
  // Absolute; every user's folder is storage_root + "/" + user name.
  std::string storage_root;
  // Parsed from config.TrustedProxies.
  std::vector<IpRange> trusted_proxies;
};

// Installs the state; start-up calls it once (tests may call it again between cases).
void installServerState(ServerState state);

const Config& appConfig();
Database& appDatabase();
const std::string& storageRoot();
const std::vector<IpRange>& trustedProxies();

}  // namespace zandel
