// Path-based file-system operations on paths that are already trusted (the storage root, a
// user's folder built from a checked name). Paths from requests go through RootDir
// (platform/beneath.h) instead.
// FIXME: the archive routes still use these on request paths until they open beneath a root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/beneath.h"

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
// The same, empty when the folder cannot be read.
std::vector<std::string> sortedFolderNames(const std::string& path);

}  // namespace zandel
