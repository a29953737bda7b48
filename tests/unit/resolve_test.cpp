// Storage resolution and grant matching against grants rows in a real database.
#include "storage/resolve.h"

#include <gtest/gtest.h>

#include "db/schema.h"
#include "server/state.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

// Sets up a database and a storage root for each test, then compares the directories that
// resolution allows with tables of expected ones. SetUp must install the state before grant()
// runs, since that writes through appDatabase(). The rows it inserts decide what resolve() gets
// from resolveStorage and which path matchGrant picks. The last two tests insert no rows: they
// build StorageTarget values by hand and check that relativeToBase and entryInStorage keep to the
// allowed base.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerState state;
    state.db = std::move(Database::open(dir_.file("z.db")).value());
    state.storage_root = "/srv/st";
    ::testing::internal::CaptureStdout();
    // The schema goes in while the local state still holds the database, which is moved away
    // below. A failure here ends SetUp, and gtest then skips the test body.
    ASSERT_TRUE(initSchema(*state.db).ok());
    ::testing::internal::GetCapturedStdout();
    installServerState(std::move(state));
  }
  // Runs before dir_ is destroyed, so the state that uses z.db is replaced while its directory
  // still exists.
  void TearDown() override { installServerState(ServerState{}); }

  void grant(const std::string& grantee, const std::string& owner, const std::string& path,
             int read, int download, int write) {
    ASSERT_TRUE(appDatabase()
                    .exec("INSERT INTO grants (grantee, owner, path, can_read, can_download, "
                          "can_write) VALUES (?, ?, ?, ?, ?, ?)",
                          {grantee, owner, path, read, download, write})
                    .ok());
  }

  // The allowed base for `caller` with `target`, or the error text.
  std::string resolve(const std::string& caller, const std::string& role, const std::string& target,
                      NeedWrite write = NeedWrite::no, NeedDownload download = NeedDownload::no) {
    fake::FakeExchange exchange("GET", target);
    // No login takes place: the caller is whoever the context names, and the role gets there
    // exactly as the test spells it.
    exchange.request().setContext(contextKey::username, caller);
    exchange.request().setContext(contextKey::role, role);
    auto resolved = resolveStorage(exchange.request(), write, download);
    if (!resolved.ok()) {
      return resolved.error().message();
    }
    // Holds for every success: the owner's root is the storage root plus the owner, however much
    // narrower the base from a grant is.
    EXPECT_EQ(resolved->owner_root, "/srv/st/" + resolved->owner);
    return resolved->owner + " " + resolved->allowed_base;
  }

  testing::TempDir dir_;
};

TEST_F(ResolveTest, OwnStorageAndTheAdministrator) {
  struct Case {
    const char* role;
    const char* target;
    const char* expected;
  };
  // The name is checked before the rights, so "ab" gives a plain user "invalid username" and not
  // "forbidden". The administrator reaches "nobody" without a grants row, but only under the exact
  // role "admin". In one's own storage sub_dir does not move the base: even "../../etc" leaves it
  // at /srv/st/alice.
  for (const Case& c : {
           Case{"user", "/x", "alice /srv/st/alice"},
           Case{"user", "/x?user_dir=alice&sub_dir=../../etc", "alice /srv/st/alice"},
           Case{"user", "/x?user_dir=ab", "invalid username"},
           Case{"admin", "/x?user_dir=a.b", "invalid username"},
           Case{"admin", "/x?user_dir=a%20b", "invalid username"},
           Case{"admin", "/x?user_dir=nobody", "nobody /srv/st/nobody"},
           Case{"user", "/x?user_dir=bob", "forbidden"},
           Case{"Admin", "/x?user_dir=bob", "forbidden"},
       }) {
    EXPECT_EQ(resolve("alice", c.role, c.target), c.expected) << c.role << " " << c.target;
  }
}

TEST_F(ResolveTest, GrantsMatchByWholeElementsLongestFirst) {
  grant("alice", "bob", "docs", 1, 1, 0);
  grant("*", "bob", "docs", 1, 1, 1);
  grant("*", "bob", "docs/2024", 1, 1, 0);
  grant("alice", "carol", "", 1, 1, 0);
  struct Case {
    const char* target;
    const char* expected;
  };
  // The base is the path of the matching grant, not the directory asked for: "docs/other" gives
  // docs. For "docs/2024/x" the longer grant to everyone beats alice's own shorter one. "docs2"
  // merely begins with the same letters and matches nothing. Backslashes around the name (%5C) do
  // not prevent a match.
  for (const Case& c : {
           Case{"/x?user_dir=bob&sub_dir=docs", "bob /srv/st/bob/docs"},
           Case{"/x?user_dir=bob&sub_dir=docs/2024/x", "bob /srv/st/bob/docs/2024"},
           Case{"/x?user_dir=bob&sub_dir=docs/other", "bob /srv/st/bob/docs"},
           Case{"/x?user_dir=bob&sub_dir=docs2", "forbidden"},
           Case{"/x?user_dir=bob&sub_dir=", "forbidden"},
           Case{"/x?user_dir=bob&sub_dir=docs/../private", "forbidden"},
           Case{"/x?user_dir=bob&sub_dir=%5Cdocs%5C", "bob /srv/st/bob/docs"},
           Case{"/x?user_dir=carol&sub_dir=any/where", "carol /srv/st/carol"},
       }) {
    EXPECT_EQ(resolve("alice", "user", c.target), c.expected) << c.target;
  }
  // A user's own grant wins over one to everyone of equal length.
  EXPECT_EQ(matchGrant("alice", "bob", "docs", NeedWrite::no, NeedDownload::no), "docs");
  // Writing skips alice's read-only grant and is admitted through the one to everyone.
  EXPECT_EQ(resolve("alice", "user", "/x?user_dir=bob&sub_dir=docs", NeedWrite::yes),
            "bob /srv/st/bob/docs");
  // The docs/2024 grant is longer but lacks the write right, so the shorter one to everyone is
  // used, and the base for writing is wider than the one for reading the same path.
  EXPECT_EQ(resolve("alice", "user", "/x?user_dir=bob&sub_dir=docs/2024", NeedWrite::yes),
            "bob /srv/st/bob/docs");
}

