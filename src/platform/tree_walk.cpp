#include "platform/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace zandel {
namespace {

constexpr size_t kMaxOpenFolders = 32;
constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// listFolderNames, with the d_type of each name in `types` (DT_UNKNOWN where the file system
// gives none).
int listFolderEntries(int folder_fd, std::vector<std::string>& names,
                      std::vector<unsigned char>& types) {
  // A descriptor of its own: the directory stream moves the position, and closedir closes it.
  int own = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
  if (dir == nullptr) {
    int error = errno;
    if (own >= 0) {
      ::close(own);
    }
    return error;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  errno = 0;
  // readdir is safe here: every call has its own DIR.
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      entries.emplace_back(name, entry->d_type);
    }
    errno = 0;
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) {
    return read_errno;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  names.reserve(names.size() + entries.size());
  types.reserve(types.size() + entries.size());
  for (auto& [name, type] : entries) {
    names.push_back(std::move(name));
    types.push_back(type);
  }
  return 0;
}

class Walker {
 public:
  Walker(Fd start, TreeVisitor& visitor) : start_(std::move(start)), visitor_(visitor) {}

  Status run() {
    Frame first;
    if (int error = listFolderEntries(start_.get(), first.names, first.types); error != 0) {
      return visitor_.unreadable("", "readdirent", error);
    }
    frames_.push_back(std::move(first));
    while (!frames_.empty()) {
      size_t index = frames_.size() - 1;
      if (frames_[index].next == frames_[index].names.size()) {
        if (index == 0) {
          break;
        }
        std::string name = std::move(frames_[index].name);
        std::string rel = std::move(frames_[index].rel);
        closeFrame(frames_[index]);
        frames_.pop_back();
        int parent = ensureOpen(index - 1);
        if (parent < 0) {
          RETURN_IF_ERROR(skipFrame(index - 1, -parent));
          continue;
        }
        RETURN_IF_ERROR(visitor_.leave(parent, name, rel));
        continue;
      }
      RETURN_IF_ERROR(visitor_.alive());
      int folder = ensureOpen(index);
      if (folder < 0) {
        RETURN_IF_ERROR(skipFrame(index, -folder));
        continue;
      }
      Frame& top = frames_[index];
      bool regular = top.types[top.next] == DT_REG;
      std::string name = top.names[top.next++];
      if (regular && !visitor_.wantsFile(name)) {
        continue;
      }
      std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
      struct stat info {};
      if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {  // gone meanwhile: nothing to report
          RETURN_IF_ERROR(visitor_.unreadable(rel, "lstat", errno));
        }
        continue;
      }
      ASSIGN_OR_RETURN(Descend descend, visitor_.visit(folder, name, rel, info));
      if (descend == Descend::no || !S_ISDIR(info.st_mode)) {
        continue;
      }
      Frame child;
      int fd = ::openat(folder, name.c_str(), kOpenFolderFlags);
      if (fd < 0) {
        RETURN_IF_ERROR(visitor_.unreadable(rel, "open", errno));
        continue;
      }
      child.fd.reset(fd);
      if (int error = listFolderEntries(fd, child.names, child.types); error != 0) {
        RETURN_IF_ERROR(visitor_.unreadable(rel, "readdirent", error));
        continue;
      }
      child.name = std::move(name);
      child.rel = std::move(rel);
      pushFrame(std::move(child));
    }
    return okStatus();
  }

 private:
  // One folder on the current path. The first frame stands for the start folder, whose
  // descriptor is start_.
  struct Frame {
    Fd fd;
    std::string name;
    std::string rel;
    std::vector<std::string> names;
    std::vector<unsigned char> types;  // d_type of each name
    size_t next = 0;
  };

  // Reports a folder that could not be opened again and skips the rest of its content.
  Status skipFrame(size_t index, int error) {
    frames_[index].next = frames_[index].names.size();
    return visitor_.unreadable(frames_[index].rel, "open", error);
  }

  void pushFrame(Frame frame) {
    if (open_count_ == kMaxOpenFolders) {
      for (size_t i = 1; i < frames_.size(); ++i) {
        if (frames_[i].fd.valid()) {
          closeFrame(frames_[i]);
          break;
        }
      }
    }
    frames_.push_back(std::move(frame));
    ++open_count_;
  }

  void closeFrame(Frame& frame) {
    if (frame.fd.valid()) {
      frame.fd.reset();
      --open_count_;
    }
  }

  // The descriptor of frames_[index], opened again name by name from its deepest open ancestor
  // when it was closed; -errno when a step fails (the folder was renamed or replaced).
  int ensureOpen(size_t index) {
    if (index == 0) {
      return start_.get();
    }
    if (frames_[index].fd.valid()) {
      return frames_[index].fd.get();
    }
    size_t open = index;
    while (open > 0 && !frames_[open].fd.valid()) {
      --open;
    }
    int at = open == 0 ? start_.get() : frames_[open].fd.get();
    Fd current;
    for (size_t i = open + 1; i <= index; ++i) {
      int fd = ::openat(at, frames_[i].name.c_str(), kOpenFolderFlags);
      if (fd < 0) {
        return -errno;
      }
      current.reset(fd);
      at = fd;
    }
    if (open_count_ == kMaxOpenFolders) {
      for (size_t i = 1; i < index; ++i) {
        if (frames_[i].fd.valid()) {
          closeFrame(frames_[i]);
          break;
        }
      }
    }
    frames_[index].fd = std::move(current);
    ++open_count_;
    return frames_[index].fd.get();
  }

  Fd start_;
  TreeVisitor& visitor_;
  std::vector<Frame> frames_;
  size_t open_count_ = 0;  // frames other than the first with a descriptor
};

}  // namespace

Status walkTree(Fd start, TreeVisitor& visitor) { return Walker(std::move(start), visitor).run(); }

int listFolderNames(int folder_fd, std::vector<std::string>& names) {
  std::vector<unsigned char> types;
  return listFolderEntries(folder_fd, names, types);
}

}  // namespace zandel
