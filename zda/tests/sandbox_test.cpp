// The confinement of the shared folder: the lexical rules on paths from the server, and the
// resolution on disk with links that stay inside or lead out, including a link swapped in
// while requests run.
#include "sandbox.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

namespace zda {
namespace {

namespace fs = std::filesystem;

// Each test builds its own pair of siblings on disk: root, which the sandbox opens, and outside,
// whose secret.txt holds the text "outside", so content alone shows whether a read escaped. As
// they are siblings, a link directly in root can reach the other as "../outside". Copying is
// deleted because each copy's destructor would remove the same directory.
class TempTree {
 public:
  TempTree() {
    // A random suffix keeps test processes that run at the same time from working in, and
    // deleting, each other's tree.
    std::random_device random;
    base_ = fs::temp_directory_path() / ("zda-sandbox-" + std::to_string(random()));
    fs::create_directories(base_ / "root");
    fs::create_directories(base_ / "outside");
    write(base_ / "outside" / "secret.txt", "outside");
  }
  ~TempTree() {
    // With an error code the cleanup cannot throw out of the destructor. remove_all deletes
    // symlinks themselves without following them, which matters here: one test leaves a link to
    // "/" in the tree.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  [[nodiscard]] fs::path root() const { return base_ / "root"; }
  [[nodiscard]] fs::path outside() const { return base_ / "outside"; }
  // The parent directory must exist already, as opening the stream creates only the file. Existing
  // content is replaced.
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  fs::path base_;
};

// Folds success and failure into one string so that a test can compare it directly: the content,
// or "error: " plus the message if the file cannot be opened. Test files must therefore not begin
// with that prefix.
std::string readAll(Sandbox& sandbox, const SandboxPath& path) {
  auto file = sandbox.openRead(path, 0);
  if (!file.ok()) {
    return "error: " + file.error().message();
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    // Zero bytes mark the end of the file. A failed read ends the loop too and yields what was
    // gathered so far.
    auto n = (*file)->read(buffer, sizeof buffer);
    if (!n.ok() || *n == 0) {
      return out;
    }
    out.append(buffer, *n);
  }
}

TEST(SandboxPath, SplitsPathsOfTheLinkIntoNames) {
  struct Case {
    const char* path;
    SandboxPath names;
  };
  // Empty parts and "." vanish, and a backslash separates like a slash. An empty list of names
  // stands for the shared folder itself, which is how the later tests address it with {}.
  const Case cases[] = {
      {"", {}},
      {"/", {}},
      {".", {}},
      {"a", {"a"}},
      {"/a/b", {"a", "b"}},
      {"a//b/./c/", {"a", "b", "c"}},
      {"a\\b", {"a", "b"}},
      {"%2e%2e", {"%2e%2e"}},  // no decoding: a plain, strange name
      {"...", {"..."}},
      {"a/..b", {"a", "..b"}},
      {"ab:c/x:y", {"ab:c", "x:y"}},  // not a drive: a plain name on Linux
  };
  for (const auto& c : cases) {
    auto names = splitSandboxPath(c.path);
    // Must be an ASSERT: the names may be read on the next line only if the split succeeded.
    ASSERT_TRUE(names.ok()) << c.path << ": " << names.error().message();
    EXPECT_EQ(*names, c.names) << c.path;
  }
}

TEST(SandboxPath, RefusesEscapesWithAReason) {
  struct Case {
    // A std::string, unlike in the table above, because one case holds a NUL: built with length 3
    // it keeps all of "a\0b", where a const char* would end after "a".
    std::string path;
    const char* reason;
  };
  // "a/.." would lead only back to the shared folder, yet it is expected to be refused as well.
  // The reason is matched as a part of the error message, so rewording those messages can break
  // this test.
  const Case cases[] = {
      {"..", "leaves"},
      {"../x", "leaves"},
      {"a/../../x", "leaves"},
      {"a/..", "leaves"},
      {"a\\..\\..\\x", "leaves"},
      {"C:\\x", "drive"},
      {"c:", "drive"},
      {"/C:/x", "drive"},
      {"\\\\host\\share", "network"},
      {"//host/share", "network"},
      {std::string("a\0b", 3), "NUL"},
  };
  for (const auto& c : cases) {
    auto names = splitSandboxPath(c.path);
    ASSERT_FALSE(names.ok()) << c.path;
    EXPECT_NE(names.error().message().find(c.reason), std::string::npos)
        << c.path << ": " << names.error().message();
  }
}

TEST(Sandbox, LinksThatLeadOutAreRefusedAndLinksInsideAreFollowed) {
  TempTree tree;
  fs::create_directories(tree.root() / "in");
  TempTree::write(tree.root() / "in" / "file.txt", "inside");
  fs::create_symlink("/", tree.root() / "to-root");
  fs::create_symlink(tree.outside(), tree.root() / "to-outside");
  // chain2 leads to chain1, then to-outside, then out: the first two hops stay inside, so looking
  // only at a link's immediate target would not reveal the escape.
  fs::create_symlink("to-outside", tree.root() / "chain1");
  fs::create_symlink("chain1", tree.root() / "chain2");
  fs::create_symlink("../outside/secret.txt", tree.root() / "relative-out");
  fs::create_symlink("in/file.txt", tree.root() / "inside-link");
  fs::create_symlink("../in", tree.root() / "in" / "self");  // leads up, but stays inside
  auto opened = Sandbox::open(tree.root().string());
  ASSERT_TRUE(opened.ok());
  Sandbox& sandbox = **opened;

  const SandboxPath refused[] = {
      {"to-root", "etc", "passwd"}, {"to-root"}, {"to-outside", "secret.txt"},
      {"chain2", "secret.txt"},     {"chain2"},  {"relative-out"},
  };
  // stat is the telling check for every path here: had the link been followed, it would succeed on
  // a file and a folder alike, while reading a folder or listing a file fails anyway.
  for (const auto& path : refused) {
    EXPECT_FALSE(sandbox.stat(path).ok()) << joinSandboxPath(path);
    EXPECT_EQ(readAll(sandbox, path).rfind("error: ", 0), 0u) << joinSandboxPath(path);
    EXPECT_FALSE(sandbox.list(path).ok()) << joinSandboxPath(path);
  }
  EXPECT_FALSE(sandbox.writeAt({"to-outside", "new.txt"}, 0, "x").ok());
  EXPECT_FALSE(sandbox.writeAt({"relative-out"}, 0, "x").ok());
  EXPECT_FALSE(sandbox.makeDirs({"chain2", "made"}).ok());
  EXPECT_FALSE(sandbox.copy({"relative-out"}, {"stolen.txt"}).ok());
  EXPECT_FALSE(sandbox.rename({"in"}, {"to-outside", "in"}).ok());
  // Together these show that the refused changes left nothing behind: exactly one entry, and it is
  // the original file. The name alone would not do, as the iteration order is unspecified.
  EXPECT_EQ(fs::directory_iterator(tree.outside())->path().filename(), "secret.txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.outside()), fs::directory_iterator()), 1);

  EXPECT_EQ(readAll(sandbox, {"inside-link"}), "inside");
  // Resolves in, then self, whose "../in" is taken relative to in and so leads back to root/in,
  // then file.txt.
  EXPECT_EQ(readAll(sandbox, {"in", "self", "file.txt"}), "inside");

  // Removing a link removes the link, never what it points to.
  ASSERT_TRUE(sandbox.remove({"to-outside"}).ok());
  EXPECT_TRUE(fs::exists(tree.outside() / "secret.txt"));
  // The empty path is the shared folder itself, which must not be removable.
  EXPECT_FALSE(sandbox.remove({}).ok());
}

TEST(Sandbox, ListingShowsLinksInsideAsTheirTargetsAndLeavesOutTheRest) {
  TempTree tree;
  fs::create_directories(tree.root() / "dir");
  TempTree::write(tree.root() / "file.txt", "12345");
  fs::create_symlink("file.txt", tree.root() / "good-link");
  fs::create_symlink("dir", tree.root() / "dir-link");
  fs::create_symlink(tree.outside(), tree.root() / "bad-link");
  fs::create_symlink("missing", tree.root() / "dangling");
  auto sandbox = Sandbox::open(tree.root().string());
  ASSERT_TRUE(sandbox.ok());
  auto entries = (*sandbox)->list({});
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<std::tuple<std::string, bool, int64_t>> seen;
  for (const auto& entry : *entries) {
    seen.emplace_back(entry.name, entry.stat.is_dir, entry.stat.size);
  }
  // The comparison includes the order, so the listing must come sorted by name. good-link shows 5,
  // the size of its target "12345"; the link's own size would be 8, the length of "file.txt".
  // Folders report size 0. bad-link and dangling must be missing.
  const std::vector<std::tuple<std::string, bool, int64_t>> expected = {
      {"dir", true, 0}, {"dir-link", true, 0}, {"file.txt", false, 5}, {"good-link", false, 5}};
  EXPECT_EQ(seen, expected);
}

TEST(Sandbox, TreeCopiesSkipLinksAndNeverEnterTheirOwnCopy) {
  TempTree tree;
  fs::create_directories(tree.root() / "src" / "sub");
  TempTree::write(tree.root() / "src" / "sub" / "a.txt", "a");
  fs::create_symlink(tree.outside() / "secret.txt", tree.root() / "src" / "leak");
  fs::create_symlink("src", tree.root() / "alias");
  auto sandbox = Sandbox::open(tree.root().string());
  ASSERT_TRUE(sandbox.ok());
  ASSERT_TRUE((*sandbox)->copy({"src"}, {"copy"}).ok());
  EXPECT_TRUE(fs::exists(tree.root() / "copy" / "sub" / "a.txt"));
  // symlink_status looks at the entry itself, so a copied link would be noticed even if its target
  // did not exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.root() / "copy" / "leak")));
  // Into itself through a link: the lexical check cannot see it, the copy must still end.
  ASSERT_TRUE((*sandbox)->copy({"src"}, {"alias", "inner"}).ok());
  EXPECT_TRUE(fs::exists(tree.root() / "src" / "inner" / "sub" / "a.txt"));
  // alias is src, so the target is src/inner, a new folder within the source being walked. A copy
  // that entered it would create src/inner/inner and go on without end.
  EXPECT_FALSE(fs::exists(tree.root() / "src" / "inner" / "inner"));
  EXPECT_FALSE((*sandbox)->copy({"src"}, {"copy"}).ok());  // an existing target
}

TEST(Sandbox, WritesAtOffsetsAndRenamesWithoutReplacing) {
  TempTree tree;
  auto sandbox = Sandbox::open(tree.root().string());
  ASSERT_TRUE(sandbox.ok());
  Sandbox& box = **sandbox;
  ASSERT_TRUE(box.makeDirs({"a", "b", "c"}).ok());
  ASSERT_TRUE(box.writeAt({"a", "f"}, 0, "hello").ok());
  // Offset 5 is the length of "hello", so this chunk continues the file where the first one ended.
  ASSERT_TRUE(box.writeAt({"a", "f"}, 5, " world").ok());
  EXPECT_EQ(readAll(box, {"a", "f"}), "hello world");
  ASSERT_TRUE(box.writeAt({"a", "f"}, 0, "new").ok());  // the first chunk starts the file anew
  // Had offset 0 not emptied the file, the old tail would remain: "newlo world".
  EXPECT_EQ(readAll(box, {"a", "f"}), "new");
  // An empty first chunk must still create the file; it also serves as the existing target for the
  // rename below.
  ASSERT_TRUE(box.writeAt({"a", "g"}, 0, "").ok());
  EXPECT_EQ(box.stat({"a", "g"})->size, 0);
  // A plain POSIX rename would silently replace the target. The checks that follow show g still
  // empty and f still there to be moved with its content.
  auto clash = box.rename({"a", "f"}, {"a", "g"});
  ASSERT_FALSE(clash.ok());
  EXPECT_NE(clash.error().message().find("already exists"), std::string::npos);
  EXPECT_EQ(readAll(box, {"a", "g"}), "");
  ASSERT_TRUE(box.rename({"a", "f"}, {"a", "b", "moved"}).ok());
  EXPECT_EQ(readAll(box, {"a", "b", "moved"}), "new");
  EXPECT_FALSE(box.makeDirs({"a", "g", "x"}).ok());  // a file on the way
  // Removal is recursive: a still holds b with the moved file, c and g.
  ASSERT_TRUE(box.remove({"a"}).ok());
  EXPECT_FALSE(fs::exists(tree.root() / "a"));
}

// Opening a FIFO for reading or writing blocks until the other end appears; one in the shared
// folder must be refused at once instead of hanging the thread that serves streams.
TEST(Sandbox, FifosAreRefusedWithoutBlocking) {
  TempTree tree;
  ASSERT_EQ(::mkfifo((tree.root() / "pipe").c_str(), 0644), 0);
  auto sandbox = Sandbox::open(tree.root().string());
  ASSERT_TRUE(sandbox.ok());
  // Matching the message shows that the refusal is about the file type and not some other failure,
  // such as a missing path.
  EXPECT_NE(readAll(**sandbox, {"pipe"}).find("not a regular file"), std::string::npos);
  EXPECT_FALSE((*sandbox)->writeAt({"pipe"}, 0, "x").ok());
  // Offset 0 starts a file anew and a later offset continues one, so both kinds of write are
  // tried.
  EXPECT_FALSE((*sandbox)->writeAt({"pipe"}, 5, "x").ok());
  EXPECT_FALSE((*sandbox)->copy({"pipe"}, {"copy"}).ok());
  EXPECT_FALSE(fs::exists(tree.root() / "copy"));
}

// A folder on the way is swapped for a link to the outside again and again while reads run:
// whatever the timing, no read may return the outside file.
TEST(Sandbox, ALinkSwappedInDuringUseNeverLeadsOut) {
  TempTree tree;
  fs::create_directories(tree.root() / "real");
  // Same name as the outside file but different content: the path dir/secret.txt exists behind
  // either link, and the text tells which one was followed.
  TempTree::write(tree.root() / "real" / "secret.txt", "inside");
  auto sandbox = Sandbox::open(tree.root().string());
  ASSERT_TRUE(sandbox.ok());
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path dir = tree.root() / "dir";
    const fs::path link_tmp = tree.root() / "dir-link";
    const fs::path real_tmp = tree.root() / "dir-real";
    fs::create_symlink("real", real_tmp);
    fs::create_symlink(tree.outside(), link_tmp);
    fs::create_symlink("real", dir);
    // Errors in the loop are expected and dropped: in the first round both temporary links already
    // exist, so creating them fails and the renames use the ones made above. An exception leaving
    // the thread would end the process.
    std::error_code ec;
    while (!stop.load()) {
      // rename() replaces atomically: "dir" is always one of the two links.
      fs::create_symlink(tree.outside(), link_tmp, ec);
      fs::rename(link_tmp, dir, ec);
      fs::create_symlink("real", real_tmp, ec);
      fs::rename(real_tmp, dir, ec);
    }
  });
  // Counts only reads that returned the inside file. Errors are acceptable, since the read may
  // meet the outside link or run before dir exists, but a sandbox that refused everything must not
  // pass.
  int inside = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = readAll(**sandbox, {"dir", "secret.txt"});
    ASSERT_NE(text, "outside") << "read " << i << " escaped";
    inside += text == "inside" ? 1 : 0;
  }
  // The flag must be set before the join, or the loop never ends; and the thread must be finished
  // before the tree is deleted, as it keeps creating links there.
  stop = true;
  swapper.join();
  EXPECT_GT(inside, 0);  // the race was real: some reads went through the inside link
}

// Kernels before 5.6 have no openat2. The walk that stands in for it is run in a child process
// whose openat2 calls fail with ENOSYS (a seccomp filter), as they would there: every link is
// refused, inside or not, and the ordinary operations still work.
TEST(Sandbox, WithoutOpenat2EveryLinkIsRefusedAndTheRestWorks) {
  TempTree tree;
  fs::create_directories(tree.root() / "in");
  TempTree::write(tree.root() / "in" / "file.txt", "inside");
  fs::create_symlink(tree.outside(), tree.root() / "to-outside");
  fs::create_symlink("in", tree.root() / "to-in");
  fs::create_symlink("in/file.txt", tree.root() / "file-link");
  // A seccomp filter cannot be taken off again, so it goes into a child and the other tests keep
  // openat2. Both processes share the tree on disk, which lets the parent inspect the result.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Loads the system call number and compares it: on a match the next statement returns ENOSYS,
    // otherwise one statement is skipped and the call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // An unprivileged process may install a filter only after giving up new privileges, so this
    // order matters.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(100);
    }
    // Becomes the exit status. At most 22 checks can fail, so the count cannot be mistaken for 100
    // or 101, which report a failed setup. The child leaves through _exit so that no destructor
    // deletes the tree the parent still needs.
    int failures = 0;
    // Used in place of the gtest macros, whose results would stay in the child's memory; an ASSERT
    // would also return into the test runner there.
    auto check = [&](bool ok, const char* what) {
      if (!ok) {
        std::cerr << "failed: " << what << "\n";
        ++failures;
      }
    };
    auto sandbox = Sandbox::open(tree.root().string());
    if (!sandbox.ok()) {
      ::_exit(101);
    }
    Sandbox& box = **sandbox;
    check(readAll(box, {"in", "file.txt"}) == "inside", "read a plain file");
    // The root also holds three links, and even to-in, whose target is inside, is left out.
    check(box.list({}).ok() && box.list({})->size() == 1, "list shows only the folder");
    check(box.makeDirs({"in", "a", "b"}).ok(), "mkdir");
    check(box.writeAt({"in", "a", "b", "f"}, 0, "x").ok(), "write");
    // The next three steps build on each other: in/a is copied to in/c, that is moved to d, and d
    // is removed.
    check(box.copy({"in", "a"}, {"in", "c"}).ok(), "copy");
    check(box.rename({"in", "c"}, {"d"}).ok(), "rename");
    check(box.remove({"d"}).ok(), "remove");
    check(box.stat({"in"}).ok() && box.stat({"in"})->is_dir, "stat of a folder");
    // to-in and file-link stay inside and would be followed where openat2 works; here they must
    // fail just like the links that lead out.
    for (const SandboxPath& path :
         {SandboxPath{"to-outside", "secret.txt"}, SandboxPath{"to-in"},
          SandboxPath{"to-in", "file.txt"}, SandboxPath{"file-link"}, SandboxPath{"to-outside"}}) {
      check(!box.stat(path).ok(), "stat through a link refused");
      check(readAll(box, path).rfind("error: ", 0) == 0, "read through a link refused");
    }
    check(!box.writeAt({"to-outside", "new.txt"}, 0, "x").ok(), "write through a link refused");
    check(!box.writeAt({"file-link"}, 0, "x").ok(), "write to a link refused");
    check(!box.makeDirs({"to-outside", "x"}).ok(), "mkdir through a link refused");
    // Comes last because the checks before it need the link in place.
    check(box.remove({"to-outside"}).ok(), "a link itself can be removed");
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so this has to hold first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed in the child (see its output above)";
  EXPECT_EQ(fs::directory_iterator(tree.outside())->path().filename(), "secret.txt");
  EXPECT_FALSE(fs::exists(tree.outside() / "new.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.root() / "to-outside")));
  // Runs in the parent, without the filter. A write that had passed through file-link would have
  // left "x" here.
  EXPECT_EQ(readAll(*Sandbox::open(tree.root().string()).value(), {"in", "file.txt"}), "inside");
}

}  // namespace
}  // namespace zda
