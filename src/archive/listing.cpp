/*
 * Reads the directory of a ZIP, 7z or RAR file and answers it as JSON. The route checks storage
 * access and the name, picks the format from the extension alone, opens the file beneath the
 * storage base and passes it to the reader for that format. Each reader fills one ArchiveListing
 * through addEntry, which enforces the cap, and ends in one of three ways: rows, an error, or a
 * password outcome without rows. The route turns an error into 400, while a password outcome is a
 * normal JSON answer plus the X-Archive-Password header.
 */
#include "archive/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "archive/formats/errors.h"
#include "archive/formats/rar_reader.h"
#include "archive/formats/sevenzip_reader.h"
#include "base/strings.h"
#include "http/json_io.h"
#include "http/request.h"
#include "storage/containment.h"
#include "storage/paths.h"
#include "storage/resolve.h"

namespace zandel {
namespace {

constexpr std::array<unsigned char, 6> kSevenZipSignature = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr uint16_t kWinZipAesExtraId = 0x9901;

struct ArchiveListResponse {
  std::string format;
  // Stays nullopt when a password is needed or wrong, which keeps a locked archive distinct from
  // an empty one.
  std::optional<std::vector<ArchiveEntry>> entries;
  bool truncated = false;
  bool encrypted = false;
  bool need_password = false;
  bool wrong_password = false;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const ArchiveListResponse& r) {
  w.beginObject();
  w.field("format", r.format);
  w.field("entries", r.entries);
  w.field("truncated", r.truncated);
  w.field("encrypted", r.encrypted);
  w.field("need_password", r.need_password);
  w.field("wrong_password", r.wrong_password);
  w.endObject();
}

// Adds an entry unless the cap is reached; false (and truncated set) once it is.
bool addEntry(ArchiveListing& listing, ArchiveEntry entry) {
  if (listing.entries.capacity() == 0) {
    listing.entries.reserve(128);
  }
  // The cap is tested before adding, so an archive of exactly 20000 entries is complete and only
  // the 20001st sets truncated.
  if (listing.entries.size() >= kArchiveListCap) {
    listing.truncated = true;
    return false;
  }
  listing.entries.push_back(std::move(entry));
  return true;
}

// Drops rows and any error gathered so far, because a password outcome must carry neither. Exactly
// one of need_password and wrong_password ends up set. The listing is taken by value, so callers
// move theirs in and return the result at once.
ArchiveListing passwordOutcome(ArchiveListing listing, bool wrong) {
  listing.entries.clear();
  listing.encrypted = true;
  listing.need_password = !wrong;
  listing.wrong_password = wrong;
  listing.error.reset();
  return listing;
}

// A DOS date and time read as UTC; 0 when both words are 0 (no time stored).
std::time_t dosTimeUtc(uint16_t dos_time, uint16_t dos_date) {
  if (dos_time == 0 && dos_date == 0) {
    return 0;
  }
  // The date packs years since 1980, month and day into 7, 4 and 5 bits; the time packs hours,
  // minutes and two-second units into 5, 6 and 5. Date 0x5821 gives 44, 1, 1, which is 1 January
  // 2024, and time 0x6DB4 gives 13, 45, 20, which is 13:45:40. tm counts years from 1900 and
  // months from 0, hence the +80 and -1.
  std::tm parts{};
  parts.tm_year = ((dos_date >> 9) & 0x7F) + 80;
  parts.tm_mon = ((dos_date >> 5) & 0x0F) - 1;
  parts.tm_mday = dos_date & 0x1F;
  parts.tm_hour = (dos_time >> 11) & 0x1F;
  parts.tm_min = (dos_time >> 5) & 0x3F;
  parts.tm_sec = (dos_time & 0x1F) * 2;
  return ::timegm(&parts);
}

// Walks the ZIP extra field, a run of records made of a two-byte id, a two-byte size and that many
// bytes of data, both numbers little-endian. Fewer than four bytes left over cannot hold a record
// header and end the walk.
bool hasWinZipAesRecord(std::string_view extra) {
  while (extra.size() >= 4) {
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended, which
    // would spoil the combined 16-bit value.
    auto byte = [&](size_t i) {
      return static_cast<uint16_t>(static_cast<unsigned char>(extra[i]));
    };
    uint16_t id = byte(0) | (byte(1) << 8);
    uint16_t size = byte(2) | (byte(3) << 8);
    extra.remove_prefix(4);
    // A size that runs past the field makes the rest unreadable; this check also keeps the
    // remove_prefix below within bounds.
    if (size > extra.size()) {
      return false;
    }
    if (id == kWinZipAesExtraId) {
      return true;
    }
    extra.remove_prefix(size);
  }
  return false;
}

ArchiveListing listSevenZip(ReadAt& input, const std::string& password) {
  ArchiveListing listing;
  auto archive = SevenZipArchive::open(input, password);
  // A failed open is read by context: with a password given it counts as a wrong password, without
  // one a valid signature means a password is needed, and only input lacking the signature reports
  // the reader's own error.
  if (!archive.ok()) {
    if (!password.empty()) {
      return passwordOutcome(std::move(listing), /*wrong=*/true);
    }
    if (sevenZipSignatureOK(input)) {
      return passwordOutcome(std::move(listing), /*wrong=*/false);
    }
    listing.error = std::move(archive).error();
    return listing;
  }
  for (const SevenZipEntry& entry : (*archive)->entries()) {
    // The 7z rows carry 0 as their packed size.
    if (!addEntry(listing, {entry.name, static_cast<int64_t>(entry.size), 0, entry.is_dir,
                            entryModTime(static_cast<std::time_t>(entry.mtime))})) {
      break;
    }
  }
  return listing;
}

ArchiveListing listRar(ReadAt& input, const std::string& password) {
  ArchiveListing listing;
  // The reader's three password conditions, by identity: encrypted headers or encrypted file
  // data without a password, and a wrong password. Opening and every header read are
  // classified alike; any other error keeps the entries read so far.
  auto classify = [&](Error error) {
    // These conditions mean "need" when no password was sent and "wrong" when one was.
    if (error.is(errRarHeadersEncrypted) || error.is(errRarDataEncrypted)) {
      return passwordOutcome(std::move(listing), /*wrong=*/!password.empty());
    }
    if (error.is(errArchiveWrongPassword)) {
      return passwordOutcome(std::move(listing), /*wrong=*/true);
    }
    listing.error = std::move(error);
    // Moves the captured listing out, so classify may run only once; both callers return its
    // result immediately.
    return std::move(listing);
  };
  auto reader = RarReader::open(input, password);
  if (!reader.ok()) {
    return classify(std::move(reader).error());
  }
  for (;;) {
    auto next = (*reader)->next();
    if (!next.ok()) {
      return classify(std::move(next).error());
    }
    // A successful read without a value marks the end of the archive, as opposed to a failed one.
    if (!next->has_value()) {
      break;
    }
    const RarEntry& entry = **next;
    // Encryption alone does not stop the loop: as long as headers can be read, the rows are listed
    // and only the flag is raised.
    if (entry.data_encrypted || entry.header_encrypted) {
      listing.encrypted = true;
    }
    if (!addEntry(listing, {entry.name, static_cast<int64_t>(entry.unpacked_size),
                            static_cast<int64_t>(entry.packed_size), entry.is_dir,
                            entryModTime(entry.mtime)})) {
      break;
    }
  }
  return listing;
}

// Collects all rows first and settles the password afterwards, since the encrypted flag is known
// only once entries have been seen. If one is encrypted, the rows are given out only with a
// password that verifyZipPassword does not refuse.
ArchiveListing listZip(ReadAt& input, const std::string& password) {
  ArchiveListing listing;
  auto archive = ZipReader::open(input);
  if (!archive.ok()) {
    listing.error = std::move(archive).error();
    return listing;
  }
  for (const ZipEntry& entry : (*archive)->entries()) {
    if (entry.encrypted()) {
      listing.encrypted = true;
    }
    // A directory may be recognised only by the trailing slash of its name, so both signs count.
    if (!addEntry(listing, {entry.name, static_cast<int64_t>(entry.uncompressed_size),
                            static_cast<int64_t>(entry.compressed_size),
                            entry.is_dir || entry.name.ends_with('/'),
                            entryModTime(dosTimeUtc(entry.dos_time, entry.dos_date))})) {
      break;
    }
  }
  if (listing.encrypted) {
    if (password.empty()) {
      return passwordOutcome(std::move(listing), /*wrong=*/false);
    }
    if (!verifyZipPassword(**archive, password)) {
      return passwordOutcome(std::move(listing), /*wrong=*/true);
    }
  }
  return listing;
}

}  // namespace

void writeJson(JsonWriter& w, const ArchiveEntry& entry) {
  w.beginObject();
  w.field("name", entry.name);
  w.field("size", entry.size);
  w.field("packed", entry.packed);
  w.field("is_dir", entry.is_dir);
  if (!entry.mod_time.empty()) {
    w.field("mod_time", entry.mod_time);
  }
  w.endObject();
}

std::string archiveKind(std::string_view name) {
  // Scans from the end, so the last dot decides: "a.zip.rar" is "rar". A separator met before any
  // dot means the last component has no extension, so "x.zip/readme" gives "".
  for (size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == '/' || c == '\\') {
      return "";
    }
    if (c == '.') {
      std::string extension = asciiLower(name.substr(i));
      if (extension == ".zip") {
        return "zip";
      }
      if (extension == ".7z") {
        return "7z";
      }
      if (extension == ".rar") {
        return "rar";
      }
      return "";
    }
  }
  return "";
}

