// The descriptor-based tree walk: order, links reported and never followed, deep trees with a
// small descriptor budget, and what a visitor's errors do.
#include "platform/tree_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zandel {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

Fd openFolder(const fs::path& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// Records "+rel" for a visit (with "/" for folders, "@" for links) and "-rel" for a leave.
class Recorder final : public TreeVisitor {
 public:
  Result<Descend> visit(int /*folder_fd*/, const std::string& /*name*/, const std::string& rel,
                        const struct stat& info) override {
    std::string mark = S_ISDIR(info.st_mode) ? "/" : S_ISLNK(info.st_mode) ? "@" : "";
    events.push_back("+" + rel + mark);
    if (rel == stop_at) {
      return Error("stopped");
    }
    return rel == skip ? Descend::no : Descend::yes;
  }
  Status leave(int /*folder_fd*/, const std::string& /*name*/, const std::string& rel) override {
    events.push_back("-" + rel);
    return okStatus();
  }
  std::vector<std::string> events;
  std::string skip;
  std::string stop_at;
};

TEST(TreeWalkTest, VisitsInNameOrderFoldersBeforeTheirContentAndNeverFollowsLinks) {
  testing::TempDir dir;
  fs::path top = dir.path() / "top";
  writeFile(top / "b.txt");
  writeFile(top / "a/x.txt");
  writeFile(top / "a/inner/y.txt");
  writeFile(top / "c/z.txt");
  writeFile(dir.path() / "outside/secret.txt");
  fs::create_directory_symlink(dir.path() / "outside", top / "a/link");
  Recorder recorder;
  recorder.skip = "c";
  ASSERT_TRUE(walkTree(openFolder(top), recorder).ok());
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"+a/", "+a/inner/", "+a/inner/y.txt", "-a/inner", "+a/link@",
                                      "+a/x.txt", "-a", "+b.txt", "+c/"}));

  Recorder stopping;
  stopping.stop_at = "a/inner/y.txt";
  auto stopped = walkTree(openFolder(top), stopping);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "stopped");
  EXPECT_EQ(stopping.events.back(), "+a/inner/y.txt");
}

TEST(TreeWalkTest, DeepTreesNeedFewDescriptors) {
  testing::TempDir dir;
  fs::path level = dir.path() / "top";
  std::vector<std::string> expected;
  std::string rel;
  constexpr int kDepth = 120;
  for (int i = 0; i < kDepth; ++i) {
    // A file after the subfolder in name order: the walk comes back to each level after the
    // levels below, when its descriptor may have been closed.
    writeFile(level / "z");
    fs::create_directories(level / "d");
    rel += (rel.empty() ? "" : "/") + std::string("d");
    expected.push_back("+" + rel + "/");
    level /= "d";
  }
  for (int i = kDepth; i > 0; --i) {
    std::string at = rel;
    expected.push_back("-" + at);
    expected.push_back("+" + (at.size() > 1 ? at.substr(0, at.size() - 1) : "") + "z");
    rel = at.size() > 1 ? at.substr(0, at.size() - 2) : "";
  }
  const size_t before = openDescriptors();
  Recorder recorder;
  ASSERT_TRUE(walkTree(openFolder(dir.path() / "top"), recorder).ok());
  EXPECT_EQ(recorder.events, expected);
  EXPECT_EQ(openDescriptors(), before) << "every descriptor of the walk is closed";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = before + 40;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    Recorder limited;
    bool same =
        walkTree(openFolder(dir.path() / "top"), limited).ok() && limited.events == expected;
    ::_exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A walk that wants a few files by name: the others are neither examined nor visited, while
// folders and links (whose type is not "regular file") are visited as before.
TEST(TreeWalkTest, FilesAVisitorDoesNotWantAreNotVisited) {
  class Picky final : public TreeVisitor {
   public:
    Result<Descend> visit(int /*folder_fd*/, const std::string& /*name*/, const std::string& rel,
                          const struct stat& info) override {
      events.push_back(rel + (S_ISDIR(info.st_mode) ? "/" : S_ISLNK(info.st_mode) ? "@" : ""));
      return Descend::yes;
    }
    bool wantsFile(const std::string& name) override {
      asked.push_back(name);
      return name.ends_with(".keep");
    }
    std::vector<std::string> events;
    std::vector<std::string> asked;
  };
  testing::TempDir dir;
  fs::path top = dir.path() / "top";
  writeFile(top / "a.keep");
  writeFile(top / "b.skip");
  writeFile(top / "sub/c.keep");
  writeFile(top / "sub/d.skip");
  fs::create_symlink("b.skip", top / "link.skip");
  fs::create_directory(top / "folder.skip");
  Picky picky;
  ASSERT_TRUE(walkTree(openFolder(top), picky).ok());
  EXPECT_EQ(picky.events, (std::vector<std::string>{"a.keep", "folder.skip/", "link.skip@", "sub/",
                                                    "sub/c.keep"}));
  EXPECT_EQ(picky.asked, (std::vector<std::string>{"a.keep", "b.skip", "c.keep", "d.skip"}));
}

}  // namespace
}  // namespace zandel
