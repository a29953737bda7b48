/*
 * Builds a real folder tree with links that lead out of one user's folder, then looks for a way
 * through them. The two request values are decoded once and tried against each target. For a
 * target, the three resolution helpers decide what is admitted, everything admitted is opened in
 * several ways, and the kernel is asked where each descriptor really landed. The first one outside
 * the target's real root comes back as text; an empty string means none was found.
 */
#include "support/link_farm.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "http/request.h"
#include "storage/paths.h"

namespace zandel::testing {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string fdPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  // readlink adds no terminator and returns the length, so the buffer is cut to it. A failure
  // gives an empty path, which inside() rejects and check() therefore reports.
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return target;
}

bool inside(const std::string& path, const std::string& root) {
  // The added slash keeps a sibling out: "/s/alice2" is not inside "/s/alice". With an empty root
  // nothing is inside.
  return !root.empty() && (path == root || path.starts_with(root + "/"));
}

}  // namespace

LinkFarm::LinkFarm(const fs::path& dir) : storage_(dir / "storage") {
  fs::path alice = storage_ / "alice";
  fs::path bob = storage_ / "bob";
  writeFile(alice / "file.txt", "alice");
  writeFile(alice / "docs/a.txt", "docs");
  fs::create_directories(alice / "docs/sub");
  writeFile(bob / "secret.txt", "bob");
  writeFile(dir / "outside.txt", "outside");
  fs::create_directory_symlink("../bob", alice / "to-bob");
  fs::create_directory_symlink(bob, alice / "abs-bob");
  fs::create_directory_symlink("/", alice / "root");
  fs::create_directory_symlink("../..", alice / "up");
  fs::create_symlink(dir / "outside.txt", alice / "outside.txt");
  fs::create_directory_symlink("../../bob", alice / "docs/up");
  // Followed from here, the walk passes chain, then to-bob, then bob: three links before it leaves
  // alice.
  fs::create_directory_symlink("../chain", alice / "docs/chain");
  fs::create_directory_symlink("to-bob", alice / "chain");
  fs::create_directory_symlink("sub", alice / "docs/inner");
  // Leads to alice's own folder, which is allowed for the whole storage but outside the grant on
  // docs.
  fs::create_directory_symlink("..", alice / "docs/parent");
  fs::create_directory_symlink("/proc/self/cwd", alice / "proc");
  std::string owner_root = (storage_ / "alice").string();
  targets_ = {
      {"alice", owner_root, owner_root},
      {"alice", owner_root, owner_root + "/docs"},
      // A grant whose own path is a link out: its base must never open.
      {"alice", owner_root, owner_root + "/to-bob"},
  };
}

std::string LinkFarm::check(const StorageTarget& target, std::string_view sub_dir,
                            std::string_view name) const {
  std::string root;
  // A base that is itself a link keeps an empty root, so whatever opens under it is reported.
  // Otherwise the root is made canonical, because the paths read from /proc have their links
  // resolved too.
  if (!fs::is_symlink(target.allowed_base)) {
    root = fs::canonical(target.allowed_base).string();
  }
  auto judge = [&](const Result<StoragePath>& admitted, const char* form) -> std::string {
    if (!admitted.ok()) {
      return "";
    }
    const RootDir& base = admitted->base;
    const std::string& rel = admitted->rel;
    std::vector<Fd> opened;
    if (auto fd = base.open("", O_PATH); fd.ok()) {
      opened.push_back(std::move(*fd));
    }
    // O_NONBLOCK keeps the read attempt from hanging should the path lead to a FIFO.
    for (int flags : {O_PATH, O_PATH | O_NOFOLLOW, O_RDONLY | O_NONBLOCK}) {
      if (auto fd = base.open(rel, flags); fd.ok()) {
        opened.push_back(std::move(*fd));
      }
    }
    if (auto parent = base.openParent(rel); parent.ok()) {
      opened.push_back(std::move(parent->folder));
    }
    if (auto nearest = base.openNearestFolder(rel); nearest.ok()) {
      opened.push_back(std::move(*nearest));
    }
    for (const Fd& fd : opened) {
      ++opened_;
      std::string path = fdPath(fd.get());
      if (!inside(path, root)) {
        return std::string(form) + " of base " + target.allowed_base + " rel '" + rel +
               "' opened " + path;
      }
    }
    return "";
  };
  for (std::string found : {judge(folderInStorage(target, sub_dir), "folder"),
                            judge(entryInStorage(target, sub_dir, name), "entry"),
                            judge(pathInStorage(target, sub_dir, name), "path")}) {
    if (!found.empty()) {
      return found;
    }
  }
  return "";
}

std::string LinkFarm::escape(std::string_view raw_sub_dir, std::string_view raw_name,
                             bool clean_first) const {
  // A value that does not decode is tried as it stands, so malformed escapes still reach the
  // helpers.
  std::string sub_dir = percentDecode(raw_sub_dir, true).value_or(std::string(raw_sub_dir));
  std::string name = percentDecode(raw_name, true).value_or(std::string(raw_name));
  if (clean_first) {
    sub_dir = cleanRel(sub_dir);
    name = cleanRel(name);
  }
  for (const StorageTarget& target : targets_) {
    if (std::string found = check(target, sub_dir, name); !found.empty()) {
      return found;
    }
  }
  return "";
}

}  // namespace zandel::testing
