// Quota figures and the shared write check, with quotas arranged in a real database.
#include "storage/quota.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/schema.h"
#include "platform/disk_space.h"
#include "server/state.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

TEST(DiskQuotaKeyTest, Table) {
  struct Case {
    const char* mount_point;
    const char* type;
    const char* source;
    const char* key;
  };
  for (const Case& c : {Case{"/mnt/a", "ext4", "/dev/sdb1", "/dev/sdb1"},
                        Case{"/srv/st/x", "tmpfs", "tmpfs", "tmpfs|/srv/st/x"},
                        Case{"/srv/st", "fuse", "", "mount|/srv/st"}}) {
    EXPECT_EQ(diskQuotaKey(c.mount_point, c.type, c.source), c.key) << c.mount_point;
  }
}

class QuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "storage");
    ServerState state;
    state.config.UserQuotaMB = 1024;
    state.db = std::move(Database::open(dir_.file("z.db")).value());
    state.storage_root = dir_.file("storage");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(initSchema(*state.db).ok());
    ::testing::internal::GetCapturedStdout();
    installServerState(std::move(state));
    ASSERT_TRUE(appDatabase()
                    .exec("INSERT INTO users (username, email, password, quota_bytes) VALUES "
                          "('limited', 'e', 'p', 1000), ('free', 'e', 'p', 0)")
                    .ok());
  }
  void TearDown() override { installServerState(ServerState{}); }
  testing::TempDir dir_;
};

TEST_F(QuotaTest, FiguresFallBackInOrder) {
  EXPECT_EQ(userQuotaBytes("limited"), 1000);
  EXPECT_EQ(userQuotaBytes("free"), 0);
  EXPECT_EQ(userQuotaBytes("ghost"), 0);
  EXPECT_EQ(effectiveQuotaBytes("limited"), 1000);
  EXPECT_EQ(effectiveQuotaBytes("free"), diskSpaceBytes(storageRoot()).total);
}

TEST_F(QuotaTest, WriteCheckAnswersTheFirstBrokenLimit) {
  std::string target = storageRoot() + "/limited/new/deeper/file.txt";
  EXPECT_EQ(checkWrite("limited", target, 999, QuotaFigure::effective), std::nullopt);
  auto over = checkWrite("limited", target, 1001, QuotaFigure::effective);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->status, 403);
  EXPECT_EQ(over->message, "Quota exceeded");
  // Without a quota of their own, copying and archiving test no user quota at all.
  EXPECT_EQ(checkWrite("free", target, 1 << 20, QuotaFigure::ownOnly), std::nullopt);
  int64_t free_bytes = diskSpaceBytes(storageRoot()).free;
  auto full = checkWrite("free", target, free_bytes + (int64_t{1} << 30), QuotaFigure::ownOnly);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->status, 507);

  WriteAllowance allowance = writeAllowance("limited", target, QuotaFigure::effective);
  ASSERT_TRUE(allowance.limit.has_value());
  EXPECT_EQ(*allowance.limit, 1000);
  EXPECT_EQ(allowance.refusal.message, "Quota exceeded");
}

TEST_F(QuotaTest, NearestExistingDirClimbsToWhatExists) {
  EXPECT_EQ(nearestExistingDir(storageRoot() + "/a/b/c"), storageRoot());
  EXPECT_EQ(nearestExistingDir(storageRoot()), storageRoot());
  EXPECT_EQ(nearestExistingDir("/"), "/");
}

TEST_F(QuotaTest, OnlyPathsInTheStorageHaveADisk) {
  EXPECT_FALSE(diskMountForPath("/definitely/elsewhere").has_value());
  EXPECT_FALSE(diskMountForPath(storageRoot() + "/../outside").has_value());
  EXPECT_TRUE(diskMountForPath(storageRoot() + "/u/x").has_value());
}

}  // namespace
}  // namespace zandel
