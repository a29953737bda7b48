// Listing ZIP, 7z and RAR archives that lie in a storage folder, without unpacking them, and the
// password protocol ("X-Archive-Password") that listing and extraction share.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/formats/zip_reader.h"
#include "base/error.h"
#include "http/handler.h"
#include "http/json_writer.h"
#include "platform/beneath.h"

namespace zandel {

// At most this many entries are listed; the truncated flag tells that more exist.
inline constexpr size_t kArchiveListCap = 20000;

// One row of a listing; mod_time is "" when the archive holds no time (then left out of JSON).
struct ArchiveEntry {
  std::string name;
  int64_t size = 0;
  int64_t packed = 0;
  bool is_dir = false;
  std::string mod_time;
};
void writeJson(JsonWriter& w, const ArchiveEntry& entry);

// What listArchive found. When need_password or wrong_password is set, entries is empty and
// error is absent.
struct ArchiveListing {
  std::vector<ArchiveEntry> entries;
  bool truncated = false;
  bool encrypted = false;
  bool need_password = false;
  bool wrong_password = false;
  std::optional<Error> error;
};

// "zip", "7z" or "rar" from the extension of the last path component (any letter case), else "".
std::string archiveKind(std::string_view name);

// RFC 3339 in UTC with whole seconds; "" for time 0.
std::string entryModTime(std::time_t time);

// Whether the input starts with the 7z signature.
bool sevenZipSignatureOK(ReadAt& input);

// Whether `password` opens the first WinZip-AES file entry of the archive; true when there is
// none (a ZipCrypto password shows only when data is read).
bool verifyZipPassword(ZipReader& archive, std::string_view password);

// Reads the directory of the archive in `input` of the given kind; `password` "" for none.
ArchiveListing listArchive(ReadAt& input, std::string_view kind, const std::string& password);

// The archive file `rel` beneath `base`, opened for reading without blocking (a pipe planted
// under an archive's name must not hold the worker). Missing entries, folders and anything but
// a regular file are errors, which the routes answer 404 "Not found".
Result<std::unique_ptr<FileReadAt>> openArchiveFile(const RootDir& base, std::string_view rel);

// Browsers refuse header values outside ASCII, so a client sends such a password as this marker
// followed by its UTF-8 bytes percent-encoded; the same form is accepted wherever a password
// arrives (the listing header, the extraction body). A client also marks an ASCII password that
// happens to begin with the marker, so every other password travels as it stands.
inline constexpr std::string_view kEncodedPasswordMarker = "=?utf-8?";

// The password a client meant: the marked form decoded, anything else unchanged. A marked value
// with a broken escape stays as sent, so that it is simply a wrong password.
std::string decodeArchivePassword(std::string_view sent);

// Answers 400 "Архив защищён паролем" with "X-Archive-Password" set to "wrong" or "need".
void writeArchiveNeedPassword(Response& response, bool wrong);

// "/api/archive/list".
void handleArchiveList(Request& request, Response& response);

}  // namespace zandel
