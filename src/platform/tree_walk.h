// A depth-first walk of a folder tree by descriptors, for the operations that visit every entry
// below a folder (removal, folder downloads, copies): each folder is opened relative to its
// parent with O_NOFOLLOW, so no link is ever followed and no path is longer than one name. The
// walk needs no stack of its own per level (deep trees cannot exhaust a worker's small stack)
// and holds at most a few dozen descriptors: deeper than that, the shallowest open folder is
// closed and opened again, name by name from the start, when the walk comes back to it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/beneath.h"

namespace zandel {

// Whether the walk goes into a folder it has just reported.
enum class Descend { yes, no };

// The walk's callbacks. `folder_fd` is the open folder that holds the entry (valid during the
// call only), `name` the entry's name in it, `rel` its path relative to the start folder.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Every entry below the start, in name order, a folder before its content; `info` is the
  // entry's own lstat data. Descend::yes on a folder visits its content. An error ends the walk.
  virtual Result<Descend> visit(int folder_fd, const std::string& name, const std::string& rel,
                                const struct stat& info) = 0;
  // A folder that was entered, after its content.
  virtual Status leave(int /*folder_fd*/, const std::string& /*name*/, const std::string& /*rel*/) {
    return okStatus();
  }
  // An entry or folder that could not be examined, opened or read ("" for the start folder):
  // an error ends the walk, okStatus() skips it (and a folder's content).
  virtual Status unreadable(const std::string& /*rel*/, std::string_view /*operation*/,
                            int /*errno_value*/) {
    return okStatus();
  }
  // Asked before every entry: an error ends the walk (a client that went away).
  virtual Status alive() { return okStatus(); }
  // Asked for an entry that the folder read reports as a regular file, before it is examined:
  // false passes over it without an lstat and without visit(). For walks that want a few files
  // by name, where the lstat of every other file would be most of the walk's cost. Entries the
  // file system reports no type for are always examined and visited.
  virtual bool wantsFile(const std::string& /*name*/) { return true; }
};

// Walks everything below the open folder `start` (which the walk owns and closes).
Status walkTree(Fd start, TreeVisitor& visitor);

// Reads the names of the open folder `folder_fd` (left open, its position untouched) into
// `names`, sorted by bytes, without "." and "..": 0, or the errno that stopped it.
int listFolderNames(int folder_fd, std::vector<std::string>& names);

}  // namespace zandel
