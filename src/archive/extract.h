// Unpacking ZIP and 7z archives of a storage folder into a folder of the same storage, bounded
// by the owner's quota, the disk's quota and the free space, with every entry name checked
// before the first byte is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/formats/io.h"
#include "base/error.h"
#include "http/handler.h"
#include "platform/beneath.h"

namespace zandel {

// One entry to unpack, taken from the archive's directory.
struct archiveEntrySrc {  // NOLINT(readability-identifier-naming): the documented name
  std::string name;       // as stored
  int64_t size = 0;       // declared uncompressed size
  bool isDir = false;
  bool encrypted = false;
  std::function<Result<std::unique_ptr<ByteStream>>()> open;
};

// What an extraction has done so far.
struct ExtractTotals {
  int64_t bytes = 0;
  int64_t files = 0;
  int64_t skipped = 0;
};

// The entry name as a relative "/" path ("" for an entry that names the destination itself),
// or nullopt when it climbs out with "..". Backslashes count as separators; one leading "/"
// and a drive prefix such as "C:" are dropped.
std::optional<std::string> sanitizeArchiveName(std::string_view name);

// Checks every name, then writes the entries beneath `dest` (no entry can leave it, also not
// through a link already there), at most `limit` bytes in all. `totals` holds what was done
// when an error stops it.
Status extractEntries(const Request& request, const std::vector<archiveEntrySrc>& entries,
                      const RootDir& dest, int64_t limit, bool overwrite, ExtractTotals& totals);

// Reads the archive in `input` ("zip" or "7z"), refuses it when its declared sizes pass
// `limit`, and extracts it with extractEntries.
Status extractArchive(const Request& request, ReadAt& input, std::string_view kind,
                      const RootDir& dest, int64_t limit, bool overwrite,
                      const std::string& password, ExtractTotals& totals);

// "/api/archive/extract".
void handleArchiveExtract(Request& request, Response& response);

}  // namespace zandel
