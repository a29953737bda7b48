// Packing selected files and folders of a storage folder into a new ZIP file of the same
// storage, optionally encrypted, never growing past the space the owner may still use.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "archive/formats/zip_writer.h"
#include "base/error.h"
#include "http/handler.h"
#include "platform/beneath.h"

namespace zandel {

// A file by its device and inode, which no rename or link changes.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Adds the entry `source` beneath `base` and everything below it (links and temporary files of
// unfinished writes left out) to `zip`, named from the source's own name; files are encrypted
// when `password` is set ("aes128", "zipcrypto", else AES-256). Gives the number of files
// stored. Stops with the cancellation error once the client has gone. Files in `skip` (the
// archive being written, the file it replaces) are left out.
Result<int64_t> addToZipEntries(const Request& request, ZipWriter& zip, const RootDir& base,
                                std::string_view source, const std::string& password,
                                const std::string& method,
                                const std::vector<FileIdentity>& skip = {});

// "/api/archive/create".
void handleArchiveCreate(Request& request, Response& response);

}  // namespace zandel
