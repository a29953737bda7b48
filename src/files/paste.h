// Copying and moving a selection between folders of one owner's storage.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "http/handler.h"
#include "platform/beneath.h"

namespace zandel {

// "/api/files/paste".
void handlePasteFiles(Request& request, Response& response);

// The helpers below work on paths relative to `base`, the allowed base of the request: nothing
// they read or write can lie outside it. A copy's errors for lack of room carry errDiskFull.

// Renames `source` to `destination`; across volumes copies, flushes the destination volume and
// then removes the source. The result is the number of bytes copied (0 for a rename).
Result<int64_t> movePath(const RootDir& base, const std::string& source,
                         const std::string& destination);
// Copies a folder tree into `destination` (merging into existing folders, replacing files).
// Links and special files are not copied. The folders are made first, then the files are copied
// on a few threads.
Result<int64_t> copyDirectory(const RootDir& base, const std::string& source,
                              const std::string& destination);
// Copies one regular file (a link is not followed), creating the destination's folders. The
// copy is written beside the destination and renamed over it once complete, so a failed copy
// leaves the destination as it was. Not synced to the disk.
Result<int64_t> copyFile(const RootDir& base, const std::string& source,
                         const std::string& destination);
bool isCrossDeviceError(const Error& error);
// A file's size, or the sum of the file sizes below a folder (`info`: the entry's lstat).
int64_t pathSize(const RootDir& base, const std::string& rel, const struct stat& info);

}  // namespace zandel
