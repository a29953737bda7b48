// The store of unlocked vault keys: per user and session, a sliding 15-minute life, and the
// removal of one session's entry or all of a user's.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "notes/key_store.h"

namespace zandel {
namespace {

using Clock = VaultKeyStore::Clock;
using std::chrono::minutes;
using std::chrono::seconds;

// The fill byte marks the key, so a lookup can tell which call to set stored what it found.
VaultKey keyOf(unsigned char fill) {
  VaultKey key;
  key.bytes().fill(fill);
  return key;
}

TEST(VaultKeyStoreTest, EntriesBelongToOneUserAndSession) {
  VaultKeyStore store;
  // One fixed time goes into every call, so the result does not depend on how fast the test runs.
  const Clock::time_point t0 = Clock::now();
  store.set("alice", "s1", keyOf(1), t0);
  store.set("alice", "s2", keyOf(2), t0);
  store.set("bob", "s1", keyOf(3), t0);
  struct Case {
    const char* user;
    const char* session;
    int expected;  // fill byte of the key, 0 for none
  };
  // Both halves must match: "s2" exists for alice, yet bob gets nothing for it. An empty user or
  // session finds nothing.
  for (const Case& c :
       {Case{"alice", "s1", 1}, Case{"alice", "s2", 2}, Case{"bob", "s1", 3}, Case{"bob", "s2", 0},
        Case{"alic", "e\0s1", 0}, Case{"", "s1", 0}, Case{"alice", "", 0}}) {
    auto found = store.find(c.user, c.session, t0);
    if (c.expected == 0) {
      EXPECT_FALSE(found.has_value()) << c.user << "/" << c.session;
    } else {
      ASSERT_TRUE(found.has_value()) << c.user << "/" << c.session;
      EXPECT_EQ(found->bytes()[0], c.expected);
    }
  }
  // Entries with an empty user or session are silently not stored, so the size stays at 3.
  store.set("", "s9", keyOf(9), t0);
  store.set("carol", "", keyOf(9), t0);
  EXPECT_EQ(store.size(), 3U);
}

TEST(VaultKeyStoreTest, LifeSlidesWithEachLookupAndEndsAfterFifteenIdleMinutes) {
  VaultKeyStore store;
  const Clock::time_point t0 = Clock::now();
  store.set("alice", "s", keyOf(1), t0);
  // Used every ten minutes for two hours: stays open.
  Clock::time_point now = t0;
  // Each lookup restarts the fifteen minutes. The last one is at t0 plus 120 minutes, and that is
  // where now stays for the checks below.
  for (int i = 0; i < 12; ++i) {
    now += minutes(10);
    ASSERT_TRUE(store.find("alice", "s", now).has_value()) << i;
  }
  // Exactly fifteen idle minutes already count as expired.
  EXPECT_FALSE(store.find("alice", "s", now + minutes(15)).has_value());
  EXPECT_EQ(store.size(), 0U) << "an expired entry is removed by the lookup";
  // Replacing an entry restarts its life.
  store.set("alice", "s", keyOf(2), now);
  // The lookup at 28 minutes is 14 after this call but 28 after the first one, so it succeeds only
  // if replacing the entry restarted its life.
  store.set("alice", "s", keyOf(3), now + minutes(14));
  auto found = store.find("alice", "s", now + minutes(28));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->bytes()[0], 3);
}

TEST(VaultKeyStoreTest, ClearDropsOneSessionClearAllEveryOneOfTheUser) {
  VaultKeyStore store;
  for (const char* user : {"al", "alice", "alice2", "bob"}) {
    for (const char* session : {"a", "b"}) {
      store.set(user, session, keyOf(1));
    }
  }
  store.clear("alice", "a");
  EXPECT_FALSE(store.find("alice", "a").has_value());
  EXPECT_TRUE(store.find("alice", "b").has_value());
  store.clearAll("alice");
  EXPECT_FALSE(store.find("alice", "b").has_value());
  // Names that share a prefix with the cleared one keep their entries.
  for (const char* user : {"al", "alice2", "bob"}) {
    EXPECT_TRUE(store.find(user, "a").has_value()) << user;
    EXPECT_TRUE(store.find(user, "b").has_value()) << user;
  }
  store.clearAll("");
  store.clear("", "a");
  // Four users with two sessions make 8 entries, less the two of alice. The calls with an empty
  // user must remove nothing.
  EXPECT_EQ(store.size(), 6U);
}

TEST(VaultKeyStoreTest, SweepDropsOnlyExpiredEntries) {
  VaultKeyStore store;
  const Clock::time_point t0 = Clock::now();
  store.set("old", "s", keyOf(1), t0);
  store.set("fresh", "s", keyOf(2), t0 + minutes(10));
  // At this moment "old" has been idle for 16 minutes and "fresh" for 6.
  store.sweep(t0 + minutes(16));
  EXPECT_EQ(store.size(), 1U);
  EXPECT_TRUE(store.find("fresh", "s", t0 + minutes(16)).has_value());
}

TEST(VaultKeyStoreTest, ConcurrentUseKeepsTheMapConsistent) {
  VaultKeyStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      // Eight threads share two users, four to each, but every thread has a session of its own.
      // Clearing a user therefore also removes entries that other threads have just set.
      const std::string user = "user" + std::to_string(t % 2);
      const std::string session = "s" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        store.set(user, session, keyOf(static_cast<unsigned char>(t)));
        auto found = store.find(user, session);
        // Another thread may have cleared the user since the set above, so finding nothing is
        // allowed. A key that is found must be this thread's, because no other thread writes this
        // session.
        if (found) {
          EXPECT_EQ(found->bytes()[0], t);
        }
        if (i % 100 == 0) {
          store.clearAll(user);
          store.sweep();
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // There are only eight distinct pairs of user and session; how many survive depends on the last
  // clearing.
  EXPECT_LE(store.size(), 8U);
}

}  // namespace
}  // namespace zandel
