// The shared folder on Linux. Every path is opened relative to a descriptor of the root with
// openat2(RESOLVE_BENEATH): the kernel resolves each name, links included, and refuses any step
// that would leave the root, at the moment of use, so a link swapped in after a check cannot
// lead out. Changes to the last name (create, remove, rename) act on a descriptor of its parent
// opened the same way. Kernels without openat2 (before 5.6) get a walk that refuses every link.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "sandbox.h"

namespace zda {

namespace {

using zandel::Error;
using zandel::Result;
using zandel::Status;

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }

  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Error pathError(const SandboxPath& path, int errno_value) {
  if (errno_value == EXDEV || errno_value == ELOOP) {
    // RESOLVE_BENEATH reports a step out of the root as EXDEV; ELOOP is a link the walk refused.
    return Error(joinSandboxPath(path) + ": path leads outside the shared folder")
        .withCode(std::error_code(EXDEV, std::generic_category()));
  }
  return zandel::systemError(joinSandboxPath(path), errno_value);
}

std::atomic<bool> openat2_missing{false};

FileStat toFileStat(const struct stat& st) {
  FileStat out;
  out.is_dir = S_ISDIR(st.st_mode);
  out.size = out.is_dir ? 0 : static_cast<int64_t>(st.st_size);
  out.mod_time = static_cast<int64_t>(st.st_mtim.tv_sec);
  return out;
}

class PosixFile : public ReadableFile {
 public:
  explicit PosixFile(Fd fd) : fd_(std::move(fd)) {}
  Result<size_t> read(char* buffer, size_t capacity) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, capacity);
      if (n >= 0) {
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) {
        return zandel::systemError("read", errno);
      }
    }
  }

 private:
  Fd fd_;
};

class PosixSandbox : public Sandbox {
 public:
  PosixSandbox(Fd root, std::string root_path)
      : root_(std::move(root)), root_path_(std::move(root_path)) {}

  [[nodiscard]] std::string rootPath() const override { return root_path_; }

