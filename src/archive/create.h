// Packing selected files and folders of a storage folder into a new ZIP file of the same
// storage, optionally encrypted, never growing past the space the owner may still use.
#pragma once

#include <string>
#include <vector>

#include "archive/formats/zip_writer.h"
#include "base/error.h"
#include "http/handler.h"

namespace zandel {

// Adds `source` and everything below it (links left out) to `zip`, named relative to `parent`;
// files are encrypted when `password` is set ("aes128", "zipcrypto", else AES-256). Gives the
// number of files stored. Stops with the cancellation error once the client has gone. Paths in
// `skip` (the archive being written) are left out.
Result<int64_t> addToZipEntries(const Request& request, ZipWriter& zip, const std::string& source,
                                const std::string& parent, const std::string& password,
                                const std::string& method,
                                const std::vector<std::string>& skip = {});

// "/api/archive/create".
void handleArchiveCreate(Request& request, Response& response);

}  // namespace zandel
