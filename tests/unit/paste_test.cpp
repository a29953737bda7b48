// Copying folder trees and files beneath a base: what is copied, what is left out, that one
// failing file fails the copy although the files are copied on several threads, and that no
// copy writes outside the base or through a link.
#include "files/paste.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace zandel {
namespace {

namespace fs = std::filesystem;

// Copies trees and single files between paths beneath a RootDir and compares the results on disk.
// Each test builds its tree in a TempDir with writeFile, opens the base, runs copyDirectory or
// copyFile with paths relative to that base, and then looks at the returned byte count or error
// and at the files themselves. Some entries are placed outside the base on purpose, to show that a
// copy neither reads nor changes them through a link.
void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first term repeats every 256 bytes, so without i / 4096 all 4 KiB blocks of a file would be
// equal and a swapped or repeated block would go unnoticed. The seed makes files of the same size
// differ.
std::string patterned(size_t size, size_t seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xff);
  }
  return data;
}

TEST(CopyDirectoryTest, CopiesEveryRegularFileAndNoLinkOrPipe) {
  testing::TempDir dir;
  fs::path source = dir.path() / "src";
  int64_t expected_bytes = 0;
  // More files than copy threads, in nested folders, of sizes around the copy's steps.
  for (unsigned i = 0; i < 40; ++i) {
    // The sizes take turns, so file 7 has 4095 bytes and lies at d3/sub1/f7. The number in the
    // name keeps the paths distinct.
    size_t size = std::vector<size_t>{0, 1, 4095, 65536, (size_t{1} << 20) + 3}[i % 5];
    writeFile(source / ("d" + std::to_string(i % 4)) / ("sub" + std::to_string(i % 3)) /
                  ("f" + std::to_string(i)),
              patterned(size, i));
    expected_bytes += static_cast<int64_t>(size);
  }
  fs::create_directories(source / "empty");
  writeFile(dir.path() / "outside.txt", "secret");
  fs::create_symlink(dir.path() / "outside.txt", source / "link");
  // This link leads back to the folder that holds src, so a copy that followed it would meet its
  // own source again.
  fs::create_directory_symlink(dir.path(), source / "d0" / "dirlink");
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0644), 0);

  fs::path destination = dir.path() / "dst";
  auto base = RootDir::open(dir.path().string());
  ASSERT_TRUE(base.ok());
  auto copied = copyDirectory(*base, "src", "dst");
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  // Only regular files add to the count; the links and the pipe add nothing.
  EXPECT_EQ(*copied, expected_bytes);
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    fs::path twin = destination / entry.path().lexically_relative(source);
    // Links are sorted out first because is_directory follows them and would take dirlink for a
    // folder. The iterator itself does not descend into linked folders by default.
    if (entry.is_symlink() || entry.is_fifo()) {
      // symlink_status looks at the entry itself, so even a copied link with a missing target
      // would be found.
      EXPECT_FALSE(fs::exists(fs::symlink_status(twin))) << twin;
    } else if (entry.is_directory()) {
      EXPECT_TRUE(fs::is_directory(twin)) << twin;
    } else {
      EXPECT_EQ(readFile(twin), readFile(entry.path())) << twin;
    }
  }
}

TEST(CopyDirectoryTest, OneFileThatCannotBeWrittenFailsTheCopy) {
  testing::TempDir dir;
  fs::path source = dir.path() / "src";
  for (int i = 0; i < 20; ++i) {
    writeFile(source / ("f" + std::to_string(i)), patterned(10000, i));
  }
  // A folder where the copy of f7 should go: opening it for writing fails.
  fs::create_directories(dir.path() / "dst" / "f7");
  auto base = RootDir::open(dir.path().string());
  ASSERT_TRUE(base.ok());
  auto copied = copyDirectory(*base, "src", "dst");
  ASSERT_FALSE(copied.ok());
  // The message has to name the file that failed, which is the only way to tell it from the other
  // nineteen.
  EXPECT_NE(copied.error().message().find("f7"), std::string::npos) << copied.error().message();
}

TEST(CopyDirectoryTest, NothingIsWrittenOutsideTheBase) {
  testing::TempDir dir;
  writeFile(dir.path() / "base" / "src" / "a", "a");
  // The target is resolved from the folder holding the link, so it means "elsewhere" beside the
  // base, which does not exist.
  fs::create_directory_symlink("../elsewhere", dir.path() / "base" / "out");
  auto base = RootDir::open((dir.path() / "base").string());
  ASSERT_TRUE(base.ok());
  for (const char* destination : {"../elsewhere", "out", "out/x"}) {
    EXPECT_FALSE(copyDirectory(*base, "src", destination).ok()) << destination;
    EXPECT_FALSE(copyFile(*base, "src/a", std::string(destination) + "/a").ok()) << destination;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  // The refused copies must also leave the link in place, not replace it with a folder.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "base" / "out"));
}

TEST(CopyFileTest, ReplacesTheEntryAndNeverWritesThroughALink) {
  testing::TempDir dir;
  writeFile(dir.path() / "base" / "new.txt", "new");
  writeFile(dir.path() / "outside.txt", "outside");
  fs::create_symlink(dir.path() / "outside.txt", dir.path() / "base" / "link.txt");
  auto base = RootDir::open((dir.path() / "base").string());
  ASSERT_TRUE(base.ok());
  auto copied = copyFile(*base, "new.txt", "link.txt");
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(*copied, 3);
  // The link itself gives way to a regular file, so its old target keeps its text.
  EXPECT_FALSE(fs::is_symlink(dir.path() / "base" / "link.txt"));
  EXPECT_EQ(readFile(dir.path() / "base" / "link.txt"), "new");
  EXPECT_EQ(readFile(dir.path() / "outside.txt"), "outside");
  // A source that is a link is not read either.
  fs::create_symlink(dir.path() / "outside.txt", dir.path() / "base" / "source-link");
  EXPECT_FALSE(copyFile(*base, "source-link", "copied.txt").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "base" / "copied.txt"));
}

}  // namespace
}  // namespace zandel
