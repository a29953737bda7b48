// The walk is depth-first without recursion. Each folder on the current path is one frame: its
// entries are read completely with getdents64 into one shared 64 KiB buffer, the sizes of its
// non-folders taken with fstatat relative to its descriptor, and the names of its subfolders
// kept for later. A subfolder is opened with openat relative to its parent, one name at a time
// and with O_NOFOLLOW, so no path is ever longer than one name and no link is followed.
//
// At most kMaxOpenFolders descriptors are open per walk: past that depth the descriptor of the
// shallowest open frame is closed, and a frame without a descriptor that still has subfolders
// to visit is reopened name by name from the root when the walk comes back to it. Only trees
// deeper than the limit pay for that.
//
// The temporary files of replacements are not the owner's data: one being written now is not
// counted until it is renamed into place, and one left by a crash is removed when asked.
#include "platform/tree_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/beneath.h"
#include "platform/path_clean.h"

namespace zandel {
namespace {

constexpr size_t kMaxOpenFolders = 32;
constexpr size_t kDirentBufferBytes = size_t{64} * 1024;
// Marks a frame that does not lie on the way to the skipped folder.
constexpr size_t kOffSkipPath = static_cast<size_t>(-1);

constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Frame {
  int fd = -1;
  std::string name;  // relative to the parent frame; unused for the root
  std::vector<std::string> subfolders;
  // How much of the skip path this frame's path covers, or kOffSkipPath.
  size_t skip_matched = kOffSkipPath;
};

class TreeWalk {
 public:
  // `root_fd`: the open root folder, which the walk owns.
  TreeWalk(Fd root_fd, std::string root, std::string skip, StaleTemporaries stale)
      : root_fd_(std::move(root_fd)),
        root_(std::move(root)),
        skip_(std::move(skip)),
        stale_(stale),
        buffer_(new char[kDirentBufferBytes]) {}
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;
  ~TreeWalk() {
    for (Frame& frame : frames_) {
      closeFrame(frame);
    }
  }

  int64_t run() {
    int fd = ::openat(root_fd_.get(), ".", kOpenFolderFlags);
    if (fd < 0) {
      return total_;
    }
    Frame root_frame;
    root_frame.fd = fd;
    root_frame.skip_matched = rootSkipMatch();
    if (root_frame.skip_matched == skip_.size()) {
      ::close(fd);
      return 0;
    }
    pushFrame(std::move(root_frame));
    readFolder(frames_.back());

    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.subfolders.empty()) {
        closeFrame(top);
        frames_.pop_back();
        continue;
      }
      std::string name = std::move(top.subfolders.back());
      top.subfolders.pop_back();
      if (top.fd < 0 && !reopen(frames_.size() - 1)) {
        top.subfolders.clear();
        continue;
      }
      enter(frames_.size() - 1, std::move(name));
    }
    return total_;
  }

 private:
  // How much of skip_ the root covers: all of it when the root is the skipped folder, up to
  // the separator after it when skip_ lies inside the root.
  [[nodiscard]] size_t rootSkipMatch() const {
    if (skip_.empty() || skip_.compare(0, root_.size(), root_) != 0) {
      return kOffSkipPath;
    }
    if (skip_.size() == root_.size()) {
      return skip_.size();
    }
    if (root_ == "/") {
      return 0;
    }
    return skip_[root_.size()] == '/' ? root_.size() : kOffSkipPath;
  }

  // The skip match of `name` below a frame with match `parent_matched`.
  [[nodiscard]] size_t childSkipMatch(size_t parent_matched, std::string_view name) const {
    if (parent_matched == kOffSkipPath || parent_matched >= skip_.size()) {
      return kOffSkipPath;
    }
    size_t start = parent_matched + 1;  // past the "/"
    if (skip_.compare(start, name.size(), name) != 0) {
      return kOffSkipPath;
    }
    size_t end = start + name.size();
    if (end == skip_.size()) {
      return end;
    }
    return skip_[end] == '/' ? end : kOffSkipPath;
  }

