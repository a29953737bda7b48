// Opening paths beneath a root, with both resolutions: a tree with links that stay inside and
// links that lead out, NUL bytes, operations on a link as the last element, mount points.
#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace zandel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Makes the parents first, so a test can name a deep path directly. The temporary stream closes at
// the end of the statement, so the data is in the file before the next call looks at it.
void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A missing file reads as empty text, so a comparison with non-empty content also proves that the
// file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads at most 4096 bytes from offset 0 without moving the descriptor's position; a failed read
// gives empty text.
std::string readFd(const Fd& fd) {
  std::string data(4096, '\0');
  ssize_t n = ::pread(fd.get(), data.data(), data.size(), 0);
  data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return data;
}

// Error texts start with the operation and the path; comparing the end checks the system's reason
// alone.
bool endsWith(const std::string& text, const std::string& end) { return text.ends_with(end); }

// Drops the value, so results of different types fit into one table of statuses.
template <typename T>
Status statusOf(const Result<T>& result) {
  return result.ok() ? okStatus() : Status(result.error());
}

// A storage-like tree: root/ holds the files a caller may reach and links of every kind;
// outside/ holds what must never be read or written through root.
class BeneathTest : public ::testing::TestWithParam<Resolution> {
 protected:
  void SetUp() override {
    writeFile(root() / "inside/file.txt", "in");
    fs::create_directories(root() / "inside/sub");
    writeFile(outside() / "secret.txt", "secret");
    fs::create_directories(outside() / "folder");
    // Relative targets count from the folder that holds the link, not from root: "../file.txt" in
    // inside/sub means inside/file.txt and stays in, while "../../outside" in inside lands beside
    // root.
    fs::create_symlink("inside/file.txt", root() / "rel-file");
    fs::create_symlink("inside", root() / "rel-folder");
    fs::create_symlink("../file.txt", root() / "inside/sub/up-inside");
    fs::create_symlink(outside() / "secret.txt", root() / "abs-file");
    fs::create_symlink(outside() / "folder", root() / "abs-folder");
    fs::create_symlink("../outside/secret.txt", root() / "up-file");
    fs::create_symlink("../../outside", root() / "inside/up-folder");
    // A link may be made before its target exists. chain-1 leads to chain-2 and from there through
    // inside/up-folder, so the step that leaves root comes only after hops that look harmless.
    fs::create_symlink("chain-2", root() / "chain-1");
    fs::create_symlink("inside/up-folder/secret.txt", root() / "chain-2");
    fs::create_symlink("/proc/self/root/etc", root() / "magic");
    // Opened once the tree stands, with the resolution under test, so every TEST_P body meets the
    // same tree in both modes.
    auto opened = RootDir::open(root().string(), GetParam());
    // A fatal failure in SetUp keeps the test body from running, so dir() is not called on an
    // empty optional.
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    root_dir_.emplace(std::move(opened).value());
  }

  [[nodiscard]] fs::path root() const { return dir_.path() / "root"; }
  [[nodiscard]] fs::path outside() const { return dir_.path() / "outside"; }
  [[nodiscard]] const RootDir& dir() const { return *root_dir_; }
  [[nodiscard]] bool kernel() const { return GetParam() == Resolution::kernel; }

  // root and outside are siblings in here, which is what lets "../outside" reach a real place.
  // Declared before root_dir_, so the open root is closed before the folder object is destroyed.
  testing::TempDir dir_;
  std::optional<RootDir> root_dir_;
};

// A refused path is not there for the caller, as a missing entry is.
const std::string kNotThere = systemErrorText(ENOENT);

