// Cached figures of the bytes each user's folder holds.
//
// A figure stays fresh for `ttl`; a stale one is served at once while one background recount
// runs. Writers correct the figure (Adjust) or mark it outdated (Invalidate); both raise the
// user's generation, so a recount that began before the change can never store its older
// result. Thread-safe: one lock, never held during a walk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zandel {

// Walks the user's folder now (storageRoot()/user), leaving out the agent kit folder.
int64_t calcUserUsedSpace(const std::string& username);

class UsageCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Counter = std::function<int64_t(const std::string& username)>;
  // Runs `task` in the background (the worker pool in the server; tests may run it inline).
  using Spawner = std::function<void(std::function<void()> task)>;

  UsageCache(Clock::duration ttl, Counter counter, Spawner spawner);

  int64_t Get(const std::string& username);  // NOLINT(readability-identifier-naming)
  // Like Get for a user counted before (stale figures start a background recount); nullopt,
  // without counting, for one never counted. Never blocks on a walk.
  std::optional<int64_t> GetIfKnown(  // NOLINT(readability-identifier-naming)
      const std::string& username);
  void Adjust(const std::string& username, int64_t delta);  // NOLINT(readability-identifier-naming)
  void Invalidate(const std::string& username);             // NOLINT(readability-identifier-naming)
  // Counts every user of the database once, one after another.
  void Warmup();  // NOLINT(readability-identifier-naming)

 private:
  struct usageCacheEntry {  // NOLINT(readability-identifier-naming): the documented name
    int64_t size = 0;
    Clock::time_point updatedAt;  // NOLINT(readability-identifier-naming); epoch = stale
  };
  void refresh(const std::string& username, uint64_t generation);

  std::mutex mu;              // NOLINT(readability-identifier-naming)
  const Clock::duration ttl;  // NOLINT(readability-identifier-naming)
  std::unordered_map<std::string, usageCacheEntry>
      entries;                                     // NOLINT(readability-identifier-naming)
  std::unordered_map<std::string, uint64_t> gens;  // NOLINT(readability-identifier-naming)
  std::unordered_map<std::string, bool> inflight;  // NOLINT(readability-identifier-naming)
  Counter counter_;
  Spawner spawner_;
};

// The process-wide cache: 300 seconds, counting with calcUserUsedSpace on the worker pool.
UsageCache& usageCache();

}  // namespace zandel
