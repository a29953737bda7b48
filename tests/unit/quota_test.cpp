// Quota figures and the shared write check, with quotas arranged in a real database.
#include "storage/quota.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "archive/jobs.h"
#include "db/schema.h"
#include "platform/beneath.h"
#include "platform/disk_space.h"
#include "server/state.h"
#include "storage/usage_cache.h"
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

// The user quota as each operation counts it: "limited" has 1000 bytes and uses none.
TEST_F(QuotaTest, TheUserQuotaCountsWhatEachOperationAdds) {
  RootDir base = RootDir::open(storageRoot()).value();
  WritePlace place{base, "limited/new/deeper/file.txt"};
  const WriteRules save{.figure = QuotaFigure::effective};
  const WriteRules copy{.figure = QuotaFigure::ownOnly, .replaced_leaves_usage = false};
  struct Case {
    const char* name;
    WriteRules rules;
    int64_t added;     // by the operation so far
    int64_t replaced;  // at the place
    int64_t room;      // beyond the replaced bytes
  };
  for (const Case& c : {Case{"new file", save, 0, 0, 1000},
                        Case{"replacement gets the old bytes back", save, 0, 300, 1000},
                        Case{"copy counts its whole size", copy, 0, 300, 700},
                        Case{"earlier files of the request", save, 400, 0, 600},
                        Case{"past the quota", save, 1500, 0, -500}}) {
    WriteBudget budget("limited", c.rules);
    budget.add(c.added);
    std::optional<WriteRoom> room = budget.room(place, c.replaced);
    ASSERT_TRUE(room.has_value()) << c.name;
    EXPECT_EQ(room->bytes, c.room) << c.name;
    EXPECT_EQ(room->limit, WriteLimit::userQuota) << c.name;
    EXPECT_EQ(budget.check(place, c.replaced + c.room, c.replaced), std::nullopt) << c.name;
    EXPECT_EQ(budget.check(place, c.replaced + c.room + 1, c.replaced), WriteLimit::userQuota)
        << c.name;
  }
  // Without a quota of their own, copying and archiving test no user quota at all: the free
  // space is then the only limit.
  WriteBudget unlimited("free", copy);
  std::optional<WriteRoom> room = unlimited.room(place, 0);
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->limit, WriteLimit::freeSpace);
  EXPECT_EQ(unlimited.check(place, 1 << 20, 0), std::nullopt);
  EXPECT_EQ(unlimited.check(place, room->bytes + (int64_t{1} << 30), 0), WriteLimit::freeSpace);
}

// Saving tests the growth against the quota even when the file shrinks, so an owner above the
// quota may only save what brings the usage back under it.
TEST_F(QuotaTest, AShrinkThatStaysAboveTheQuotaIsRefused) {
  std::filesystem::create_directories(dir_.path() / "storage" / "limited");
  std::ofstream(dir_.path() / "storage" / "limited" / "big") << std::string(3000, 'x');
  // The process-wide usage figure may still hold an earlier test's count of this user; a writer
  // corrects it the same way.
  usageCache().Adjust("limited", 3000);
  RootDir base = RootDir::open(storageRoot()).value();
  WritePlace place{base, "limited/big"};
  WriteBudget budget("limited", WriteRules{.figure = QuotaFigure::effective});
  EXPECT_EQ(budget.check(place, 2000, 3000), WriteLimit::userQuota);
  EXPECT_EQ(budget.check(place, 1000, 3000), std::nullopt);
  // The room is below zero; upload still lets a replacement no larger than the old file in.
  std::optional<WriteRoom> room = budget.room(place, 3000);
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->bytes, -2000);
}

TEST_F(QuotaTest, TheReserveComesOffTheFreeSpace) {
  RootDir base = RootDir::open(storageRoot()).value();
  WritePlace place{base, "free/x.zip"};
  int64_t free_bytes = diskSpaceBytes(storageRoot()).free;
  ASSERT_GT(free_bytes, 0);
  // More than the whole free space is reserved: no byte may be written.
  WriteBudget budget("free", WriteRules{.figure = QuotaFigure::ownOnly,
                                        .reserve = free_bytes + (int64_t{1} << 40)});
  std::optional<WriteRoom> room = budget.room(place, 0);
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->limit, WriteLimit::freeSpace);
  EXPECT_LT(room->bytes, -(int64_t{1} << 39));
  EXPECT_GT(archiveByteLimit("free", base, "free/x.zip", 0), 0);
}

TEST(WriteRefusalTest, EachLimitHasItsAnswer) {
  struct Case {
    WriteLimit limit;
    int status;
    const char* message;
  };
  for (const Case& c : {Case{WriteLimit::userQuota, 403, "Quota exceeded"},
                        Case{WriteLimit::diskQuota, 403, "Quota exceeded (disk)"},
                        Case{WriteLimit::freeSpace, 507, "Not enough disk space"}}) {
    WriteRefusal refusal = writeRefusal(c.limit);
    EXPECT_EQ(refusal.status, c.status) << c.message;
    EXPECT_EQ(refusal.message, c.message);
  }
}

// A full disk reports 0 free bytes, which is a figure like any other, not an unknown one. The
// disk is mounted inside the storage: the free space of a place is that of its nearest existing
// folder, the mount itself included, not of the storage root.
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
  RootDir base = RootDir::open(storageRoot()).value();
  for (const char* rel : {"free", "free/new.txt", "free/a/b/c"}) {
    WritePlace place{base, rel};
    WriteBudget budget("free", WriteRules{.figure = QuotaFigure::ownOnly});
    EXPECT_EQ(budget.check(place, 1, 0), WriteLimit::freeSpace) << rel;
    std::optional<WriteRoom> room = budget.room(place, 0);
    ASSERT_TRUE(room.has_value()) << rel;
    EXPECT_EQ(room->bytes, 0) << rel;
    EXPECT_EQ(room->limit, WriteLimit::freeSpace) << rel;
  }
  // An archive job keeps its reserve there too.
  EXPECT_EQ(archiveByteLimit("free", base, "free", 0), 0);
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
