// The tree walker against trees built in a temp folder, checked against a plain
// std::filesystem walk of the same tree.
#include "platform/tree_size.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/beneath.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

int64_t ownSize(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// The same figure the slow way: every entry that is not a folder, links not followed.
int64_t referenceBytes(const fs::path& root, const fs::path& skip) {
  if (root == skip) {
    return 0;
  }
  int64_t total = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) {
      if (it->path() == skip) {
        it.disable_recursion_pending();
      }
      continue;
    }
    total += ownSize(it->path());
  }
  return total;
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

class TreeSizeTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::string at(const std::string& rel) const { return dir_.file(rel); }
  testing::TempDir dir_;
};

TEST_F(TreeSizeTest, CountsEveryNonFolderAndLinksByTheirOwnSize) {
  writeFile(at("u/a.txt"), 100);
  writeFile(at("u/empty"), 0);
  writeFile(at("u/x/y/z/deep.bin"), 2000);
  writeFile(at("u/_notes/img.png"), 30);
  fs::create_directories(at("u/empty-folder"));
  writeFile(at("big.bin"), 1 << 20);
  fs::create_symlink(at("big.bin"), at("u/link-to-big"));
  fs::create_directory_symlink(at("u/x"), at("u/link-to-folder"));
  ASSERT_EQ(::mkfifo(at("u/fifo").c_str(), 0600), 0);
  const int64_t links = ownSize(at("u/link-to-big")) + ownSize(at("u/link-to-folder"));
  ASSERT_GT(links, 0);

  EXPECT_EQ(treeFileBytes(at("u"), ""), 100 + 2000 + 30 + links);
  EXPECT_EQ(treeFileBytes(at("u"), ""), referenceBytes(at("u"), ""));
}

TEST_F(TreeSizeTest, SkipsExactlyTheNamedFolder) {
  writeFile(at("u/keep.txt"), 10);
  writeFile(at("u/ZD Agent/kit.exe"), 5000);
  writeFile(at("u/ZD Agent/sub/more"), 700);
  writeFile(at("u/ZD Agent2/counted"), 20);
  writeFile(at("u/ZD/counted"), 3);
  // "ZD" + "/" + "Agent" shares every byte but one with "ZD Agent".
  writeFile(at("u/ZD/Agent/counted"), 60000);
  writeFile(at("u/deeper/ZD Agent/counted"), 400);
  struct Case {
    std::string root;
    std::string skip;
    int64_t bytes;
  };
  const Case cases[] = {
      {at("u"), "", 10 + 5000 + 700 + 20 + 3 + 60000 + 400},
      {at("u"), at("u/ZD Agent"), 10 + 20 + 3 + 60000 + 400},
      // the same folder in other spellings
      {at("u") + "/", at("u") + "//ZD Agent/", 10 + 20 + 3 + 60000 + 400},
      {at("u/./deeper/.."), at("u/deeper/../ZD Agent"), 10 + 20 + 3 + 60000 + 400},
      {at("u"), at("u/ZD Agent/sub"), 10 + 5000 + 20 + 3 + 60000 + 400},
      {at("u"), at("u/deeper/ZD Agent"), 10 + 5000 + 700 + 20 + 3 + 60000},
      {at("u"), at("u/missing"), 10 + 5000 + 700 + 20 + 3 + 60000 + 400},
      {at("u"), at("u"), 0},
      {at("u"), at("other/ZD Agent"), 10 + 5000 + 700 + 20 + 3 + 60000 + 400},
      // a file of that name is no folder and is counted
      {at("u"), at("u/keep.txt"), 10 + 5000 + 700 + 20 + 3 + 60000 + 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(treeFileBytes(c.root, c.skip), c.bytes) << c.root << " skip " << c.skip;
  }
}

TEST_F(TreeSizeTest, RootsThatAreNoFolders) {
  writeFile(at("file.bin"), 1234);
  fs::create_directories(at("folder/inner"));
  writeFile(at("folder/inner/f"), 99);
  fs::create_directory_symlink(at("folder"), at("link-to-folder"));
  EXPECT_EQ(treeFileBytes(at("missing"), ""), 0);
  EXPECT_EQ(treeFileBytes(at("missing/deeper"), ""), 0);
  EXPECT_EQ(treeFileBytes("", ""), 0);
  EXPECT_EQ(treeFileBytes(at("file.bin"), ""), 1234) << "a file as the root counts itself";
  EXPECT_EQ(treeFileBytes(at("link-to-folder"), ""), ownSize(at("link-to-folder")))
      << "a link as the root is not followed";
}

// A replacement being written is not counted until it is renamed into place, and one that an
// earlier process left behind (changed before this one started) goes when asked.
TEST_F(TreeSizeTest, TemporaryFilesOfReplacementsAreNotCountedAndStaleOnesRemoved) {
  writeFile(at("u/kept.txt"), 100);
  writeFile(at("u/.zandel-upload:Ab12Cd"), 5000);
  writeFile(at("u/sub/.zandel-save:xY9zZ0"), 7000);
  writeFile(at("u/sub/.zandel-save:fresh1"), 300);
  // Not a name replacements write: the user's own file.
  writeFile(at("u/.zandel-save-Ab12Cd"), 20);
  const time_t before_start = processStartTime() - 60;
  for (const char* stale : {"u/.zandel-upload:Ab12Cd", "u/sub/.zandel-save:xY9zZ0"}) {
    const timespec times[2] = {{before_start, 0}, {before_start, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(stale).c_str(), times, 0), 0);
  }
  EXPECT_EQ(treeFileBytes(at("u"), ""), 120);
  EXPECT_TRUE(fs::exists(at("u/.zandel-upload:Ab12Cd"))) << "kept unless asked";
  EXPECT_EQ(treeFileBytes(at("u"), "", StaleTemporaries::remove), 120);
  EXPECT_FALSE(fs::exists(at("u/.zandel-upload:Ab12Cd")));
  EXPECT_FALSE(fs::exists(at("u/sub/.zandel-save:xY9zZ0")));
  EXPECT_TRUE(fs::exists(at("u/sub/.zandel-save:fresh1"))) << "a write of this process";
  EXPECT_TRUE(fs::exists(at("u/.zandel-save-Ab12Cd")));
}

TEST_F(TreeSizeTest, UnreadableFoldersAreSkipped) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads folders whatever their mode";
  }
  writeFile(at("u/readable"), 10);
  writeFile(at("u/locked/hidden"), 1000);
  writeFile(at("u/locked/sub/hidden"), 1000);
  writeFile(at("u/nolist/hidden"), 1000);
  fs::permissions(at("u/locked"), fs::perms::none);
  // Searchable but not listable: nothing inside can be found.
  fs::permissions(at("u/nolist"), fs::perms::owner_exec);
  EXPECT_EQ(treeFileBytes(at("u"), ""), 10);
  fs::permissions(at("u"), fs::perms::none);
  EXPECT_EQ(treeFileBytes(at("u"), ""), 0) << "an unreadable root";
  for (const char* rel : {"u", "u/locked", "u/nolist"}) {
    fs::permissions(at(rel), fs::perms::owner_all);
  }
}