TEST_F(ResolveTest, RightsAreCheckedBeforeLengths) {
  grant("dan", "erin", "docs", 1, 1, 1);
  grant("dan", "erin", "docs/archive", 1, 0, 0);
  grant("dan", "erin", "locked", 0, 1, 1);
  // Grants without the needed right drop out first, and the longest of the rest wins. docs/archive
  // may only be read, so writing and downloading fall back to docs, while a plain read gets
  // docs/archive.
  EXPECT_EQ(matchGrant("dan", "erin", "docs/archive/x", NeedWrite::yes, NeedDownload::no), "docs");
  EXPECT_EQ(matchGrant("dan", "erin", "docs/archive/x", NeedWrite::no, NeedDownload::no),
            "docs/archive");
  EXPECT_EQ(matchGrant("dan", "erin", "docs/archive/x", NeedWrite::no, NeedDownload::yes), "docs");
  EXPECT_EQ(matchGrant("dan", "erin", "locked", NeedWrite::yes, NeedDownload::no), std::nullopt)
      << "a grant without read admits nothing";
  // The grantee comes first and the owner second; a grant does not work in the other direction.
  EXPECT_TRUE(hasAnyGrant("dan", "erin"));
  EXPECT_FALSE(hasAnyGrant("erin", "dan"));
}

// The path of sub_dir/name relative to the allowed base, or "refused".
std::string inBase(const StorageTarget& target, std::string_view sub_dir, std::string_view name) {
  auto rel = relativeToBase(target, {sub_dir, name});
  if (!rel.ok()) {
    // Each refusal must carry this one error, those for a NUL byte included, so "refused" in the
    // table cannot hide a failure of another kind.
    EXPECT_TRUE(rel.error().is(errOutsideBase));
    return "refused";
  }
  return *rel;
}

TEST_F(ResolveTest, ContainmentKeepsPathsInsideTheAllowedBase) {
  StorageTarget own{"alice", "/srv/st/alice", "/srv/st/alice"};
  // The base lies below the owner's root here. sub_dir still counts from the root, so "docs/2024"
  // is /srv/st/bob/docs/2024 and comes out as "2024" relative to the base.
  StorageTarget shared{"bob", "/srv/st/bob", "/srv/st/bob/docs"};
  using namespace std::string_literals;
  struct Case {
    const StorageTarget& target;
    // A std::string, filled from "..."s literals where needed, keeps the bytes after a NUL; a
    // plain C string would end there and the case would test something else.
    std::string sub_dir;
    std::string name;
    std::string expected;
  };
  // Dots are resolved before the comparison: "a/../b" is just "b", and "docs/../private" ends up
  // beside docs and is refused. "../alice2" shows that whole elements are compared, since
  // /srv/st/alice2 begins with the text of the base and is still outside it.
  for (const Case& c : {
           Case{own, "a/../b", "", "b"},
           Case{own, "", "", ""},
           Case{own, "/", ".", ""},
           Case{own, "../../other", "", "refused"},
           Case{own, "../../other", "x.txt", "refused"},
           Case{own, "", "..", "refused"},
           Case{own, "dir", "x.txt", "dir/x.txt"},
           Case{own, "../alice2", "", "refused"},
           Case{shared, "docs/2024", "", "2024"},
           Case{shared, "docs", "", ""},
           Case{shared, "", "", "refused"},
           Case{shared, "docs/../private", "", "refused"},
           // A backslash is an ordinary character here: the odd name stays inside.
           Case{own, "..\\..\\other", "", "..\\..\\other"},
           // The system calls would stop at the NUL: "..\0" would mean the storage root.
           Case{own, "..\0"s, "", "refused"},
           Case{own, "", "\0"s, "refused"},
           Case{own, "a\0/../.."s, "x", "refused"},
           Case{shared, "docs", "x\0"s, "refused"},
       }) {
    EXPECT_EQ(inBase(c.target, c.sub_dir, c.name), c.expected)
        << c.target.allowed_base << " " << c.sub_dir << " " << c.name;
  }
}

TEST_F(ResolveTest, EntriesNeedAValidNameBeforeAnyContainmentTest) {
  StorageTarget own{"alice", "/srv/st/alice", "/srv/st/alice"};
  // The directory leads outside in every round, so errInvalidName can only come back if the name
  // is judged first.
  for (std::string_view name : {"..", ".", "", "a/b", "a\\b", "x\ny"}) {
    auto entry = entryInStorage(own, "../../elsewhere", name);
    ASSERT_FALSE(entry.ok()) << name;
    EXPECT_TRUE(entry.error().is(errInvalidName)) << name;
  }
  // With a valid name the same directory gets as far as the containment test, which then refuses
  // it.
  auto outside = entryInStorage(own, "../../elsewhere", "x.txt");
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(outside.error().is(errOutsideBase));
}

}  // namespace
}  // namespace zandel
