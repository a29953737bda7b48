/*
 * Holds the unlocked keys in one ordered map and offers the notes code free functions that forward
 * to a single process-wide store. Each operation builds its map key before taking the mutex.
 * Expiry is enforced by find itself, so a stale key is refused even if the sweeper has not run
 * yet; the sweeper removes entries nobody asks for again.
 */
#include "notes/key_store.h"

#include <thread>

namespace zandel {

std::string VaultKeyStore::mapKey(std::string_view username, std::string_view session) {
  std::string key;
  key.reserve(username.size() + 1 + session.size());
  key.append(username);
  // The zero byte marks where the name ends, so the pair "ab", "c" differs from "a", "bc".
  key.push_back('\0');
  key.append(session);
  return key;
}

std::optional<VaultKey> VaultKeyStore::find(std::string_view username, std::string_view session,
                                            Clock::time_point now) {
  if (username.empty() || session.empty()) {
    return std::nullopt;
  }
  const std::string key = mapKey(username, session);
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  // An entry expires at the very moment of its limit, the same test that sweep uses.
  if (found->second.until <= now) {
    entries_.erase(found);
    return std::nullopt;
  }
  found->second.until = now + kLifetime;
  // Returns a copy, so the caller can use the key after the lock is released and the entry is
  // gone.
  return found->second.key;
}

void VaultKeyStore::set(std::string_view username, std::string_view session, const VaultKey& key,
                        Clock::time_point now) {
  if (username.empty() || session.empty()) {
    return;
  }
  std::string map_key = mapKey(username, session);
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(map_key), Entry{.key = key, .until = now + kLifetime});
}

void VaultKeyStore::clear(std::string_view username, std::string_view session) {
  if (username.empty() || session.empty()) {
    return;
  }
  const std::string key = mapKey(username, session);
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

void VaultKeyStore::clearAll(std::string_view username) {
  if (username.empty()) {
    return;
  }
  // An empty session leaves the name and its zero byte as the prefix, so clearing "ann" does not
  // touch "anna".
  const std::string prefix = mapKey(username, "");
  std::lock_guard lock(mutex_);
  auto first = entries_.lower_bound(prefix);
  auto last = first;
  while (last != entries_.end() && last->first.starts_with(prefix)) {
    ++last;
  }
  entries_.erase(first, last);
}

void VaultKeyStore::sweep(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.until <= now; });
}

size_t VaultKeyStore::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

VaultKeyStore& vaultKeys() {
  // Never deleted, so the detached sweeper thread can still use it while the process exits.
  static auto* store = new VaultKeyStore();
  return *store;
}

std::optional<VaultKey> vaultKey(std::string_view username, std::string_view session) {
  return vaultKeys().find(username, session);
}
void vaultSetKey(std::string_view username, std::string_view session, const VaultKey& key) {
  vaultKeys().set(username, session, key);
}
void vaultClear(std::string_view username, std::string_view session) {
  vaultKeys().clear(username, session);
}
void vaultClearAll(std::string_view username) { vaultKeys().clearAll(username); }

void startVaultKeySweeper(std::chrono::seconds interval) {
  std::thread([interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
      vaultKeys().sweep();
    }
  }).detach();
}

}  // namespace zandel