  Result<FileStat> stat(const SandboxPath& path) override {
    ASSIGN_OR_RETURN(Fd fd, openBeneath(path, O_PATH, 0));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return pathError(path, errno);
    }
    return toFileStat(st);
  }

  Result<std::vector<DirEntry>> list(const SandboxPath& path) override {
    ASSIGN_OR_RETURN(Fd fd, openBeneath(path, O_RDONLY | O_DIRECTORY, 0));
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
      return pathError(path, errno);
    }
    fd.release();
    std::vector<DirEntry> entries;
    SandboxPath child = path;
    child.emplace_back();
    int read_errno = 0;
    for (;;) {
      errno = 0;                             // readdir tells the end from a failure only by errno
      const dirent* entry = ::readdir(dir);  // NOLINT(concurrency-mt-unsafe): a DIR of its own
      if (entry == nullptr) {
        read_errno = errno;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // removed while we read
      }
      if (S_ISLNK(st.st_mode)) {
        child.back() = std::string(name);
        auto target = stat(child);
        if (!target.ok()) {
          continue;  // leads out, or nowhere
        }
        entries.push_back({std::string(name), *target});
        continue;
      }
      entries.push_back({std::string(name), toFileStat(st)});
    }
    ::closedir(dir);
    if (read_errno != 0) {
      return pathError(path, read_errno);
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Status makeDirs(const SandboxPath& path) override {
    for (size_t depth = 1; depth <= path.size(); ++depth) {
      const SandboxPath prefix(path.begin(), path.begin() + static_cast<ptrdiff_t>(depth));
      ASSIGN_OR_RETURN(Fd parent, openParent(prefix));
      if (::mkdirat(parent.get(), prefix.back().c_str(), 0755) != 0 && errno != EEXIST) {
        return pathError(prefix, errno);
      }
      // What exists there must be a folder beneath the root (a link to one inside is fine).
      ASSIGN_OR_RETURN(Fd check, openBeneath(prefix, O_PATH | O_DIRECTORY, 0));
    }
    return zandel::okStatus();
  }

  Status writeAt(const SandboxPath& path, int64_t offset, std::string_view bytes) override {
    if (path.empty()) {
      return Error("the shared folder itself is not a file");
    }
    const int flags = O_WRONLY | O_CREAT | (offset == 0 ? O_TRUNC : 0);
    ASSIGN_OR_RETURN(Fd fd, openData(path, flags, 0644));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + static_cast<int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return pathError(path, errno);
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd.release()) != 0) {
      return pathError(path, errno);
    }
    return zandel::okStatus();
  }

  Status remove(const SandboxPath& path) override {
    if (path.empty()) {
      return Error("the shared folder itself cannot be removed");
    }
    ASSIGN_OR_RETURN(Fd parent, openParent(path));
    return removeAt(parent.get(), path.back(), path);
  }

  Status rename(const SandboxPath& from, const SandboxPath& to) override {
    if (from.empty() || to.empty()) {
      return Error("the shared folder itself cannot be renamed");
    }
    ASSIGN_OR_RETURN(Fd from_parent, openParent(from));
    ASSIGN_OR_RETURN(Fd to_parent, openParent(to));
    if (::renameat2(from_parent.get(), from.back().c_str(), to_parent.get(), to.back().c_str(),
                    RENAME_NOREPLACE) != 0) {
      const int rename_errno = errno;
      if (rename_errno == EEXIST) {
        return Error(joinSandboxPath(to) + ": already exists")
            .withCode(std::error_code(EEXIST, std::generic_category()));
      }
      return pathError(rename_errno == EXDEV ? to : from, rename_errno)
          .withCode(std::error_code(rename_errno, std::generic_category()));
    }
    return zandel::okStatus();
  }

  Status copy(const SandboxPath& from, const SandboxPath& to) override {
    if (to.empty()) {
      return Error("the shared folder itself cannot be replaced");
    }
    ASSIGN_OR_RETURN(Fd source, openData(from, O_RDONLY, 0));
    ASSIGN_OR_RETURN(Fd to_parent, openParent(to));
    std::vector<std::pair<dev_t, ino_t>> created;
    return copyFd(source.get(), to_parent.get(), to.back(), to, created);
  }

  Result<std::unique_ptr<ReadableFile>> openRead(const SandboxPath& path, int64_t offset) override {
    ASSIGN_OR_RETURN(Fd fd, openData(path, O_RDONLY, 0));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return pathError(path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
      return Error(joinSandboxPath(path) + ": not a file");
    }
    if (offset > 0 && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return pathError(path, errno);
    }
    return std::unique_ptr<ReadableFile>(std::make_unique<PosixFile>(std::move(fd)));
  }

  Result<SpaceInfo> space() override {
    struct statvfs st {};
    if (::fstatvfs(root_.get(), &st) != 0) {
      return zandel::systemError("free space", errno);
    }
    return SpaceInfo{static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
                     static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
  }

 private:
  // The names opened beneath the root; the last one is followed if it is a link that stays
  // inside. O_CLOEXEC always, so nothing leaks into a child such as systemctl.
  Result<Fd> openBeneath(const SandboxPath& path, int flags, mode_t mode) {
    flags |= O_CLOEXEC;
    std::string joined = path.empty() ? "." : joinSandboxPath(path);
    if (!openat2_missing.load(std::memory_order_relaxed)) {
      struct open_how how {};
      how.flags = static_cast<uint64_t>(flags);
      how.mode = (flags & O_CREAT) != 0 ? mode : 0;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      for (;;) {
        const long fd = ::syscall(SYS_openat2, root_.get(), joined.c_str(), &how, sizeof how);
        if (fd >= 0) {
          return Fd(static_cast<int>(fd));
        }
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        if (errno == ENOSYS) {
          openat2_missing.store(true, std::memory_order_relaxed);
          break;
        }
        return pathError(path, errno);
      }
    }
    return walkNoLinks(path, flags, mode);
  }

  // A file or folder whose bytes are read or written. Opened without blocking, so that a FIFO
  // or a device in the shared folder cannot hang the thread in open(); anything but a regular
  // file or a folder is refused, and blocking reads and writes are turned back on.
  Result<Fd> openData(const SandboxPath& path, int flags, mode_t mode) {
    ASSIGN_OR_RETURN(Fd fd, openBeneath(path, flags | O_NONBLOCK, mode));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return pathError(path, errno);
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return Error(joinSandboxPath(path) + ": not a regular file");
    }
    const int status_flags = ::fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      return pathError(path, errno);
    }
    return fd;
  }

  // The fallback: one name at a time with O_NOFOLLOW, so any link on the way is refused.
  Result<Fd> walkNoLinks(const SandboxPath& path, int flags, mode_t mode) {
    Fd current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) {
      return pathError(path, errno);
    }
    for (size_t i = 0; i < path.size(); ++i) {
      const bool last = i + 1 == path.size();
      const int step_flags =
          last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int fd = ::openat(current.get(), path[i].c_str(), step_flags, mode);
      if (fd < 0) {
        return pathError(path, errno == ENOTDIR && !last ? ELOOP : errno);
      }
      current.reset(fd);
      if (last && (flags & O_PATH) != 0) {
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing: refuse it here.
        struct stat st {};
        if (::fstat(current.get(), &st) != 0) {
          return pathError(path, errno);
        }
        if (S_ISLNK(st.st_mode)) {
          return pathError(path, ELOOP);
        }
      }
    }
    if (path.empty() && (flags & O_PATH) == 0) {
      const int fd = ::openat(root_.get(), ".", flags);
      if (fd < 0) {
        return pathError(path, errno);
      }
      current.reset(fd);
    }
    return current;
  }

  Result<Fd> openParent(const SandboxPath& path) {
    const SandboxPath parent(path.begin(), path.end() - 1);
    return openBeneath(parent, O_PATH | O_DIRECTORY, 0);
  }

  // Removes `name` in the folder `parent_fd` without following links: a link is unlinked,
  // a folder is emptied through descriptors opened with O_NOFOLLOW.
  Status removeAt(int parent_fd, const std::string& name, const SandboxPath& shown) {
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return pathError(shown, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      const int fd =
          ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        return pathError(shown, errno);
      }
      DIR* dir = ::fdopendir(fd);
      if (dir == nullptr) {
        const int open_errno = errno;
        ::close(fd);
        return pathError(shown, open_errno);
      }
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own DIR
        const std::string_view child = entry->d_name;
        if (child != "." && child != "..") {
          names.emplace_back(child);
        }
      }
      Status status;
      for (const auto& child : names) {
        SandboxPath child_shown = shown;
        child_shown.push_back(child);
        status = removeAt(::dirfd(dir), child, child_shown);
        if (!status.ok()) {
          break;
        }
      }
      ::closedir(dir);
      RETURN_IF_ERROR(status);
      if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) {
        return pathError(shown, errno);
      }
      return zandel::okStatus();
    }
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0) {
      return pathError(shown, errno);
    }
    return zandel::okStatus();
  }

  // Copies the open file or folder `source_fd` to `name` in `parent_fd`. `created` holds the
  // folders this copy made, which it never enters as sources: a destination inside the source
  // (reached through a link, say) would otherwise be copied into itself without end.
  Status copyFd(int source_fd, int parent_fd, const std::string& name, const SandboxPath& shown,
                std::vector<std::pair<dev_t, ino_t>>& created) {
    struct stat st {};
    if (::fstat(source_fd, &st) != 0) {
      return pathError(shown, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(parent_fd, name.c_str(), 0755) != 0) {
        return errno == EEXIST ? Error(joinSandboxPath(shown) + ": already exists")
                               : pathError(shown, errno);
      }
      const int target =
          ::openat(parent_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (target < 0) {
        return pathError(shown, errno);
      }
      Fd target_fd(target);
      struct stat target_st {};
      if (::fstat(target, &target_st) == 0) {
        created.emplace_back(target_st.st_dev, target_st.st_ino);
      }
      const int dup = ::openat(source_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dup < 0) {
        return pathError(shown, errno);
      }
      DIR* dir = ::fdopendir(dup);
      if (dir == nullptr) {
        const int open_errno = errno;
        ::close(dup);
        return pathError(shown, open_errno);
      }
      Status status;
      while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own DIR
        const std::string child = entry->d_name;
        if (child == "." || child == "..") {
          continue;
        }
        SandboxPath child_shown = shown;
        child_shown.push_back(child);
        const int child_fd =
            ::openat(::dirfd(dir), child.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (child_fd < 0) {
          if (errno == ELOOP) {
            continue;  // a link: not copied
          }
          status = pathError(child_shown, errno);
          break;
        }
        Fd child_owner(child_fd);
        struct stat child_st {};
        if (::fstat(child_fd, &child_st) != 0 ||
            !(S_ISDIR(child_st.st_mode) || S_ISREG(child_st.st_mode))) {
          continue;  // devices, sockets, pipes: not copied
        }
        if (std::find(created.begin(), created.end(),
                      std::pair{child_st.st_dev, child_st.st_ino}) != created.end()) {
          continue;
        }
        status = copyFd(child_fd, target_fd.get(), child, child_shown, created);
        if (!status.ok()) {
          break;
        }
      }
      ::closedir(dir);
      return status;
    }
    if (!S_ISREG(st.st_mode)) {
      return Error(joinSandboxPath(shown) + ": not a regular file");
    }
    const int out = ::openat(parent_fd, name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
      return errno == EEXIST ? Error(joinSandboxPath(shown) + ": already exists")
                             : pathError(shown, errno);
    }
    Fd out_fd(out);
    std::vector<char> buffer(1 << 18);
    off_t position = 0;
    for (;;) {
      const ssize_t n = ::pread(source_fd, buffer.data(), buffer.size(), position);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return pathError(shown, errno);
      }
      if (n == 0) {
        break;
      }
      size_t done = 0;
      while (done < static_cast<size_t>(n)) {
        const ssize_t w =
            ::write(out_fd.get(), buffer.data() + done, static_cast<size_t>(n) - done);
        if (w < 0) {
          if (errno == EINTR) {
            continue;
          }
          return pathError(shown, errno);
        }
        done += static_cast<size_t>(w);
      }
      position += n;
    }
    if (::close(out_fd.release()) != 0) {
      return pathError(shown, errno);
    }
    return zandel::okStatus();
  }

  Fd root_;
  std::string root_path_;
};

}  // namespace

Result<std::unique_ptr<Sandbox>> Sandbox::open(const std::string& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return zandel::systemError("shared folder " + root, errno);
  }
  return std::unique_ptr<Sandbox>(std::make_unique<PosixSandbox>(Fd(fd), root));
}

}  // namespace zda