TEST_P(BeneathTest, LinksInsideWorkOnlyWithKernelResolutionAndLinksOutNever) {
  struct Case {
    const char* rel;
    bool stays_inside;  // kernel resolution follows it; the component walk refuses every link
  };
  for (const Case& c : {
           Case{"rel-file", true},
           Case{"rel-folder/file.txt", true},
           Case{"inside/sub/up-inside", true},
           Case{"abs-file", false},
           Case{"abs-folder/x", false},
           Case{"up-file", false},
           Case{"inside/up-folder/secret.txt", false},
           Case{"chain-1", false},
           Case{"magic/hostname", false},
       }) {
    auto opened = dir().open(c.rel, O_RDONLY);
    if (c.stays_inside && kernel()) {
      ASSERT_TRUE(opened.ok()) << c.rel << ": " << opened.error().message();
      EXPECT_EQ(readFd(*opened), "in") << c.rel;
      continue;
    }
    // Reached by links that lead out in both modes, and by the inner links too under the component
    // walk.
    ASSERT_FALSE(opened.ok()) << c.rel;
    // The kernel itself reports an escape as EXDEV and a forbidden link as ELOOP. Either would
    // tell the caller that something is there, so the answer has to read as ENOENT.
    EXPECT_TRUE(endsWith(opened.error().message(), kNotThere)) << opened.error().message();
    EXPECT_TRUE(opened.error().is(errNotFound)) << c.rel;
    EXPECT_FALSE(dir().stat(c.rel).ok()) << c.rel;
  }
  // Plain paths without links, and the root itself, work with both.
  for (const char* rel : {"inside/file.txt", "", ".", "inside/sub"}) {
    EXPECT_TRUE(dir().open(rel, O_RDONLY).ok()) << rel;
  }
  // Lexical climbing never leaves the root either.
  for (const char* rel : {"..", "../outside/secret.txt", "inside/../../outside", "/etc/hostname"}) {
    // Nothing beneath root answers to these paths, so a success would mean that the root had been
    // left.
    EXPECT_FALSE(dir().open(rel, O_RDONLY).ok()) << rel;
  }
}

// Errors name a path by the root's name: its path when opened by path, otherwise the name the
// opener gave it (a request's base is named from the owner's folder), so an answer built from
// an error never shows where the folder lies. A refused path reads like a missing one.
TEST_P(BeneathTest, ErrorsNamePathsByTheRootsName) {
  auto opened = RootDir::open(root().string(), GetParam());
  ASSERT_TRUE(opened.ok());
  // An empty name makes errors show the bare relative path. The folder opened from this root
  // carries the name on: "up-folder/x" in share is reported as "inside/up-folder/x".
  RootDir named = std::move(opened).value().withName("");
  auto share = named.openSub("inside");
  ASSERT_TRUE(share.ok());
  const std::string gone = ": " + kNotThere;
  struct Case {
    Status status;
    std::string expected;
  };
  // The calls run while the list is built, before the first check; since all are refused, none
  // changes the tree for the next. Some texts name the element that failed instead of the whole
  // path: making "abs-folder/new" stops at "abs-folder", and a rename gives both names, then the
  // parent that could not be opened.
  for (const Case& c : {
           Case{statusOf(dir().open("abs-folder/x", O_RDONLY)),
                "open " + (root() / "abs-folder/x").string() + gone},
           Case{statusOf(named.open("abs-folder/x", O_RDONLY)), "open abs-folder/x" + gone},
           Case{statusOf(named.stat("up-file")), "stat up-file" + gone},
           Case{statusOf(share->lstat("up-folder/secret.txt")),
                "lstat inside/up-folder/secret.txt" + gone},
           Case{named.makeFolders("abs-folder/new"), "mkdir abs-folder" + gone},
           Case{named.rename("inside/file.txt", *share, "up-folder/x", Replace::yes),
                "rename inside/file.txt inside/up-folder/x: open inside/up-folder" + gone},
           Case{statusOf(ReplacementFile::create(*share, "up-folder/x", "save")),
                "open inside/up-folder" + gone},
           Case{named.remove("chain-1/x"), "open chain-1" + gone},
           Case{statusOf(named.readFolderNames("missing")), "open missing" + gone},
           Case{statusOf(share->openSub("up-folder")), "open inside/up-folder" + gone},
       }) {
    ASSERT_FALSE(c.status.ok()) << c.expected;
    EXPECT_EQ(c.status.error().message(), c.expected);
    // Callers may test for the project's own error or for the standard one; a refused path has to
    // match both.
    EXPECT_TRUE(c.status.error().is(errNotFound)) << c.expected;
    EXPECT_TRUE(c.status.error().is(std::errc::no_such_file_or_directory)) << c.expected;
  }
  // pathOf gives the real place on disk, nameOf what a caller may see. For the unnamed root itself
  // nameOf gives ".", so a message is not left without a path.
  EXPECT_EQ(named.pathOf("inside"), (root() / "inside").string()) << "logs keep the place";
  EXPECT_EQ(share->nameOf(""), "inside");
  EXPECT_EQ(named.nameOf(""), ".");
}

