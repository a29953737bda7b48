// The database pool and the schema with its migrations, on real SQLite files.
#include "db/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db/schema.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Each caller owns
// its pool, and declares it after the TempDir so that the pool is destroyed before the folder.
std::unique_ptr<Database> openDb(const std::string& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

std::vector<std::string> columnsOf(Database& db, const std::string& table) {
  std::vector<std::string> names;
  EXPECT_TRUE(db.query("PRAGMA table_info(" + table + ")", {}, [&](const Row& row) {
                  names.push_back(row.text(1));
                }).ok());
  return names;
}

TEST(DatabaseTest, BindsAndReadsEveryKindOfValue) {
  testing::TempDir dir;
  auto db = openDb(dir.file("a.db"));
  ASSERT_TRUE(db->exec("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d BLOB, e TEXT)").ok());
  // The length is given because the data starts with a zero byte; without it the string would be
  // built as empty.
  std::string blob("\0\x01\xff", 3);
  // One value of each kind, in column order. 1 << 40 does not fit in 32 bits, so a binding or a
  // read that narrows integers would show up, and nullptr is stored as NULL.
  auto inserted = db->exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                           {"text", int64_t{1} << 40, 2.5, SqlBlob{blob}, nullptr});
  ASSERT_TRUE(inserted.ok());
  EXPECT_EQ(inserted->rows_affected, 1);
  EXPECT_EQ(inserted->last_insert_id, 1);
  // queryRow answers two questions: the status says whether the statement ran, and the value
  // inside says whether there was a row. The query for "none" further down is therefore ok but
  // holds false.
  auto found = db->queryRow("SELECT a, b, c, d, e FROM t WHERE a = ?", {"text"}, [&](const Row& r) {
    EXPECT_EQ(r.text(0), "text");
    EXPECT_EQ(r.int64(1), int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(r.real(2), 2.5);
    EXPECT_EQ(r.blob(3), blob);
    EXPECT_TRUE(r.isNull(4));
    // NULL reads as empty text, so only isNull can tell it from a stored empty string.
    EXPECT_EQ(r.text(4), "");
  });
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(*found);
  auto missing = db->queryRow("SELECT a FROM t WHERE a = ?", {"none"}, [](const Row&) {});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

TEST(DatabaseTest, ErrorsAreValuesWithTheDatabaseText) {
  testing::TempDir dir;
  auto db = openDb(dir.file("a.db"));
  auto bad = db->exec("SELECT * FROM missing_table");
  ASSERT_FALSE(bad.ok());
  // Only a part of the message is matched, so text around SQLite's own wording may change freely.
  EXPECT_NE(bad.error().message().find("no such table"), std::string::npos);
  // A failed statement leaves the pooled connection usable.
  EXPECT_TRUE(db->ping().ok());
}

TEST(DatabaseTest, AFolderIsNotADatabase) {
  testing::TempDir dir;
  // Opening a folder still reports success, which openDb checks; the error first appears when ping
  // uses the database.
  auto db = openDb(dir.path().string());
  EXPECT_FALSE(db->ping().ok());
}

TEST(DatabaseTest, ConcurrentWritersAllLand) {
  testing::TempDir dir;
  auto db = openDb(dir.file("a.db"));
  ASSERT_TRUE(db->exec("CREATE TABLE t (n INTEGER)").ok());
  // Shared by all the writer threads, hence atomic.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {  // more threads than pooled connections
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread writes its own range, for example 200 to 219 for thread 2, so no two inserts
        // carry the same number. A writer that finds the database busy has to wait its turn, since
        // any error counts as a failure.
        if (!db->exec("INSERT INTO t VALUES (?)", {t * 100 + i}).ok()) {
          ++failures;
        }
      }
    });
  }
  // Every thread must be joined before the counter is read and before the locals they hold by
  // reference go away.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, 0);
  int64_t count = 0;
  ASSERT_TRUE(
      db->queryRow("SELECT COUNT(*) FROM t", {}, [&](const Row& r) { count = r.int64(0); }).ok());
  // 24 threads with 20 inserts each make 480 rows; fewer would mean that an insert reported
  // success without landing.
  EXPECT_EQ(count, 24 * 20);
}

