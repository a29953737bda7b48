// The mount-table reader on sample mountinfo text, and on this machine's own table.
#include "platform/mounts.h"

#include <gtest/gtest.h>

#include "platform/path_clean.h"

namespace zandel {
namespace {

TEST(MountsTest, UnescapeMountFieldTable) {
  struct Case {
    std::string_view text;
    std::string_view decoded;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {R"(a\040b)", "a b"},
      {R"(a\04)", R"(a\04)"},      // too short
      {R"(a\999b)", R"(a\999b)"},  // not octal
      {R"(x\134y)", R"(x\y)"},
      {R"(\011tab\012lf)", "\ttab\nlf"},
      {R"(\377)", "\xff"},
      {R"(\400)", R"(\400)"},  // above 377
      {R"(\08x)", R"(\08x)"},  // 8 is no octal digit
      {R"(end\)", R"(end\)"},
      {R"(\\040)", R"(\ )"},  // the first backslash starts no escape and is copied
      {R"(\0000)", std::string_view("\0"
                                    "0",
                                    2)},
      {R"(\040\040)", "  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unescapeMountField(c.text), c.decoded) << c.text;
  }
}

TEST(MountsTest, ParseMountInfoFindsTypeAndSourceAfterTheSeparator) {
  const std::string_view text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      // no optional fields at all
      "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
      // several optional fields; escaped space in the mount point and the source
      "40 22 0:35 /sub /mnt/my\\040disk rw shared:5 master:2 propagate_from:1 - fuse.x "
      "my\\040src rw\n"
      // tabs and runs of spaces separate fields too
      "41\t22  0:36 / /srv/data\t\trw - tmpfs  tmpfs rw\r\n"
      // a mount point that is itself "-"
      "42 22 0:37 / - rw - tmpfs none rw\n"
      // malformed: too few fields, no separator, nothing after the separator
      "43 22 0:38 /\n"
      "44 22 0:39 / /no/separator rw shared:3 tmpfs tmpfs rw\n"
      "45 22 0:40 / /cut/short rw - tmpfs\n"
      "\n"
      "   \n"
      // the last line without a line feed
      "46 22 0:41 / /last rw - nfs4 server:/export rw";
  struct Expected {
    std::string mount_point;
    std::string fs_type;
    std::string source;
  };
  const Expected expected[] = {
      {"/", "ext4", "/dev/sda1"},
      {"/proc", "proc", "proc"},
      {"/mnt/my disk", "fuse.x", "my src"},
      {"/srv/data", "tmpfs", "tmpfs"},
      {"-", "tmpfs", "none"},
      {"/last", "nfs4", "server:/export"},
  };
  std::vector<MountEntry> mounts = parseMountInfo(text);
  ASSERT_EQ(mounts.size(), std::size(expected));
  for (size_t i = 0; i < mounts.size(); ++i) {
    EXPECT_EQ(mounts[i].mount_point, expected[i].mount_point) << i;
    EXPECT_EQ(mounts[i].fs_type, expected[i].fs_type) << i;
    EXPECT_EQ(mounts[i].source, expected[i].source) << i;
  }
}

TEST(MountsTest, MountPointsAreDecodedAndCleaned) {
  const std::string_view text =
      "1 0 0:1 / / rw - ext4 /dev/vda rw\n"
      "2 1 0:2 / /srv//data/./x/../y/ rw - tmpfs tmpfs rw\n"
      "3 1 0:3 / /mnt/a\\040b rw - tmpfs tmpfs rw\n"
      // only five fields: enough for the mount point
      "4 1 0:4 / /five\n"
      "5 1 0:5 /\n"
      // the same point twice (stacked mounts) is one element
      "6 1 0:6 / /srv/data/y rw - tmpfs tmpfs rw\n";
  EXPECT_EQ(parseMountPoints(text),
            (std::set<std::string>{"/", "/srv/data/y", "/mnt/a b", "/five"}));
  EXPECT_TRUE(parseMountPoints("").empty());
}

TEST(MountsTest, ThisSystemsTableHoldsTheRoot) {
  std::set<std::string> points = mountPoints();
  EXPECT_EQ(points.count("/"), 1u);
  for (const std::string& point : points) {
    EXPECT_EQ(lexicallyClean(point), point);
  }
  std::vector<MountEntry> mounts = systemMounts();
  ASSERT_FALSE(mounts.empty());
  for (const MountEntry& mount : mounts) {
    EXPECT_FALSE(mount.fs_type.empty()) << mount.mount_point;
    EXPECT_FALSE(mount.source.empty()) << mount.mount_point;
    EXPECT_EQ(points.count(lexicallyClean(mount.mount_point)), 1u) << mount.mount_point;
  }
}

TEST(MountsTest, LexicallyCleanTable) {
  struct Case {
    std::string_view path;
    std::string_view cleaned;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {".", "."},
      {"./a", "a"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"../../", "../.."},
      {"a/b/../../..", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lexicallyClean(c.path), c.cleaned) << c.path;
  }
}

}  // namespace
}  // namespace zandel
