// The sliding-window limiter, driven with explicit times.
#include "auth/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zandel {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// Checks how the limiter decides, forgets and counts. The first three tests pass their own times
// to allowAt, wouldAllowAt and cleanupAt, so a window of a minute is crossed without waiting. The
// last one calls Allow from many threads and passes no time. Each test builds its own limiter, so
// no count carries over.
TEST(RateLimiterTest, AdmitsLimitPerWindowAndFreesAsAttemptsAge) {
  RateLimiter limiter(10, 60s);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiter.allowAt("ip", start + std::chrono::seconds(i))) << i;
  }
  EXPECT_FALSE(limiter.allowAt("ip", start + 10s));
  EXPECT_FALSE(limiter.allowAt("ip", start + 59s)) << "refused attempts do not count, but wait";
  EXPECT_TRUE(limiter.allowAt("other", start + 10s)) << "keys are counted apart";
  // 60 s after the first admitted attempt it has left the window: exactly one more fits.
  EXPECT_TRUE(limiter.allowAt("ip", start + 60s));
  // The window now holds the attempts at 1 s to 9 s and the one at 60 s, ten again; at 61 s the
  // one made at 1 s leaves.
  EXPECT_FALSE(limiter.allowAt("ip", start + 60s));
  EXPECT_TRUE(limiter.allowAt("ip", start + 61s));
}

// The look that records nothing: callers that count only failures ask it before each guess.
TEST(RateLimiterTest, WouldAllowLooksWithoutRecording) {
  RateLimiter limiter(3, 60s);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiter.wouldAllowAt("ip", start)) << "looking never uses up the window";
  }
  EXPECT_EQ(limiter.keyCount(), 0u) << "looking makes no key";
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.allowAt("ip", start + std::chrono::seconds(i)));
  }
  EXPECT_FALSE(limiter.wouldAllowAt("ip", start + 3s));
  EXPECT_FALSE(limiter.wouldAllowAt("ip", start + 59s));
  EXPECT_TRUE(limiter.wouldAllowAt("ip", start + 60s)) << "the first attempt has left the window";
  EXPECT_TRUE(limiter.wouldAllowAt("other", start + 3s));
}

TEST(RateLimiterTest, CleanupDropsOnlyExpiredKeys) {
  RateLimiter limiter(10, 60s);
  Clock::time_point start = Clock::now();
  limiter.allowAt("old", start);
  limiter.allowAt("new", start + 30s);
  // At 61 s "old" is 61 s of age and goes, while "new" is 31 s and stays until the second cleanup.
  limiter.cleanupAt(start + 61s);
  EXPECT_EQ(limiter.keyCount(), 1u);
  limiter.cleanupAt(start + 91s);
  EXPECT_EQ(limiter.keyCount(), 0u);
}

TEST(RateLimiterTest, ConcurrentCallersNeverExceedTheLimit) {
  RateLimiter limiter(10, 60s);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // 800 calls compete for ten places. The expected total holds only while the whole run fits
        // within one 60 s window.
        admitted += limiter.Allow("shared") ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(admitted, 10);
}

}  // namespace
}  // namespace zandel