TEST(DatabaseTest, TransactionRollsBackOnError) {
  testing::TempDir dir;
  auto db = openDb(dir.file("a.db"));
  ASSERT_TRUE(db->exec("CREATE TABLE t (n INTEGER UNIQUE)").ok());
  // An error returned from the callback makes transaction undo the work and hand back a failed
  // status. The first insert succeeds by itself, so the test shows that it is taken back together
  // with the second.
  Status failed = db->transaction([](Database& tx) -> Status {
    RETURN_IF_ERROR(tx.exec("INSERT INTO t VALUES (1)"));
    RETURN_IF_ERROR(tx.exec("INSERT INTO t VALUES (1)"));  // violates UNIQUE
    return okStatus();
  });
  EXPECT_FALSE(failed.ok());
  // Runs on the same pool straight after the rollback, so a transaction left open by the failure
  // would show up here.
  Status committed = db->transaction([](Database& tx) -> Status {
    RETURN_IF_ERROR(tx.exec("INSERT INTO t VALUES (2)"));
    return okStatus();
  });
  EXPECT_TRUE(committed.ok());
  std::vector<int64_t> rows;
  ASSERT_TRUE(
      db->query("SELECT n FROM t", {}, [&](const Row& r) { rows.push_back(r.int64(0)); }).ok());
  // Only the 2 is left: the 1 went with its transaction, although its own insert had succeeded.
  EXPECT_EQ(rows, std::vector<int64_t>{2});
}

TEST(DatabaseTest, ThePoolRefusesStatementsFromInsideItsTransaction) {
  testing::TempDir dir;
  auto db = openDb(dir.file("a.db"));
  ASSERT_TRUE(db->exec("CREATE TABLE t (n INTEGER)").ok());
  auto started = std::chrono::steady_clock::now();
  Status status = db->transaction([&](Database& tx) -> Status {
    RETURN_IF_ERROR(tx.exec("INSERT INTO t VALUES (1)"));
    // Deliberately calls the pool and not tx. If the pool accepted the statement, the callback
    // would return ok and the check on status below would fail. Inside a transaction, statements
    // have to go through the handle passed to the callback.
    return db->exec("INSERT INTO t VALUES (2)").ok() ? okStatus() : Error("refused");
  });
  EXPECT_FALSE(status.ok());
  // Refused at once rather than after the 10 s busy timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(db->exec("INSERT INTO t VALUES (3)").ok());  // usable again afterwards
}

