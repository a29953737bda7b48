#include "storage/usage_cache.h"

#include <limits>
#include <utility>
#include <vector>

#include "base/worker_pool.h"
#include "platform/tree_size.h"
#include "server/state.h"

namespace zandel {
namespace {

// The agent kit lives in the user's folder but is the server's data, not the user's.
constexpr const char* kAgentKitFolder = "ZD Agent";

int64_t addClamped(int64_t size, int64_t delta) {
  int64_t sum = 0;
  if (__builtin_add_overflow(size, delta, &sum)) {
    return delta > 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  return sum < 0 ? 0 : sum;
}

}  // namespace

int64_t calcUserUsedSpace(const std::string& username) {
  // Without a storage root the join below would name a folder at the top of the file system.
  if (storageRoot().empty()) {
    return 0;
  }
  std::string root = storageRoot() + "/" + username;
  // The first count of every user comes from the start-up warm-up, so what a crash left
  // behind goes away with it.
  return treeFileBytes(root, root + "/" + kAgentKitFolder, StaleTemporaries::remove);
}

UsageCache::UsageCache(Clock::duration fresh_for, Counter counter, Spawner spawner)
    : ttl(fresh_for), counter_(std::move(counter)), spawner_(std::move(spawner)) {}

std::optional<int64_t> UsageCache::GetIfKnown(const std::string& username) {
  // Read before the lock, so that on the fresh path, taken by nearly every call, the lock covers
  // one map lookup only.
  const Clock::time_point now = Clock::now();
  std::unique_lock lock(mu);
  auto found = entries.find(username);
  if (found == entries.end()) {
    return std::nullopt;
  }
  const usageCacheEntry& entry = found->second;
  const int64_t size = entry.size;
  // The zero time is tested on its own: the clock's epoch may lie less than ttl in the past.
  if (entry.updatedAt != Clock::time_point{} && now - entry.updatedAt < ttl) {
    return size;
  }
  bool& counting = inflight[username];
  if (counting) {
    return size;
  }
  counting = true;
  const uint64_t generation = gens[username];
  // Spawned without the lock: an inline spawner runs refresh, which takes it.
  lock.unlock();
  spawner_([this, username, generation] { refresh(username, generation); });
  return size;
}

int64_t UsageCache::Get(const std::string& username) {
  if (std::optional<int64_t> known = GetIfKnown(username)) {
    return *known;
  }
  std::unique_lock lock(mu);
  if (auto found = entries.find(username); found != entries.end()) {
    return found->second.size;  // counted meanwhile
  }
  bool& counting = inflight[username];
  if (counting) {
    return 0;
  }
  counting = true;
  const uint64_t generation = gens[username];
  lock.unlock();

  int64_t size = 0;
  try {
    size = counter_(username);
  } catch (...) {
    std::lock_guard relock(mu);
    inflight[username] = false;
    throw;
  }

  lock.lock();
  if (gens[username] == generation) {
    entries[username] = usageCacheEntry{size, Clock::now()};
  }
  inflight[username] = false;
  return size;
}

void UsageCache::refresh(const std::string& username, uint64_t generation) {
  int64_t size = 0;
  bool counted = false;
  try {
    size = counter_(username);
    counted = true;
  } catch (...) {
    // A background count has nobody to report to; the next stale Get tries again.
  }
  std::lock_guard lock(mu);
  if (counted && gens[username] == generation) {
    entries[username] = usageCacheEntry{size, Clock::now()};
  }
  inflight[username] = false;
}

void UsageCache::Adjust(const std::string& username, int64_t delta) {
  std::lock_guard lock(mu);
  ++gens[username];
  auto found = entries.find(username);
  if (found != entries.end()) {
    found->second.size = addClamped(found->second.size, delta);
    found->second.updatedAt = Clock::time_point{};
  }
}

void UsageCache::Invalidate(const std::string& username) {
  std::lock_guard lock(mu);
  ++gens[username];
  auto found = entries.find(username);
  if (found != entries.end()) {
    found->second.updatedAt = Clock::time_point{};
  }
}

void UsageCache::Warmup() {
  std::vector<std::string> usernames;
  Status listed = appDatabase().query("SELECT username FROM users", {}, [&](const Row& row) {
    std::string name = row.text(0);
    // An empty name would count the whole storage folder as one user's.
    if (!name.empty()) {
      usernames.push_back(std::move(name));
    }
  });
  if (!listed.ok()) {
    return;
  }
  for (const std::string& username : usernames) {
    Get(username);
  }
}

UsageCache& usageCache() {
  // Never destroyed: background recounts may still run while the process exits.
  static UsageCache* cache = new UsageCache(
      std::chrono::seconds(300), calcUserUsedSpace,
      [](std::function<void()> task) { backgroundPool().submit(Task(std::move(task))); });
  return *cache;
}

}  // namespace zandel
