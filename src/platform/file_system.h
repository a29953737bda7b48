// Small file-system operations the file handlers share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zandel {

// The folder part of a slash path: "/a/b" → "/a", "/a" → "/", "a" → ".".
std::string parentPath(const std::string& path);
// Whether something (a link counts as itself) exists at `path`.
bool existsNoFollow(const std::string& path);
// Removes the file, link or folder tree at `path`; links are removed, never followed. A missing
// path is no error.
Status removeTree(const std::string& path);
// Creates `path` and the missing folders above it with mode 0755 (before the umask); an
// existing folder is fine, an existing file is an error.
Status makeFolders(const std::string& path);
// The names in a folder, sorted by bytes, without "." and "..", or the error that kept the
// folder from being read.
Result<std::vector<std::string>> readFolderNames(const std::string& path);
// The same for the open folder `fd` (left open), named `path` in errors.
Result<std::vector<std::string>> readFolderNamesAt(int fd, const std::string& path);
// The same, empty when the folder cannot be read.
std::vector<std::string> sortedFolderNames(const std::string& path);

// A file written beside `target` under a temporary name and renamed over it only by commit(),
// so a write that fails or is abandoned leaves any earlier file (or link) at `target` as it was
// and no partial file anywhere. Without commit() the temporary file is removed.
class ReplacementFile {
 public:
  // `tag` becomes part of the hidden temporary name (".zandel-<tag>-XXXXXX"). Mode 0644.
  static Result<ReplacementFile> create(const std::string& target, std::string_view tag);
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Writes all of `data`; errors name the target.
  Status write(std::string_view data);
  // Flushes the data to the disk (for saves that must survive a crash once answered).
  Status sync();
  // Closes the file and renames it over the target; afterwards the object owns nothing.
  Status commit();
  // The errno of the write that failed last (ENOSPC: the disk is full), 0 when none did.
  [[nodiscard]] int failedErrno() const { return failed_errno_; }
  [[nodiscard]] const std::string& tempPath() const { return temp_; }

 private:
  ReplacementFile(std::string target, std::string temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  int failed_errno_ = 0;
};

}  // namespace zandel
