// Copying and moving a selection between folders of one owner's storage.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "http/handler.h"

namespace zandel {

// "/api/files/paste".
void handlePasteFiles(Request& request, Response& response);

// Renames `source` to `destination`; across volumes copies, flushes the destination volume and
// then removes the source. The result is the number of bytes copied (0 for a rename).
Result<int64_t> movePath(const std::string& source, const std::string& destination,
                         const std::string& allowed_base);
// Copies a folder tree into `destination` (merging into existing folders, overwriting files).
// Every target must stay inside `allowed_base`. Links and special files are not copied. The
// folders are made first, then the files are copied on a few threads.
Result<int64_t> copyDirectory(const std::string& source, const std::string& destination,
                              const std::string& allowed_base);
// Copies one regular file, creating the destination's folders (not synced to the disk).
Result<int64_t> copyFile(const std::string& source, const std::string& destination);
bool isCrossDeviceError(const Error& error);
// A file's size, or the sum of the file sizes below a folder.
int64_t pathSize(const std::string& path, const struct stat& info);

}  // namespace zandel
