/*
 * Keeps the table of write locks and works out which of them stand in the way of an operation.
 * Taking, refreshing, finding and listing locks first sweep out those whose time has passed, so
 * their answers hold live locks only; release, empty and removeTree do no sweep. The overlap rule
 * sits in coveringLocked, which acquire uses for its conflict test and covering hands out as it
 * is. Locks leave the table as copies, so changing one means going through refresh.
 */
#include "dav/locks.h"

namespace zandel {

std::string lockKey(std::string_view owner, std::string_view path) {
  std::string key(owner);
  key += '/';
  key += path;
  return key;
}

// A bare prefix test would not do: "alice/ab" starts with "alice/a", but the byte after the prefix
// is 'b', so it is not below it. `ancestor` must not be empty; a key from lockKey holds at least
// its slash.
bool keyWithin(std::string_view key, std::string_view ancestor) {
  if (key == ancestor) {
    return true;
  }
  if (!key.starts_with(ancestor)) {
    return false;
  }
  // "alice/" (a root) is followed directly by the first name; "alice/a" by a slash.
  return ancestor.back() == '/' || key[ancestor.size()] == '/';
}

void LockTable::expire(Clock::time_point now) {
  std::erase_if(locks_, [now](const auto& entry) { return entry.second.expires <= now; });
}

// The caller holds mutex_ and has already run expire: neither is done here.
std::vector<DavLock> LockTable::coveringLocked(const std::string& key,
                                               bool with_descendants) const {
  std::vector<DavLock> found;
  for (const auto& [token, lock] : locks_) {
    // A lock on "alice/a" without infinite depth counts for that key alone; with it, the lock also
    // counts for "alice/a/b".
    bool on_or_above = keyWithin(key, lock.key) && (lock.key == key || lock.infinite_depth);
    bool below = with_descendants && keyWithin(lock.key, key);
    if (on_or_above || below) {
      found.push_back(lock);
    }
  }
  return found;
}

std::optional<DavLock> LockTable::acquire(DavLock wanted, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  for (const DavLock& held : coveringLocked(wanted.key, wanted.infinite_depth)) {
    // Two locks may overlap only when both are shared.
    if (held.scope == LockScope::exclusive || wanted.scope == LockScope::exclusive) {
      return std::nullopt;
    }
  }
  wanted.expires = now + wanted.timeout;
  locks_[wanted.token] = wanted;
  return wanted;
}

std::optional<DavLock> LockTable::refresh(const std::string& token, std::chrono::seconds timeout,
                                          Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  auto found = locks_.find(token);
  if (found == locks_.end()) {
    return std::nullopt;
  }
  found->second.timeout = timeout;
  found->second.expires = now + timeout;
  return found->second;
}

bool LockTable::release(const std::string& token) {
  std::lock_guard lock(mutex_);
  return locks_.erase(token) > 0;
}

std::optional<DavLock> LockTable::find(const std::string& token, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  auto found = locks_.find(token);
  if (found == locks_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::vector<DavLock> LockTable::covering(const std::string& key, bool with_descendants,
                                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(now);
  return coveringLocked(key, with_descendants);
}

bool LockTable::empty() {
  std::lock_guard lock(mutex_);
  return locks_.empty();
}

void LockTable::removeTree(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::erase_if(locks_, [&key](const auto& entry) { return keyWithin(entry.second.key, key); });
}

LockTable& davLocks() {
  static LockTable table;
  return table;
}

}  // namespace zandel
