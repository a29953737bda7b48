// Decoding of config.json: strict types, ignored unknown keys, and the integer defaults.
#include "server/config.h"

#include <gtest/gtest.h>

namespace zandel {
namespace {

// The unknown key holds an array with an object and a null inside, so the decoder has to skip a
// whole nested value and not just a scalar.
TEST(ConfigTest, DecodesEveryKey) {
  auto config = decodeConfig(R"({
    "listen_address": "127.0.0.1", "listen_port": "10041", "database_path": "zandel.db",
    "storage_directory": "storage/", "use_https": true, "cookie_domain": "example.test",
    "session_ttl_days": 7, "user_quota_mb": 2048, "default_user_quota_mb": 50,
    "office_integration_enabled": true, "agents_enabled": true,
    "agent_server_url": "wss://example.test/ws/agent", "sync_writes": false,
    "unknown_key": [1, 2, {"x": null}]
  })");
  // Stops the test here on failure, because the lines below read through the result, which holds
  // no config after an error.
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->ListenAddress, "127.0.0.1");
  EXPECT_EQ(config->ListenPort, "10041");
  EXPECT_EQ(config->DatabasePath, "zandel.db");
  EXPECT_EQ(config->StorageDirectory, "storage/");
  EXPECT_TRUE(config->UseHTTPS);
  EXPECT_EQ(config->CookieDomain, "example.test");
  EXPECT_EQ(config->SessionTTLDays, 7);
  EXPECT_EQ(config->UserQuotaMB, 2048);
  EXPECT_EQ(config->DefaultUserQuotaMB, 50);
  EXPECT_TRUE(config->OfficeIntegrationEnabled);
  EXPECT_TRUE(config->AgentsEnabled);
  EXPECT_EQ(config->AgentServerURL, "wss://example.test/ws/agent");
  EXPECT_FALSE(config->SyncWrites);
  // An absent key and an explicit null both leave SyncWrites true; only a literal false, as in the
  // document above, turns it off.
  EXPECT_TRUE(decodeConfig("{}")->SyncWrites) << "writes are synced unless switched off";
  EXPECT_TRUE(decodeConfig(R"({"sync_writes": null})")->SyncWrites);
}

TEST(ConfigTest, WrongTypesAreErrors) {
  // No value is converted: a number for the text port, a quoted "30" for an integer, 1.5 for an
  // integer and 0 or 1 for a boolean all fail the whole decode. The root must be an object, and
  // empty or cut-off text is an error too.
  for (const char* text :
       {R"({"listen_port": 10041})", R"({"use_https": "true"})", R"({"session_ttl_days": "30"})",
        R"({"session_ttl_days": 1.5})", R"({"agents_enabled": 1})", R"([])", R"("text")", "", "{",
        R"({"listen_address": ["127.0.0.1"]})", R"({"sync_writes": "false"})",
        R"({"sync_writes": 0})"}) {
    EXPECT_FALSE(decodeConfig(text).ok()) << text;
  }
}

TEST(ConfigTest, DefaultsReplaceZeroAndNegativeIntegers) {
  struct Case {
    const char* text;
    int64_t ttl;
    int64_t quota;
    int64_t default_quota;
  };
  // A missing key, a zero and a negative number all end at the same default. The last case shows
  // that positive values survive even when they are as small as 1.
  for (const Case& c : {
           Case{"{}", 30, 1024, 100},
           Case{R"({"session_ttl_days": 0, "user_quota_mb": 0, "default_user_quota_mb": -1})", 30,
                1024, 100},
           Case{R"({"session_ttl_days": -5})", 30, 1024, 100},
           Case{R"({"session_ttl_days": 1, "user_quota_mb": 5, "default_user_quota_mb": 7})", 1, 5,
                7},
       }) {
    auto config = decodeConfig(c.text);
    ASSERT_TRUE(config.ok()) << c.text;
    // Defaults are a separate step that changes the decoded config in place, so it must run before
    // the values or the byte quota are read.
    applyConfigDefaults(*config);
    EXPECT_EQ(config->SessionTTLDays, c.ttl) << c.text;
    EXPECT_EQ(config->UserQuotaMB, c.quota) << c.text;
    EXPECT_EQ(config->DefaultUserQuotaMB, c.default_quota) << c.text;
    // Shifting by 20 turns megabytes into bytes: the default of 100 gives 104857600, and 7 gives
    // 7340032.
    EXPECT_EQ(defaultUserQuotaBytes(*config), c.default_quota << 20) << c.text;
  }
}

}  // namespace
}  // namespace zandel
