// A sliding-window counter of attempts per key (client address, or "vault:" + user name).
//
// At most `limit` attempts are admitted within any window; every admitted attempt counts, a
// refused one does not. Thread-safe: one lock, held only for the map update.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zandel {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(int max_attempts, Clock::duration window_length)
      : limit(max_attempts), window(window_length) {}

  // Records an attempt for `key` and says whether it is admitted.
  bool Allow(const std::string& key) {  // NOLINT(readability-identifier-naming): documented name
    return allowAt(key, Clock::now());
  }
  bool allowAt(const std::string& key, Clock::time_point now);
  // Whether an attempt for `key` would be admitted now, without recording one: for callers that
  // count only failed attempts, yet must refuse before they check a guess once the limit is hit.
  bool wouldAllow(const std::string& key) { return wouldAllowAt(key, Clock::now()); }
  bool wouldAllowAt(const std::string& key, Clock::time_point now);

  // Calls cleanup() every `interval` on a background thread, for the life of the process.
  void StartJanitor(Clock::duration interval);  // NOLINT(readability-identifier-naming)

  // Drops attempt times outside the window, and keys left with none.
  void cleanup() { cleanupAt(Clock::now()); }
  void cleanupAt(Clock::time_point now);

  [[nodiscard]] size_t keyCount();

 private:
  std::mutex mu;  // NOLINT(readability-identifier-naming): the documented field names
  std::unordered_map<std::string, std::deque<Clock::time_point>>
      attempts;                  // NOLINT(readability-identifier-naming)
  const int limit;               // NOLINT(readability-identifier-naming)
  const Clock::duration window;  // NOLINT(readability-identifier-naming)
};

// NOLINTNEXTLINE(readability-identifier-naming): the documented constructor function
std::unique_ptr<RateLimiter> NewRateLimiter(int limit, RateLimiter::Clock::duration window);

// The three process-wide limiters: 10 attempts per 60 seconds each.
RateLimiter& loginLimiter();
RateLimiter& passwordLimiter();
RateLimiter& vaultLimiter();

}  // namespace zandel
