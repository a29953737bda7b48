/*
 * Keeps the times of admitted attempts per key and decides from them whether another one fits in
 * the window. allowAt decides and records, wouldAllowAt only decides, and cleanupAt removes keys
 * whose attempts have all expired. Each of them takes the same mutex, so request threads and the
 * janitor thread can share one limiter.
 */
#include "auth/rate_limiter.h"

#include <algorithm>
#include <thread>

namespace zandel {

bool RateLimiter::allowAt(const std::string& key, Clock::time_point now) {
  Clock::time_point cutoff = now - window;
  std::lock_guard lock(mu);
  auto& times = attempts[key];
  // An attempt exactly one window old has expired: with a window of 60 seconds, one made at second
  // 0 no longer counts at second 60.
  while (!times.empty() && times.front() <= cutoff) {
    times.pop_front();
  }
  if (static_cast<int>(times.size()) < limit) {
    times.push_back(now);
    return true;
  }
  return false;
}

bool RateLimiter::wouldAllowAt(const std::string& key, Clock::time_point now) {
  Clock::time_point cutoff = now - window;
  std::lock_guard lock(mu);
  auto found = attempts.find(key);
  // Looked up with find rather than operator[], so that asking about an unseen key adds no map
  // entry.
  if (found == attempts.end()) {
    return limit > 0;
  }
  auto recent = std::count_if(found->second.begin(), found->second.end(),
                              [cutoff](Clock::time_point at) { return at > cutoff; });
  return recent < limit;
}

void RateLimiter::cleanupAt(Clock::time_point now) {
  Clock::time_point cutoff = now - window;
  std::lock_guard lock(mu);
  for (auto it = attempts.begin(); it != attempts.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= cutoff) {
      times.pop_front();
    }
    it = times.empty() ? attempts.erase(it) : std::next(it);
  }
}

size_t RateLimiter::keyCount() {
  std::lock_guard lock(mu);
  return attempts.size();
}

// The detached thread holds a bare `this` and its loop has no exit, so the limiter must live as
// long as the process.
void RateLimiter::StartJanitor(Clock::duration interval) {
  std::thread([this, interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
      cleanup();
    }
  }).detach();
}

// NOLINTNEXTLINE(readability-identifier-naming)
std::unique_ptr<RateLimiter> NewRateLimiter(int limit, RateLimiter::Clock::duration window) {
  return std::make_unique<RateLimiter>(limit, window);
}

namespace {

// Never destroyed: the janitor thread may run until the process exits.
RateLimiter& makeLimiter() { return *NewRateLimiter(10, std::chrono::seconds(60)).release(); }

}  // namespace

RateLimiter& loginLimiter() {
  static RateLimiter& limiter = makeLimiter();
  return limiter;
}

RateLimiter& passwordLimiter() {
  static RateLimiter& limiter = makeLimiter();
  return limiter;
}

RateLimiter& vaultLimiter() {
  static RateLimiter& limiter = makeLimiter();
  return limiter;
}

}  // namespace zandel