TEST_P(BeneathTest, WritesNeverReachThroughALinkThatLeadsOut) {
  EXPECT_FALSE(dir().makeFolders("abs-folder/new").ok());
  EXPECT_FALSE(dir().makeFolders("inside/up-folder/new").ok());
  EXPECT_FALSE(dir().open("abs-folder/new.txt", O_WRONLY | O_CREAT, 0644).ok());
  // With O_TRUNC the open alone would empty secret.txt, even if nothing were written; the content
  // check below would show it.
  EXPECT_FALSE(dir().open("up-file", O_WRONLY | O_TRUNC).ok());
  EXPECT_FALSE(ReplacementFile::create(dir(), "abs-folder/new.txt", "save").ok());
  // Nothing is there to remove: the entry beyond the link is never reached.
  EXPECT_TRUE(dir().removeTree("inside/up-folder/secret.txt").ok());
  // The source is a plain file and may be moved; the destination's parent is what refuses.
  // inside/file.txt must therefore still be in place afterwards.
  EXPECT_FALSE(dir().rename("inside/file.txt", dir(), "abs-folder/stolen.txt", Replace::yes).ok());
  // Here the source is the link itself, which may be renamed, but the new name leads through that
  // same link to the outside.
  EXPECT_FALSE(dir().rename("abs-folder", dir(), "abs-folder/x", Replace::yes).ok());
  EXPECT_TRUE(fs::is_empty(outside() / "folder"));
  EXPECT_EQ(readFile(outside() / "secret.txt"), "secret");
  EXPECT_EQ(readFile(root() / "inside/file.txt"), "in");
}

TEST_P(BeneathTest, TheLastElementIsNeverFollowedByEntryOperations) {
  auto info = dir().lstat("abs-file");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(S_ISLNK(info->st_mode));
  EXPECT_TRUE(dir().existsNoFollow("abs-folder"));
  EXPECT_FALSE(dir().existsNoFollow("missing"));

  // A rename moves the link itself; a remove removes it.
  ASSERT_TRUE(dir().rename("abs-file", dir(), "inside/moved", Replace::yes).ok());
  EXPECT_TRUE(fs::is_symlink(root() / "inside/moved"));
  ASSERT_TRUE(dir().remove("inside/moved").ok());
  // symlink_status looks at the entry itself, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "inside/moved")));

  // A replacement replaces the link with a file of its own.
  auto file = ReplacementFile::create(dir(), "up-file", "save");
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_TRUE(file->write("mine").ok());
  ASSERT_TRUE(file->commit(Durability::synced).ok());
  EXPECT_FALSE(fs::is_symlink(root() / "up-file"));
  EXPECT_EQ(readFile(root() / "up-file"), "mine");

  // A tree removal removes links inside it and never what they point at.
  fs::create_directories(root() / "tree/deeper");
  fs::create_symlink(outside(), root() / "tree/deeper/out");
  fs::create_symlink(outside() / "secret.txt", root() / "tree/secret");
  ASSERT_TRUE(dir().removeTree("tree").ok());
  EXPECT_FALSE(fs::exists(root() / "tree"));
  // The link is the top of the removal this time: the link goes, and the folder it points at stays
  // with its content.
  ASSERT_TRUE(dir().removeTree("abs-folder").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "abs-folder")));
  EXPECT_EQ(readFile(outside() / "secret.txt"), "secret");
  EXPECT_TRUE(fs::is_directory(outside() / "folder"));
  EXPECT_TRUE(dir().removeTree("not/there").ok()) << "a missing entry counts as removed";
  EXPECT_TRUE(dir().removeTree("inside/file.txt/x").ok()) << "so does one below a file";
  EXPECT_FALSE(dir().removeTree("").ok()) << "never the root itself";

  // Without replacing, an existing destination (a link counts) stays.
  writeFile(root() / "a.txt", "a");
  auto refused = dir().rename("a.txt", dir(), "rel-file", Replace::no);
  ASSERT_FALSE(refused.ok());
  // EEXIST is about the entry rel-file itself; whether its target could be reached plays no part.
  EXPECT_TRUE(endsWith(refused.error().message(), systemErrorText(EEXIST)));
  EXPECT_TRUE(fs::is_symlink(root() / "rel-file"));
}

