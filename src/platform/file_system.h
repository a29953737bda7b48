// Small file-system operations the file handlers share.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zandel {

// The folder part of a slash path: "/a/b" → "/a", "/a" → "/", "a" → ".".
std::string parentPath(const std::string& path);
// Creates `path` and the missing folders above it with mode 0755 (before the umask); an
// existing folder is fine, an existing file is an error.
Status makeFolders(const std::string& path);
// The names in a folder, sorted by bytes, without "." and ".."; empty when it cannot be read.
std::vector<std::string> sortedFolderNames(const std::string& path);

}  // namespace zandel
