/*
 * Wraps POSIX and std::filesystem calls for whole paths. Creating, removing and listing report
 * failure as an error value, while the existence check and sortedFolderNames fold it into false or
 * an empty list.
 */
#include "platform/file_system.h"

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
  // parentPath maps "/" and "." to themselves, so without this test the recursion would not end if
  // stat failed on one of them.
  if (parent != path) {
    RETURN_IF_ERROR(makeFolders(parent));
  }
  // EEXIST passes because another process may have created the folder since the stat, and because
  // of trailing slashes: for "a/b/" the parent "a/b" has just been made.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return systemError("mkdir " + path, errno);
  }
  return okStatus();
}

Result<std::vector<std::string>> readFolderNames(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return systemError("open " + path, errno);
  }
  Fd folder(fd);
  return readFolderNamesAt(fd, path);
}

std::vector<std::string> sortedFolderNames(const std::string& path) {
  auto names = readFolderNames(path);
  return names.ok() ? std::move(names).value() : std::vector<std::string>();
}

}  // namespace zandel
