/*
 * Holds the one ServerState behind the accessors, created empty on first use and filled by
 * installServerState.
 */
#include "server/state.h"

namespace zandel {
namespace {

ServerState& state() {
  static ServerState instance;
  return instance;
}

}  // namespace

void installServerState(ServerState new_state) { state() = std::move(new_state); }

const Config& appConfig() { return state().config; }

// Dereferences the pointer, so a database must be installed first.
Database& appDatabase() { return *state().db; }

const std::string& storageRoot() { return state().storage_root; }

const std::vector<IpRange>& trustedProxies() { return state().trusted_proxies; }

}  // namespace zandel
