#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace zandel {

std::string parentPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool existsNoFollow(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Status removeTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) {
    return Error("remove " + path + ": " + error.message());
  }
  return okStatus();
}

Status makeFolders(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? okStatus() : systemError("mkdir " + path, ENOTDIR);
  }
  std::string parent = parentPath(path);
  if (parent != path) {
    RETURN_IF_ERROR(makeFolders(parent));
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return systemError("mkdir " + path, errno);
  }
  return okStatus();
}

namespace {

// The names of the open folder stream `dir`, which it closes; `path` names it in errors.
Result<std::vector<std::string>> takeFolderNames(DIR* dir, const std::string& path) {
  std::vector<std::string> names;
  errno = 0;
  // readdir is safe here: every call has its own DIR.
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) {
    return systemError("readdirent " + path, read_errno);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> readFolderNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return systemError("open " + path, errno);
  }
  return takeFolderNames(dir, path);
}

Result<std::vector<std::string>> readFolderNamesAt(int fd, const std::string& path) {
  int own = ::dup(fd);
  DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
  if (dir == nullptr) {
    int error = errno;
    if (own >= 0) {
      ::close(own);
    }
    return systemError("open " + path, error);
  }
  return takeFolderNames(dir, path);
}

std::vector<std::string> sortedFolderNames(const std::string& path) {
  auto names = readFolderNames(path);
  return names.ok() ? std::move(names).value() : std::vector<std::string>();
}

Result<ReplacementFile> ReplacementFile::create(const std::string& target, std::string_view tag) {
  std::string temp = parentPath(target) + "/.zandel-" + std::string(tag) + "-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return systemError("open " + target, errno);
  }
  if (::fchmod(fd, 0644) != 0) {
    Error error = systemError("open " + target, errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  }
  return ReplacementFile(target, std::move(temp), fd);
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      failed_errno_(other.failed_errno_) {
  other.fd_ = -1;
  other.temp_.clear();
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
  }
}

Status ReplacementFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      failed_errno_ = errno;
      return systemError("write " + target_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return okStatus();
}

Status ReplacementFile::sync() {
  if (::fsync(fd_) != 0) {
    return systemError("sync " + target_, errno);
  }
  return okStatus();
}

Status ReplacementFile::commit() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    return systemError("close " + target_, errno);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    return systemError("rename " + target_, errno);
  }
  temp_.clear();
  return okStatus();
}

}  // namespace zandel