TEST_F(TreeSizeTest, FolderWithMoreEntriesThanOneBatch) {
  // About 2,500 entries with long names fill several 64 KiB getdents batches.
  int64_t expected = 0;
  for (int i = 0; i < 2500; ++i) {
    std::string name = std::string(60, 'n') + std::to_string(i);
    writeFile(at("u/" + name), static_cast<size_t>(i % 7));
    expected += i % 7;
  }
  EXPECT_EQ(treeFileBytes(at("u"), ""), expected);
}

// A comb: every level holds a file, a side folder with a file and the next level, so the walk
// comes back to levels whose descriptor it had to give up.
int64_t makeComb(const fs::path& root, int depth) {
  int64_t total = 0;
  fs::path level = root;
  for (int i = 0; i < depth; ++i) {
    // Names and creation order vary per level so that listing order varies too.
    fs::path side = level / ("s" + std::to_string(i * 7919 % 101));
    fs::path next = level / ("n" + std::to_string(i));
    if (i % 2 == 0) {
      fs::create_directories(next);
      writeFile(side / "f", static_cast<size_t>(i + 1));
    } else {
      writeFile(side / "f", static_cast<size_t>(i + 1));
      fs::create_directories(next);
    }
    writeFile(level / "here", 1);
    total += i + 1 + 1;
    level = next;
  }
  return total;
}

TEST_F(TreeSizeTest, DeepTreesKeepFewDescriptorsOpen) {
  const int64_t expected = makeComb(at("u"), 150);
  ASSERT_EQ(referenceBytes(at("u"), ""), expected);
  const size_t before = openDescriptors();
  EXPECT_EQ(treeFileBytes(at("u"), ""), expected);
  EXPECT_EQ(openDescriptors(), before) << "every descriptor of the walk is closed";

  // With room for only a few dozen more descriptors the deep walk must still be complete.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = before + 40;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::_exit(treeFileBytes(at("u"), "") == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(TreeSizeTest, RandomTreesMatchTheReference) {
  std::mt19937 random(20261220);
  for (int round = 0; round < 5; ++round) {
    fs::path root = at("r" + std::to_string(round));
    fs::create_directories(root);
    std::vector<fs::path> folders{root};
    for (int i = 0; i < 400; ++i) {
      const fs::path& parent = folders[random() % folders.size()];
      fs::path entry = parent / ("e" + std::to_string(i));
      switch (random() % 6) {
        case 0:
          fs::create_directory(entry);
          folders.push_back(entry);
          break;
        case 1:
          fs::create_symlink(folders[random() % folders.size()], entry);
          break;
        case 2:
          fs::create_symlink("dangling-" + std::to_string(random() % 1000), entry);
          break;
        default:
          writeFile(entry, random() % 5000);
      }
    }
    const fs::path skip = folders[random() % folders.size()];
    EXPECT_EQ(treeFileBytes(root.string(), ""), referenceBytes(root, "")) << round;
    EXPECT_EQ(treeFileBytes(root.string(), skip.string()), referenceBytes(root, skip))
        << round << " skip " << skip;
  }
}

}  // namespace
}  // namespace zandel