TEST(SchemaTest, NewDatabaseGetsEveryTableAndTwoMigrationLines) {
  testing::TempDir dir;
  auto db = openDb(dir.file("z.db"));
  ::testing::internal::CaptureStdout();
  // A new database also goes through the two column migrations, so both lines are expected, in
  // exactly this order and with nothing else printed.
  ASSERT_TRUE(initSchema(*db).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[MIGRATION] added users.quota_bytes\n[MIGRATION] added note_topics.vault\n");
  // SQLite appends added columns at the end, which is why quota_bytes, and vault below, come last.
  // The comparison is on order as well as names.
  EXPECT_EQ(columnsOf(*db, "users"),
            (std::vector<std::string>{"id", "username", "email", "password", "fullname", "bio",
                                      "role", "quota_bytes"}));
  EXPECT_EQ(
      columnsOf(*db, "note_topics"),
      (std::vector<std::string>{"id", "username", "parent_id", "name", "created_at", "vault"}));
  for (const char* table : {"sessions", "audit_logs", "notes", "note_vaults", "grants",
                            "office_dirs", "disk_quotas", "agents"}) {
    // An existing table has at least one column, so an empty list means that the table was not
    // created.
    EXPECT_FALSE(columnsOf(*db, table).empty()) << table;
  }
  int64_t indexes = 0;
  ASSERT_TRUE(db->queryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                           "'idx_notes_user_topic'",
                           {}, [&](const Row& r) { indexes = r.int64(0); })
                  .ok());
  EXPECT_EQ(indexes, 1);

  ::testing::internal::CaptureStdout();
  // initSchema must be repeatable on a database that is already up to date: no error and no
  // migration line.
  ASSERT_TRUE(initSchema(*db).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "second run must change nothing";
}

TEST(SchemaTest, OldTablesGainTheirColumnsWithDefaults) {
  testing::TempDir dir;
  auto db = openDb(dir.file("old.db"));
  // Builds the older shape by hand: users lacks quota_bytes, grants lacks can_download, and notes
  // lacks topic_id and vault. A row goes into each table before the migration, so that the
  // defaults are checked on existing data.
  ASSERT_TRUE(
      db->execScript("CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT "
                     "UNIQUE NOT NULL, email TEXT NOT NULL, password TEXT NOT NULL, fullname TEXT, "
                     "bio TEXT, role TEXT DEFAULT 'user');"
                     "INSERT INTO users (username, email, password) VALUES ('old', 'e', 'p');"
                     "CREATE TABLE grants (id INTEGER PRIMARY KEY AUTOINCREMENT, grantee TEXT NOT "
                     "NULL, owner TEXT NOT NULL, path TEXT NOT NULL DEFAULT '', can_read INTEGER "
                     "NOT NULL DEFAULT 1, can_write INTEGER NOT NULL DEFAULT 0, created_at "
                     "DATETIME DEFAULT CURRENT_TIMESTAMP, UNIQUE(grantee, owner, path));"
                     "INSERT INTO grants (grantee, owner) VALUES ('a', 'b');"
                     "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT "
                     "NULL, title TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', created_at "
                     "DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT "
                     "CURRENT_TIMESTAMP);"
                     "INSERT INTO notes (username, title) VALUES ('old', 't');")
          .ok());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(initSchema(*db).ok());
  std::string printed = ::testing::internal::GetCapturedStdout();
  // Each line is searched for separately, so the order and any further migration lines are left
  // open here, unlike in the test for a new database.
  for (const char* line :
       {"[MIGRATION] added users.quota_bytes\n", "[MIGRATION] added grants.can_download\n",
        "[MIGRATION] added notes.topic_id\n", "[MIGRATION] added notes.vault\n"}) {
    EXPECT_NE(printed.find(line), std::string::npos) << line;
  }
  auto single = [&](const std::string& sql) {
    // Starts at -1 so that a query without a row cannot pass for a stored 0.
    int64_t value = -1;
    EXPECT_TRUE(db->queryRow(sql, {}, [&](const Row& r) { value = r.int64(0); }).ok()) << sql;
    return value;
  };
  EXPECT_EQ(single("SELECT quota_bytes FROM users WHERE username = 'old'"), 0);
  // Existing grants come out of the migration with downloading allowed, while the other added
  // columns start at 0.
  EXPECT_EQ(single("SELECT can_download FROM grants"), 1);
  EXPECT_EQ(single("SELECT topic_id FROM notes"), 0);
  EXPECT_EQ(single("SELECT vault FROM notes"), 0);
}

TEST(SqlTimeTest, StoredTimesBecomeRfc3339) {
  struct Case {
    const char* stored;
    const char* expected;
  };
  // A space becomes T and a missing zone becomes Z, since stored times count as UTC. A +00:00
  // offset is rewritten to Z, a finished value passes unchanged, and fractions keep all their
  // digits, so .250 does not shrink to .25.
  for (const Case& c : {Case{"2026-11-12 08:09:35", "2026-11-12T08:09:35Z"},
                        Case{"2026-11-12T08:09:35Z", "2026-11-12T08:09:35Z"},
                        Case{"2026-11-12 08:09:35+00:00", "2026-11-12T08:09:35Z"},
                        Case{"2026-11-12 08:09:35.250", "2026-11-12T08:09:35.250Z"}}) {
    EXPECT_EQ(sqlTimeToRfc3339(c.stored), c.expected) << c.stored;
  }
}

// A cache that trusts the watcher keeps serving what a commit replaced if a commit goes unseen:
// every commit (from this pool, a transaction, or another process's connection) must show, and
// only a commit may.
TEST(ChangeWatcherTest, SeesEveryCommitOnceAndNothingElse) {
  testing::TempDir dir;
  auto db = openDb(dir.file("w.db"));
  ASSERT_TRUE(db->exec("CREATE TABLE t (a INTEGER)").ok());
  // The watcher gets only the file path, not the pool. changed() remembers what it last saw, so
  // the order of the calls in this test matters: each true answer uses up the change it reports.
  ChangeWatcher watcher(dir.file("w.db"));
  EXPECT_TRUE(watcher.changed()) << "the first look cannot know what came before";
  EXPECT_FALSE(watcher.changed());
  ASSERT_TRUE(db->query("SELECT a FROM t", {}, [](const Row&) {}).ok());
  EXPECT_FALSE(watcher.changed()) << "a read is no change";

  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)").ok());
  // One commit gives one true answer; the call after it is false again. A caller therefore has to
  // act on the answer at once, because it will not be repeated.
  EXPECT_TRUE(watcher.changed());
  EXPECT_FALSE(watcher.changed());

  // The commit at the end of a transaction has to be noticed just like that of a single statement.
  ASSERT_TRUE(db->transaction([](Database& tx) -> Status {
                  RETURN_IF_ERROR(tx.exec("UPDATE t SET a = 2"));
                  return okStatus();
                }).ok());
  EXPECT_TRUE(watcher.changed());

  auto other = openDb(dir.file("w.db"));  // another pool: as good as another process
  ASSERT_TRUE(other->exec("DELETE FROM t").ok());
  EXPECT_TRUE(watcher.changed());
  EXPECT_FALSE(watcher.changed());
}

TEST(ChangeWatcherTest, AMissingDatabaseCountsAsChanged) {
  testing::TempDir dir;
  ChangeWatcher watcher(dir.file("absent.db"));
  EXPECT_TRUE(watcher.changed());
  // Unlike a seen commit, a missing file is not used up by the first answer: the watcher keeps
  // saying changed, so a cache relying on it never settles on old data.
  EXPECT_TRUE(watcher.changed());
}

}  // namespace
}  // namespace zandel
