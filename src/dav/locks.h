// Write locks of the file-access protocol, held in this process's memory.
//
// A lock belongs to a resource key: the owner's name and the entry's path from the owner's
// root, so that the owner and a grantee who reach one file by different addresses meet the same
// lock. A depth-infinity lock covers everything below its entry too. Locks end when their
// timeout passes (looked at on every question, no background task) and vanish with the
// process: a client then finds its token unknown and locks again. Several processes would keep
// this table in the database instead (one row per lock, its expiry a column, and the conflict
// test one query over the entry and its ancestors inside a write transaction), since a lock
// only means something when every process that writes sees it.
// Thread-safe: one mutex, held only for the table's own work.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zandel {

enum class LockScope { exclusive, shared };

struct DavLock {
  std::string token;      // "opaquelocktoken:<uuid>"
  std::string key;        // owner + "/" + path from the owner's root ("alice/" for the root)
  std::string principal;  // the user who took it
  std::string root_href;  // the address it was taken at (decoded), for lock discovery
  LockScope scope = LockScope::exclusive;
  bool infinite_depth = true;
  std::string owner_xml;  // the client's <owner> element as sent, or ""
  std::chrono::seconds timeout{0};
  std::chrono::steady_clock::time_point expires;
};

// The key of an entry: "<owner>/<path>", "<owner>/" for the owner's root.
std::string lockKey(std::string_view owner, std::string_view path);

class LockTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a new lock; nullopt (nothing taken) when it conflicts with a lock on the entry, on an
  // ancestor with depth infinity or, for a depth-infinity request, on a descendant.
  std::optional<DavLock> acquire(DavLock wanted, Clock::time_point now = Clock::now());
  // Gives the lock a new timeout; nullopt when the token is unknown or expired.
  std::optional<DavLock> refresh(const std::string& token, std::chrono::seconds timeout,
                                 Clock::time_point now = Clock::now());
  // Removes the lock; false when there was none with that token.
  bool release(const std::string& token);
  // The live lock with that token.
  std::optional<DavLock> find(const std::string& token, Clock::time_point now = Clock::now());
  // The live locks that cover `key` (on it, or on an ancestor with depth infinity), and with
  // `with_descendants` also those on entries below it.
  std::vector<DavLock> covering(const std::string& key, bool with_descendants,
                                Clock::time_point now = Clock::now());
  // Whether no lock is held at all (expired ones may still count): lets a listing skip the
  // lock lookups of its entries.
  bool empty();
  // Drops every lock on `key` and below it (the entry was removed or moved away).
  void removeTree(const std::string& key);

 private:
  void expire(Clock::time_point now);  // under mutex_
  std::vector<DavLock> coveringLocked(const std::string& key, bool with_descendants) const;

  std::mutex mutex_;
  std::unordered_map<std::string, DavLock> locks_;  // by token
};

// The process-wide table.
LockTable& davLocks();

// Whether `key` is `ancestor` or lies below it.
bool keyWithin(std::string_view key, std::string_view ancestor);

}  // namespace zandel
