// The in-memory lock table: which locks conflict, which cover an entry, and expiry.
#include <gtest/gtest.h>

#include "dav/auth.h"
#include "dav/locks.h"

namespace zandel {
namespace {

using namespace std::chrono_literals;

// Principal and timeout are the same for every lock, so the conflicts below arise between locks of
// one principal: holding a lock does not entitle alice to a second one that conflicts. The 60 s
// count from the time given to acquire.
DavLock lockOf(std::string token, std::string key, LockScope scope, bool infinite) {
  DavLock lock;
  lock.token = std::move(token);
  lock.key = std::move(key);
  lock.scope = scope;
  lock.infinite_depth = infinite;
  lock.principal = "alice";
  lock.timeout = 60s;
  return lock;
}

TEST(DavLocksTest, KeysNestByWholeElements) {
  struct Case {
    const char* key;
    const char* ancestor;
    bool within;
  };
  // A plain prefix comparison would be wrong: "alice/ab" starts with "alice/a" but is a sibling of
  // it. The slash in "alice/" keeps "alice2/a" out in the same way. A key lies within itself, but
  // a parent never lies within its child.
  for (const Case& c : {
           Case{"alice/a", "alice/a", true},
           Case{"alice/a/b", "alice/a", true},
           Case{"alice/ab", "alice/a", false},
           Case{"alice/a", "alice/", true},
           Case{"alice/", "alice/", true},
           Case{"alice2/a", "alice/", false},
           Case{"alice/a", "alice/a/b", false},
       }) {
    EXPECT_EQ(keyWithin(c.key, c.ancestor), c.within) << c.key << " in " << c.ancestor;
  }
}

TEST(DavLocksTest, ConflictsFollowScopeAndDepth) {
  // One fixed time serves both acquisitions of a case, so no refusal or grant depends on expiry.
  auto now = LockTable::Clock::now();
  struct Case {
    const char* why;
    DavLock held;
    DavLock wanted;
    bool granted;
  };
  const auto exclusive = LockScope::exclusive;
  const auto shared = LockScope::shared;
  // Exclusive conflicts with either scope, and only two shared locks can coexist. Depth matters in
  // both directions: an infinite lock on u/a blocks u/a/b below it, and asking for an infinite
  // lock on u/a fails while u/a/b is locked.
  for (const Case& c : {
           Case{"exclusive on the same entry", lockOf("h", "u/a", exclusive, false),
                lockOf("w", "u/a", exclusive, false), false},
           Case{"shared beside exclusive", lockOf("h", "u/a", exclusive, false),
                lockOf("w", "u/a", shared, false), false},
           Case{"two shared", lockOf("h", "u/a", shared, false), lockOf("w", "u/a", shared, false),
                true},
           Case{"below a depth-infinity lock", lockOf("h", "u/a", exclusive, true),
                lockOf("w", "u/a/b", exclusive, false), false},
           Case{"below a depth-0 lock", lockOf("h", "u/a", exclusive, false),
                lockOf("w", "u/a/b", exclusive, false), true},
           Case{"infinity above a locked member", lockOf("h", "u/a/b", exclusive, false),
                lockOf("w", "u/a", exclusive, true), false},
           Case{"depth 0 above a locked member", lockOf("h", "u/a/b", exclusive, false),
                lockOf("w", "u/a", exclusive, false), true},
           Case{"a sibling with a longer name", lockOf("h", "u/a", exclusive, true),
                lockOf("w", "u/ab", exclusive, true), true},
           Case{"another owner's entry of that path", lockOf("h", "u/a", exclusive, true),
                lockOf("w", "v/a", exclusive, true), true},
       }) {
    // A fresh table for each case, so that locks held in earlier cases cannot cause a conflict.
    LockTable table;
    ASSERT_TRUE(table.acquire(c.held, now)) << c.why;
    // An empty result from acquire means that the lock was refused.
    EXPECT_EQ(table.acquire(c.wanted, now).has_value(), c.granted) << c.why;
  }
}

TEST(DavLocksTest, CoveringRefreshExpiryAndRemoval) {
  LockTable table;
  auto now = LockTable::Clock::now();
  ASSERT_TRUE(table.acquire(lockOf("root", "u/a", LockScope::shared, true), now));
  // Taken 30 s later than the first, so it runs until 90 s while "root" ends at 60 s.
  ASSERT_TRUE(table.acquire(lockOf("member", "u/a/b/c", LockScope::shared, false), now + 30s));
  // With false, only locks that apply to the entry itself count, here the infinite one from u/a.
  // With true, locks on entries below it count as well, which adds the one on u/a/b/c.
  EXPECT_EQ(table.covering("u/a/b", false, now + 31s).size(), 1u);
  EXPECT_EQ(table.covering("u/a/b", true, now + 31s).size(), 2u);
  // The first lock ends 60 s after it was taken unless refreshed.
  EXPECT_EQ(table.covering("u/a/b", true, now + 61s).size(), 1u);
  EXPECT_FALSE(table.refresh("root", 60s, now + 61s)) << "an expired lock cannot be refreshed";
  // Refreshing restarts the time from the moment passed in: 61 s plus 600 s gives 661 s. Without
  // it the lock would have ended at 90 s, and the lookup at 600 s would find nothing.
  ASSERT_TRUE(table.refresh("member", 600s, now + 61s));
  EXPECT_TRUE(table.find("member", now + 600s));
  // Drops the locks of everything under the key, although u/a/b itself holds none.
  table.removeTree("u/a/b");
  // At 62 s the refreshed lock would still be running, so its absence comes from the removal and
  // not from expiry.
  EXPECT_FALSE(table.find("member", now + 62s));
  EXPECT_FALSE(table.release("member"));
}

TEST(DavAuthTest, BasicCredentialsAreReadStrictly) {
  struct Case {
    const char* header;
    bool ok;
    const char* username;
    const char* password;
  };
  // The scheme ignores case and extra spaces around the data are accepted, but the base64 itself
  // is strict. "OnB3" decodes to ":pw", so an empty username is let through at this level. Sixteen
  // characters give the 12 bytes of "alice:secret"; a seventeenth adds only six bits and is
  // refused.
  for (const Case& c : {
           Case{"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
           Case{"basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
           Case{"Basic   YWxpY2U6c2VjcmV0  ", true, "alice", "secret"},
           Case{"Basic YWxpY2U6YTpi", true, "alice", "a:b"},  // "alice:a:b": the first colon splits
           Case{"Basic OnB3", true, "", "pw"},
           Case{"Basic YWxpY2U=", false, "", ""},  // "alice": no colon
           Case{"Basic YWxp!2U6", false, "", ""},
           Case{"Basic YWxpY2U6c2VjcmV0a", false, "", ""},  // a lone sixth of a byte
           Case{"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
           Case{"Basic", false, "", ""},
           Case{"", false, "", ""},
       }) {
    auto parsed = parseBasicAuthorization(c.header);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.header;
    if (parsed) {
      EXPECT_EQ(parsed->username, c.username) << c.header;
      EXPECT_EQ(parsed->password, c.password) << c.header;
    }
  }
}

}  // namespace
}  // namespace zandel