  void enter(size_t parent_index, std::string name) {
    size_t matched = childSkipMatch(frames_[parent_index].skip_matched, name);
    if (matched == skip_.size()) {
      return;
    }
    int fd = ::openat(frames_[parent_index].fd, name.c_str(), kOpenFolderFlags);
    if (fd < 0) {
      // Replaced by a file or a link since it was listed: count it as what it is now.
      if (errno == ENOTDIR || errno == ELOOP) {
        addSizeOf(frames_[parent_index].fd, name.c_str());
      }
      return;
    }
    Frame frame;
    frame.fd = fd;
    frame.name = std::move(name);
    frame.skip_matched = matched;
    pushFrame(std::move(frame));
    readFolder(frames_.back());
  }

  void pushFrame(Frame frame) {
    if (open_count_ == kMaxOpenFolders) {
      while (frames_[shallowest_open_].fd < 0) {
        ++shallowest_open_;
      }
      closeFrame(frames_[shallowest_open_]);
    }
    frames_.push_back(std::move(frame));
    ++open_count_;
  }

  void closeFrame(Frame& frame) {
    if (frame.fd >= 0) {
      ::close(frame.fd);
      frame.fd = -1;
      --open_count_;
    }
  }

  // Opens frames_[index] again, one name at a time from the root; false when a step fails.
  bool reopen(size_t index) {
    int fd = ::openat(root_fd_.get(), ".", kOpenFolderFlags);
    for (size_t i = 1; i <= index && fd >= 0; ++i) {
      int next = ::openat(fd, frames_[i].name.c_str(), kOpenFolderFlags);
      ::close(fd);
      fd = next;
    }
    if (fd < 0) {
      return false;
    }
    // Every frame below this one is closed, so the open ones start here again.
    frames_[index].fd = fd;
    ++open_count_;
    shallowest_open_ = index;
    return true;
  }

  // Adds the sizes of the frame's non-folders and keeps the names of its subfolders.
  void readFolder(Frame& frame) {
    char* buffer = buffer_.get();
    for (;;) {
      ssize_t bytes = ::getdents64(frame.fd, buffer, kDirentBufferBytes);
      if (bytes <= 0) {
        return;
      }
      for (ssize_t offset = 0; offset < bytes;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
          continue;
        }
        if (entry->d_type == DT_DIR) {
          frame.subfolders.emplace_back(name);
          continue;
        }
        struct stat info {};
        if (::fstatat(frame.fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
          continue;
        }
        if (S_ISDIR(info.st_mode)) {
          frame.subfolders.emplace_back(name);
        } else if (!isReplacementTempName(name)) {
          total_ += info.st_size;
        } else if (stale_ == StaleTemporaries::remove && info.st_mtime < processStartTime()) {
          ::unlinkat(frame.fd, name, 0);
        }
      }
    }
  }

  void addSizeOf(int dir_fd, const char* name) {
    struct stat info {};
    if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
      total_ += info.st_size;
    }
  }

  Fd root_fd_;
  const std::string root_;
  const std::string skip_;
  const StaleTemporaries stale_;
  std::unique_ptr<char[]> buffer_;
  std::vector<Frame> frames_;
  size_t open_count_ = 0;
  // Frames below this index have no descriptor.
  size_t shallowest_open_ = 0;
  int64_t total_ = 0;
};

}  // namespace

int64_t treeFileBytes(const std::string& root, const std::string& skip, StaleTemporaries stale) {
  if (root.empty()) {
    return 0;
  }
  std::string clean_root = lexicallyClean(root);
  int fd = ::open(clean_root.c_str(), kOpenFolderFlags);
  if (fd < 0) {
    // A root that is not a folder (or a link, which is not followed) counts like any entry.
    struct stat info {};
    if ((errno == ENOTDIR || errno == ELOOP) && ::lstat(clean_root.c_str(), &info) == 0 &&
        !S_ISDIR(info.st_mode)) {
      return info.st_size;
    }
    return 0;
  }
  return TreeWalk(Fd(fd), clean_root, skip.empty() ? std::string() : lexicallyClean(skip), stale)
      .run();
}

int64_t treeFileBytesAt(int folder_fd, StaleTemporaries stale) {
  int fd = ::openat(folder_fd, ".", kOpenFolderFlags);
  if (fd < 0) {
    return 0;
  }
  // No skipped folder: the root's path only matters for matching one.
  return TreeWalk(Fd(fd), "/", std::string(), stale).run();
}

}  // namespace zandel