std::string entryModTime(std::time_t time) {
  if (time == 0) {
    return "";
  }
  std::tm parts{};
  // gmtime_r fails when the year does not fit into tm; such a time is treated as not stored.
  if (::gmtime_r(&time, &parts) == nullptr) {
    return "";
  }
  char text[40];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

bool sevenZipSignatureOK(ReadAt& input) {
  std::array<unsigned char, kSevenZipSignature.size()> head{};
  auto got = input.readAt(0, reinterpret_cast<char*>(head.data()), head.size());
  // A file shorter than the signature yields a short read, which counts as no match and not as an
  // error.
  return got.ok() && *got == head.size() && head == kSevenZipSignature;
}

Result<std::unique_ptr<FileReadAt>> openArchiveFile(const RootDir& base, std::string_view rel) {
  // O_NONBLOCK lets the open of a pipe return at once; the type check below then rejects it. That
  // check uses fstat on the open descriptor, so it judges the very file that will be read, even if
  // the name is replaced meanwhile.
  ASSIGN_OR_RETURN(Fd file, base.open(rel, O_RDONLY | O_NONBLOCK));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return systemError("stat " + base.nameOf(rel), errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return systemError("open " + base.nameOf(rel), S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  // release() gives up the Fd's ownership, leaving the returned reader to own the descriptor.
  return FileReadAt::adopt(file.release(), base.nameOf(rel));
}

bool verifyZipPassword(ZipReader& archive, std::string_view password) {
  const std::vector<ZipEntry>& entries = archive.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    // Directories hold no data to test, and encrypted entries without the AES record cannot be
    // judged by opening them, so both are passed over.
    if (!entry.encrypted() || entry.is_dir || entry.name.ends_with('/') ||
        !hasWinZipAesRecord(entry.extra)) {
      continue;
    }
    // The first suitable entry decides for the whole archive; later ones are not tried.
    return archive.openEntry(i, password).ok();
  }
  return true;
}

ArchiveListing listArchive(ReadAt& input, std::string_view kind, const std::string& password) {
  if (kind == "7z") {
    return listSevenZip(input, password);
  }
  if (kind == "rar") {
    return listRar(input, password);
  }
  if (kind == "zip") {
    return listZip(input, password);
  }
  ArchiveListing listing;
  listing.error = Error("неподдерживаемый формат архива");
  return listing;
}

std::string decodeArchivePassword(std::string_view sent) {
  if (!sent.starts_with(kEncodedPasswordMarker)) {
    return std::string(sent);
  }
  // A plus sign stays a plus, unlike in form data: "=?utf-8?a+b%21" becomes "a+b!".
  std::optional<std::string> decoded =
      percentDecode(sent.substr(kEncodedPasswordMarker.size()), /*plus_as_space=*/false);
  return decoded ? std::move(*decoded) : std::string(sent);
}

void writeArchiveNeedPassword(Response& response, bool wrong) {
  response.setHeader("X-Archive-Password", wrong ? "wrong" : "need");
  response.error(400, "Архив защищён паролем");
}

void handleArchiveList(Request& request, Response& response) {
  if (request.method() != "GET") {
    return response.error(405, "Method not allowed");
  }
  auto storage = resolveStorage(request, NeedWrite::no, NeedDownload::no);
  if (!storage.ok()) {
    return response.error(403, "Forbidden");
  }
  std::string name = request.queryValue("name");
  if (!validateFilename(name)) {
    return response.error(400, "Invalid filename");
  }
  // The kind comes from the name before anything is opened, so other files are refused without
  // touching the disk.
  std::string kind = archiveKind(name);
  if (kind.empty()) {
    return response.error(400, "Not an archive");
  }
  auto file = entryInStorage(*storage, request.queryValue("sub_dir"), name);
  if (!file.ok()) {
    return file.error().is(errOutsideBase) ? response.error(403, "Forbidden")
                                           : response.error(404, "Not found");
  }
  auto input = openArchiveFile(file->base, file->rel);
  if (!input.ok()) {
    return response.error(404, "Not found");
  }
  ArchiveListing listing =
      listArchive(**input, kind, decodeArchivePassword(request.header("X-Archive-Password")));
  // RAR may leave rows beside an error, but this route discards them and reports only the error.
  if (listing.error) {
    return response.error(400, "Не удалось прочитать архив: " + listing.error->message());
  }
  ArchiveListResponse answer{kind,
                             std::nullopt,
                             listing.truncated,
                             listing.encrypted,
                             listing.need_password,
                             listing.wrong_password};
  if (listing.need_password || listing.wrong_password) {
    response.setHeader("X-Archive-Password", listing.wrong_password ? "wrong" : "need");
  } else {
    answer.entries = std::move(listing.entries);
  }
  sendJson(response, answer);
}

}  // namespace zandel
