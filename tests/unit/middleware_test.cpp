// The authentication wrappers against sessions arranged directly in a real database.
#include "server/middleware.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "db/schema.h"
#include "server/state.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

// The wrappers are given no database, so the fixture installs one as server state and the tests
// edit its rows through appDatabase(). gtest builds a new fixture for each test, so rows and seen_
// do not carry over.
class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerState state;
    // The admission test relies on this limit: its sessions are 29 and 31 days old, one on either
    // side of 30.
    state.config.SessionTTLDays = 30;
    state.db = std::move(Database::open(dir_.file("z.db")).value());
    ::testing::internal::CaptureStdout();
    // The schema has to be created before the state is moved away below, because state.db is not
    // usable here afterwards. Whatever initSchema prints is captured and dropped.
    ASSERT_TRUE(initSchema(*state.db).ok());
    ::testing::internal::GetCapturedStdout();
    installServerState(std::move(state));
  }
  // gtest runs TearDown before the fixture's members are destroyed, so the state is replaced while
  // dir_ still exists.
  void TearDown() override { installServerState(ServerState{}); }

  void addUser(const std::string& name, const std::string& role) {
    ASSERT_TRUE(appDatabase()
                    .exec("INSERT INTO users (username, email, password, role) VALUES (?, ?, ?, ?)",
                          {name, "e", "p", role})
                    .ok());
  }
  // Returns the cookie token of a new session `age_days` old.
  std::string addSession(const std::string& name, int age_days = 0) {
    // 32 bytes become 64 hex digits, the same length as the made-up tokens in the tests, so those
    // do not stand out by their size.
    std::string token = hexEncode(*secureRandomBytes(32));
    std::string age = "-" + std::to_string(age_days) + " days";
    // The row gets the digest while the caller gets the token itself. The session's role is 'user'
    // whatever the account's role is, which lets the admin test tell the two apart.
    EXPECT_TRUE(appDatabase()
                    .exec("INSERT INTO sessions (token, username, role, created_at) VALUES (?, ?, "
                          "'user', datetime('now', ?))",
                          {sessionTokenDigest(token), name, age})
                    .ok());
    return token;
  }

  // Runs `handler` for a request carrying `token` (none when empty); returns the status and
  // what the inner handler saw.
  struct Outcome {
    int status;
    std::string username;
    std::string role;
    std::string session;
  };
  // seen_ is not cleared here: when the wrapper refuses, the strings returned are those of the
  // last admitted request, so after a refusal just the status means anything.
  Outcome run(const Handler& wrapped, const std::string& token) {
    fake::FakeExchange exchange("GET", "/api/x");
    if (!token.empty()) {
      // The token comes second in the header, so it has to be found by cookie name and not by
      // position.
      exchange.source().headers.emplace_back("Cookie", "a=b; session_token=" + token);
    }
    wrapped(exchange.request(), exchange.response());
    return {exchange.response().status(), seen_.username, seen_.role, seen_.session};
  }

  Handler inner() {
    // The handler writes through `this`, so it must not outlive the fixture. A request without a
    // role in its context is recorded as an empty string.
    return [this](Request& req, Response& res) {
      seen_ = {200, currentUsername(req),
               req.context(contextKey::role) ? *req.context(contextKey::role) : "",
               sessionTokenFrom(req)};
      res.send("ok");
    };
  }

  testing::TempDir dir_;
  Outcome seen_{};
};

TEST_F(MiddlewareTest, AuthAdmitsOnlyLiveSessionsOfExistingUsers) {
  addUser("anna", "user");
  addUser("gone", "user");
  std::string live = addSession("anna", 29);
  std::string expired = addSession("anna", 31);
  // The session is opened while the account exists and the account is deleted afterwards, so the
  // token belonged to a real user once.
  std::string orphan = addSession("gone");
  ASSERT_TRUE(appDatabase().exec("DELETE FROM users WHERE username = 'gone'").ok());

  Handler wrapped = authMiddleware(inner());
  struct Case {
    const char* name;
    std::string token;
    int status;
  };
  for (const Case& c :
       {Case{"no cookie", "", 401}, Case{"unknown token", std::string(64, 'a'), 401},
        Case{"expired", expired, 401}, Case{"deleted user", orphan, 401},
        Case{"live", live, 200}}) {
    seen_ = {};
    EXPECT_EQ(run(wrapped, c.token).status, c.status) << c.name;
  }
  Outcome admitted = run(wrapped, live);
  EXPECT_EQ(admitted.username, "anna");
  EXPECT_EQ(admitted.role, "user");
  EXPECT_EQ(admitted.session, live);
}

TEST_F(MiddlewareTest, TheDatabaseHoldsOnlyTheDigestOfTheToken) {
  addUser("anna", "user");
  std::string token = addSession("anna");
  // Starting at -1 keeps a callback that did not run from passing as a count of 0.
  int64_t plain = -1;
  ASSERT_TRUE(appDatabase()
                  .queryRow("SELECT COUNT(*) FROM sessions WHERE token = ?", {token},
                            [&](const Row& r) { plain = r.int64(0); })
                  .ok());
  EXPECT_EQ(plain, 0);
  // Presenting the stored digest itself as the cookie does not work either.
  EXPECT_EQ(run(authMiddleware(inner()), sessionTokenDigest(token)).status, 401);
}

TEST_F(MiddlewareTest, AdminOnlyReadsTheCurrentRole) {
  addUser("boss", "admin");
  std::string token = addSession("boss");
  // authMiddleware is the outer wrapper, so adminOnly sees requests that are already
  // authenticated. The session row says 'user', so the 200 must come from the users table, and the
  // same token gets 403 once that row changes.
  Handler wrapped = authMiddleware(adminOnly(inner()));
  EXPECT_EQ(run(wrapped, token).status, 200);
  ASSERT_TRUE(appDatabase().exec("UPDATE users SET role = 'user' WHERE username = 'boss'").ok());
  EXPECT_EQ(run(wrapped, token).status, 403);
}

TEST_F(MiddlewareTest, OptionalAuthNeverRefusesAndSetsNoSession) {
  addUser("anna", "user");
  std::string token = addSession("anna");
  Handler wrapped = optionalAuth(inner());
  Outcome anonymous = run(wrapped, "");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_EQ(anonymous.username, "");
  Outcome known = run(wrapped, token);
  EXPECT_EQ(known.username, "anna");
  EXPECT_EQ(known.role, "user");
  // The user is known here, yet the session token stays unset, unlike under authMiddleware. An
  // unknown token below is served as well, not answered with 401.
  EXPECT_EQ(known.session, "");
  EXPECT_EQ(run(wrapped, std::string(64, 'b')).status, 200);
}

}  // namespace
}  // namespace zandel
