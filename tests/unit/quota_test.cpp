// Quota figures and the shared write check, with quotas arranged in a real database.
#include "storage/quota.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

// A full disk reports 0 free bytes, which is a figure like any other, not an unknown one.
TEST_F(QuotaTest, AFullDiskRefusesEveryWrite) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  std::filesystem::path disk = dir_.path() / "storage" / "free";
  std::filesystem::create_directories(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0);
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
      filler.flush();
    }
  }
  DiskSpace space = diskSpaceBytes(disk.string());
  ASSERT_TRUE(space.known);
  ASSERT_EQ(space.free, 0);
  std::string target = (disk / "new.txt").string();
  auto full = checkWrite("free", target, 1, QuotaFigure::ownOnly);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->status, 507);
  WriteAllowance allowance = writeAllowance("free", target, QuotaFigure::ownOnly);
  ASSERT_TRUE(allowance.limit.has_value());
  EXPECT_EQ(*allowance.limit, 0);
  EXPECT_EQ(allowance.refusal.status, 507);
  ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0);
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