TEST_P(BeneathTest, EveryOperationRefusesANulByte) {
  const std::string kInvalid = systemErrorText(EINVAL);
  // Each would name something real if the system call stopped at the NUL.
  const std::string climbs = "inside\0/../../outside/secret.txt"s;
  const std::string folder = "inside\0/x"s;
  // A fatal assertion in a lambda leaves just the lambda, so the remaining operations are still
  // tried after one fails.
  auto expect_invalid = [&](const Status& status, const std::string& what) {
    ASSERT_FALSE(status.ok()) << what;
    EXPECT_TRUE(endsWith(status.error().message(), kInvalid)) << status.error().message();
  };
  expect_invalid(statusOf(dir().open(climbs, O_RDONLY)), "open");
  expect_invalid(statusOf(dir().stat("inside\0"s)), "stat");
  expect_invalid(statusOf(dir().lstat("inside\0"s)), "lstat");
  expect_invalid(dir().makeFolders(folder), "makeFolders");
  expect_invalid(dir().removeTree("inside\0"s), "removeTree");
  expect_invalid(dir().remove("inside/file.txt\0"s), "remove");
  expect_invalid(dir().rename("inside\0"s, dir(), "gone", Replace::yes), "rename from");
  expect_invalid(dir().rename("inside/file.txt", dir(), "x\0/y"s, Replace::yes), "rename to");
  EXPECT_FALSE(dir().openSub("inside\0"s).ok());
  EXPECT_FALSE(dir().openParent(folder).ok());
  EXPECT_FALSE(dir().readFolderNames("inside\0"s).ok());
  // There is no error to return here, so an invalid name counts as absent, although "inside" does
  // exist.
  EXPECT_FALSE(dir().existsNoFollow("inside\0"s));
  EXPECT_FALSE(ReplacementFile::create(dir(), "inside\0/new"s, "save").ok());
  EXPECT_FALSE(RootDir::open(root().string() + "\0/x"s, GetParam()).ok());
  EXPECT_TRUE(fs::exists(root() / "inside/file.txt"));
  // inside/x would appear if the NUL were dropped from the folder name, x if the rename's
  // destination were cut at it.
  EXPECT_FALSE(fs::exists(root() / "inside/x"));
  EXPECT_FALSE(fs::exists(root() / "x"));
}

