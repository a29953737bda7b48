// Account helpers: the user-name rule, bcrypt hashing, trusted-proxy address ranges, and what a
// login costs.
#include "auth/accounts.h"

#include <gtest/gtest.h>

#include "auth/password.h"
#include "base/ip_range.h"
#include "db/schema.h"
#include "server/state.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

TEST(UsernamePatternTest, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The lengths sit on both sides of each limit: 3 and 32 characters pass, 2 and 33 fail. The name
  // with a zero byte is given its length of 4, since a plain literal would end at "ab" and fail
  // only for being short.
  for (const Case& c :
       {Case{"abc", true}, Case{"A_b-9", true}, Case{std::string(32, 'x'), true}, Case{"ab", false},
        Case{std::string(33, 'x'), false}, Case{"with space", false}, Case{"dot.name", false},
        Case{"кириллица", false}, Case{"a/b/c", false}, Case{"..", false},
        Case{std::string("ab\0c", 4), false}, Case{"", false}}) {
    EXPECT_EQ(usernamePattern.matches(c.name), c.ok) << c.name;
  }
}

TEST(PasswordTest, HashesVerifyAndRefuseTooLongPasswords) {
  auto hash = hashPassword("secret");
  ASSERT_TRUE(hash.ok());
  // The prefix names the bcrypt variant and the cost, 10, which means 2^10 rounds.
  EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
  EXPECT_TRUE(passwordMatches("secret", *hash));
  EXPECT_FALSE(passwordMatches("secret ", *hash));
  EXPECT_FALSE(passwordMatches("", *hash));
  EXPECT_NE(*hashPassword("secret"), *hash) << "every hash has its own salt";

  // bcrypt takes in at most 72 bytes. The longest password that fits must work, and one byte more
  // must be refused when hashing instead of being cut silently.
  std::string longest(72, 'p');
  auto at_limit = hashPassword(longest);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_TRUE(passwordMatches(longest, *at_limit));
  EXPECT_FALSE(hashPassword(longest + "p").ok());
  // A longer password sharing the first 72 bytes must not pass either.
  EXPECT_FALSE(passwordMatches(longest + "p", *at_limit));
}

TEST(PasswordTest, AcceptsTheOtherBcryptPrefixesAndRejectsJunk) {
  auto hash = hashPassword("secret");
  ASSERT_TRUE(hash.ok());
  for (const char* prefix : {"$2b$", "$2y$"}) {
    // Dropping the four characters "$2a$" leaves cost, salt and digest unchanged, so only the
    // variant label differs.
    std::string other = prefix + hash->substr(4);
    EXPECT_TRUE(passwordMatches("secret", other)) << prefix;
  }
  // Text that is not a whole bcrypt hash must give false, even when it starts with a valid prefix.
  for (const char* junk : {"", "secret", "$1$abc$def", "$2a$10$short", "*0"}) {
    EXPECT_FALSE(passwordMatches("secret", junk)) << junk;
  }
}

TEST(IpRangeTest, Table) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  };
  for (const Case& c : {
           Case{"127.0.0.0/8", "127.0.0.1", true},
           Case{"127.0.0.0/8", "127.255.1.2", true},
           Case{"127.0.0.0/8", "128.0.0.1", false},
           Case{"127.0.0.0/8", "::ffff:127.0.0.1", true},
           Case{"::1", "::1", true},
           Case{"::1", "::2", false},
           Case{"10.0.0.1", "10.0.0.1", true},
           Case{"10.0.0.1", "10.0.0.2", false},
           Case{"192.168.0.0/23", "192.168.1.200", true},
           Case{"192.168.0.0/23", "192.168.2.1", false},
           Case{"fd00::/8", "fd12::1", true},
           Case{"0.0.0.0/0", "8.8.8.8", true},
           Case{"127.0.0.0/8", "not an address", false},
       }) {
    auto range = IpRange::parse(c.range);
    ASSERT_TRUE(range.ok()) << c.range;
    EXPECT_EQ(range->contains(c.address), c.inside) << c.range << " " << c.address;
  }
  // A prefix longer than the address (32 or 128 bits), an empty one and a non-number are refused,
  // as are host names.
  for (const char* bad : {"", "localhost", "10.0.0.0/33", "::/129", "1.2.3.4/", "1.2.3.4/x"}) {
    EXPECT_FALSE(IpRange::parse(bad).ok()) << bad;
  }
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerState state;
    state.db = std::move(Database::open(dir_.file("z.db")).value());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(initSchema(*state.db).ok());
    ::testing::internal::GetCapturedStdout();
    installServerState(std::move(state));
    ASSERT_TRUE(appDatabase()
                    .exec("INSERT INTO users (username, email, password, role) VALUES (?, ?, ?, ?)",
                          {"alice", "e", *hashPassword("secret"), "user"})
                    .ok());
  }
  // Replaces the installed state before dir_ is destroyed and removes the folder with the database
  // file.
  void TearDown() override { installServerState(ServerState{}); }

  testing::TempDir dir_;
};

// A name without an account is checked against a fixed hash like a wrong password, so the time
// of the answer does not tell which names exist.
TEST_F(LoginTest, UnknownNamesCostOneBcryptComparisonLikeWrongPasswords) {
  // The unknown name comes both before and after the real one, so a cost paid only on the first
  // call would show.
  for (const char* username : {"nobody", "alice", "nobody"}) {
    fake::FakeExchange exchange("POST", "/api/auth/login");
    exchange.source().body =
        std::string(R"({"username":")") + username + R"(","password":"wrong"})";
    // The difference is what counts, because comparisons made by earlier tests in the same process
    // are in the total.
    uint64_t before = passwordComparisonCount();
    handleLogin(exchange.request(), exchange.response());
    fake::Answer answer = exchange.answer();
    EXPECT_EQ(answer.status, 401) << username;
    EXPECT_EQ(answer.body, R"({"error":"Invalid credentials"})") << username;
    EXPECT_EQ(passwordComparisonCount() - before, 1u) << username;
  }
}

}  // namespace
}  // namespace zandel
