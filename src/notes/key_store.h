// The store of unlocked vault keys, in memory only.
//
// An entry is keyed by user name and login session (the session's stored token digest), and
// lives 15 minutes after its last lookup: each lookup that finds it moves its expiry. Entries
// are dropped by lock, by expiry (at the next lookup, or by the periodic sweep), when their
// session ends (logout) and, for all of a user's sessions, when the user's password changes or
// the user is deleted. Key bytes are wiped when an entry is dropped. Thread-safe: one mutex,
// held only for the map update.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "notes/vault_crypto.h"

namespace zandel {

class VaultKeyStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLifetime = std::chrono::minutes(15);

  // The key for the pair, extending its life; nothing for an empty name or session, no entry, or
  // an expired entry (which is removed).
  std::optional<VaultKey> find(std::string_view username, std::string_view session,
                               Clock::time_point now = Clock::now());
  // Stores the key for the pair (replacing an earlier one); ignored for an empty name or session.
  void set(std::string_view username, std::string_view session, const VaultKey& key,
           Clock::time_point now = Clock::now());
  void clear(std::string_view username, std::string_view session);
  // Every entry of the user.
  void clearAll(std::string_view username);
  // Removes the entries whose expiry has passed.
  void sweep(Clock::time_point now = Clock::now());

  [[nodiscard]] size_t size();

 private:
  struct Entry {
    VaultKey key;
    Clock::time_point until;
  };
  static std::string mapKey(std::string_view username, std::string_view session);

  std::mutex mutex_;
  // Ordered, so that a user's entries (all keys starting with the name and a zero byte) are one
  // range.
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide store.
VaultKeyStore& vaultKeys();

// The store's operations under the names the notes code uses. `session` is the login session's
// stored token digest (sessionTokenDigest of the cookie token).
std::optional<VaultKey> vaultKey(std::string_view username, std::string_view session);
void vaultSetKey(std::string_view username, std::string_view session, const VaultKey& key);
void vaultClear(std::string_view username, std::string_view session);
void vaultClearAll(std::string_view username);

// Sweeps the process-wide store every `interval` on a background thread, for the life of the
// process.
void startVaultKeySweeper(std::chrono::seconds interval);

}  // namespace zandel