TEST_P(BeneathTest, FoldersAreMadeWithTheirParentsAndASubRootIsABoundary) {
  ASSERT_TRUE(dir().makeFolders("inside/a/b/c").ok());
  EXPECT_TRUE(fs::is_directory(root() / "inside/a/b/c"));
  // Looks at a parent made on the way, not at the last folder: it too must get rwxr-xr-x (0755).
  EXPECT_EQ(fs::status(root() / "inside/a").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_TRUE(dir().makeFolders("inside/a/b/c").ok()) << "an existing folder is fine";
  // A file in the middle of the path is reported as ENOTDIR, not as a missing entry: the caller
  // may see this file, so the true reason gives nothing away.
  auto in_file = dir().makeFolders("inside/file.txt/x");
  ASSERT_FALSE(in_file.ok());
  EXPECT_TRUE(endsWith(in_file.error().message(), systemErrorText(ENOTDIR)));
  // An existing last element is accepted when it is a folder, not when it is a file.
  EXPECT_FALSE(dir().makeFolders("inside/file.txt").ok());

  auto sub = dir().openSub("inside");
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  EXPECT_EQ(sub->path(), (root() / "inside").string());
  EXPECT_TRUE(sub->open("file.txt", O_RDONLY).ok());
  // The link climbs from inside/sub to inside, which is the sub-root's own folder: fine; a
  // climb above the sub-root is refused although it would stay beneath the first root.
  EXPECT_EQ(sub->open("sub/up-inside", O_RDONLY).ok(), kernel());
  // This link goes up to root/rel-file, which points back to inside/file.txt. The end would lie
  // within the sub-root, yet the way there climbs above it, and that alone is enough to refuse.
  fs::create_symlink("../rel-file", root() / "inside/to-parent");
  EXPECT_FALSE(sub->open("to-parent", O_RDONLY).ok());
  EXPECT_FALSE(sub->open("../rel-file", O_RDONLY).ok());

  auto names = dir().readFolderNames("inside");
  ASSERT_TRUE(names.ok());
  // Names come in sorted order without "." and "..". Links are listed like other entries, even
  // those that cannot be opened.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "file.txt", "sub", "to-parent", "up-folder"}));

  // "not" does not exist, so the search falls back to the deepest folder that does, inside/sub.
  auto nearest = dir().openNearestFolder("inside/sub/not/yet");
  ASSERT_TRUE(nearest.ok());
  struct stat opened {};
  struct stat expected {};
  // A descriptor has no path to compare, so the inode numbers tell whether both are the same
  // folder.
  ASSERT_EQ(::fstat(nearest->get(), &opened), 0);
  ASSERT_EQ(::stat((root() / "inside/sub").c_str(), &expected), 0);
  EXPECT_EQ(opened.st_ino, expected.st_ino);
}

TEST_P(BeneathTest, ReplacementsLeaveNothingBehindUntilCommitted) {
  {
    // Dropped without a commit at the end of the block: the old content must still be there, and
    // the temporary file beside it must be gone.
    auto abandoned = ReplacementFile::create(dir(), "inside/file.txt", "upload");
    ASSERT_TRUE(abandoned.ok());
    ASSERT_TRUE(abandoned->write("partial").ok());
    std::string temp = fs::path(abandoned->tempPath()).filename().string();
    EXPECT_TRUE(isReplacementTempName(temp)) << temp;
    EXPECT_TRUE(fs::exists(root() / "inside" / temp));
  }
  EXPECT_EQ(readFile(root() / "inside/file.txt"), "in");
  for (const auto& entry : fs::directory_iterator(root() / "inside")) {
    EXPECT_FALSE(isReplacementTempName(entry.path().filename().string())) << entry.path();
  }
  auto file = ReplacementFile::create(dir(), "inside/new.txt", "save");
  ASSERT_TRUE(file.ok());
  // The temporary file goes along with the move, so writing and committing through the new object
  // must work as before.
  ReplacementFile moved = std::move(*file);
  ASSERT_TRUE(moved.write("new").ok());
  ASSERT_TRUE(moved.commit(Durability::cached).ok());
  EXPECT_EQ(readFile(root() / "inside/new.txt"), "new");
  // The result must be readable by others (0644); the owner-only mode common for temporary files
  // must not stay on it.
  EXPECT_EQ(fs::status(root() / "inside/new.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_P(BeneathTest, DeepTreesAreRemovedWithFewDescriptors) {
  fs::path deep = root() / "deep";
  std::string rel = "deep";
  // Each of the 100 levels gets a file, an empty folder and a link to outside, then "d" leads one
  // deeper. writeFile comes first because it creates the level's folder, which the link needs.
  for (int level = 0; level < 100; ++level) {
    writeFile(deep / ("file" + std::to_string(level)), "x");
    fs::create_directories(deep / "side");
    fs::create_symlink(outside(), deep / "out");
    deep /= "d";
  }
  writeFile(deep / "last", "x");
  ASSERT_TRUE(dir().removeTree(rel).ok());
  EXPECT_FALSE(fs::exists(root() / rel));
  // One followed link out of the hundred would be enough to delete this file.
  EXPECT_EQ(readFile(outside() / "secret.txt"), "secret");
}

INSTANTIATE_TEST_SUITE_P(Resolutions, BeneathTest,
                         ::testing::Values(Resolution::kernel, Resolution::componentWalk),
                         [](const auto& param_info) {
                           // The text becomes the end of the test's name, where gtest takes
                           // letters, digits and underscores.
                           return param_info.param == Resolution::kernel ? "Kernel"
                                                                         : "ComponentWalk";
                         });

TEST(BeneathSystemTest, KernelResolutionIsUsedWhereTheSystemHasIt) {
  // The test machines run kernels with openat2 (5.6 and later).
  EXPECT_EQ(defaultResolution(), Resolution::kernel);
}

TEST(BeneathSystemTest, MountPointsInsideAreCrossedAndLeftAloneByRemoval) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  testing::TempDir dir;
  fs::path mount = dir.path() / "tree" / "mnt";
  fs::create_directories(mount);
  ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m"), 0) << systemErrorText(errno);
  writeFile(mount / "kept.txt", "kept");
  writeFile(dir.path() / "tree" / "gone.txt", "gone");
  // The second pass works on what the first one left: the mount keeps tree and mnt in place, and
  // new/deeper already exists, which makeFolders accepts.
  for (Resolution resolution : {Resolution::kernel, Resolution::componentWalk}) {
    auto root = RootDir::open(dir.path().string(), resolution);
    ASSERT_TRUE(root.ok());
    auto opened = root->open("tree/mnt/kept.txt", O_RDONLY);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(readFd(*opened), "kept");
    EXPECT_TRUE(root->makeFolders("tree/mnt/new/deeper").ok());
    auto refused = root->removeTree("tree");
    ASSERT_FALSE(refused.ok());
    // EBUSY is what the system answers when asked to remove a folder that is a mount point.
    EXPECT_TRUE(endsWith(refused.error().message(), systemErrorText(EBUSY)));
    auto named = RootDir::open(dir.path().string(), resolution);
    ASSERT_TRUE(named.ok());
    auto refused_named = std::move(named).value().withName("").removeTree("tree");
    ASSERT_FALSE(refused_named.ok());
    EXPECT_EQ(refused_named.error().message(), "remove tree/mnt: " + systemErrorText(EBUSY))
        << "a request's root names the kept mount as the request does";
    std::vector<std::string> preserved;
    // With a list to fill, a kept mount is no longer an error: the rest of the tree goes, and the
    // mount's full path on disk is added to the list.
    ASSERT_TRUE(root->removeTree("tree", preserved).ok());
    EXPECT_EQ(preserved, std::vector<std::string>{mount.string()});
    EXPECT_EQ(readFile(mount / "kept.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(mount / "new/deeper"));
    EXPECT_FALSE(fs::exists(dir.path() / "tree" / "gone.txt"));
  }
  // A lazy unmount works even while something below is still open. It has to happen before dir is
  // destroyed, so that mnt is a plain folder again by then.
  ASSERT_EQ(::umount2(mount.c_str(), MNT_DETACH), 0);
}

// The form is ".zandel-", a kind in lowercase letters, a colon and exactly six letters or digits;
// five, seven or a dash among them do not match. A looser rule would take a user's own file for a
// leftover.
TEST(ReplacementTempNameTest, OnlyTheNamesReplacementsWrite) {
  struct Case {
    const char* name;
    bool temporary;
  };
  for (const Case& c : {
           Case{".zandel-save:Ab3xY9", true},
           Case{".zandel-upload:000000", true},
           Case{".zandel-save-Ab3xY9", false},
           Case{".zandel-save:Ab3xY", false},
           Case{".zandel-save:Ab3xY99", false},
           Case{".zandel-:Ab3xY9", false},
           Case{".zandel-Save:Ab3xY9", false},
           Case{".zandel-save:Ab3-Y9", false},
           Case{"zandel-save:Ab3xY9", false},
           Case{"notes.txt", false},
       }) {
    EXPECT_EQ(isReplacementTempName(c.name), c.temporary) << c.name;
  }
}

}  // namespace
}  // namespace zandel
