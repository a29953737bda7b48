/*
 * Unpacks a ZIP or 7z archive of a storage into a folder of the same storage. The handler resolves
 * the paths, the byte limit and the destination; extractArchive turns the directory of either
 * format into one list of archiveEntrySrc; extractEntries walks that list and has extractFile copy
 * each file. Size is bounded twice, by the declared sizes before writing and by the bytes really
 * read while copying. The open callbacks in the list refer to the reader and the password, so both
 * must outlive it. Errors travel up as Status, and the handler alone turns them into answers and
 * removes folders it created.
 */
#include "archive/extract.h"

#include <sys/stat.h>

#include "archive/formats/errors.h"
#include "archive/formats/sevenzip_reader.h"
#include "archive/formats/zip_reader.h"
#include "archive/jobs.h"
#include "archive/listing.h"
#include "http/json_io.h"
#include "platform/file_system.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "storage/paths.h"
#include "storage/resolve.h"
#include "storage/usage_cache.h"

namespace zandel {
namespace {

constexpr size_t kCopyBufferBytes = size_t{1} << 20;

// The archive is found by sub_dir and name, the destination by dest and the optional subfolder;
// both pairs are resolved against the same storage base.
struct ArchiveExtractRequest {
  std::string name;
  std::string sub_dir;
  std::string dest;
  std::string subfolder;
  bool overwrite = false;
  std::string password;
};

[[maybe_unused]] void describeJson(JsonFields& f, ArchiveExtractRequest& r) {
  f("name", r.name);
  f("sub_dir", r.sub_dir);
  f("dest", r.dest);
  f("subfolder", r.subfolder);
  f("overwrite", r.overwrite);
  f("password", r.password);
}

// The field extracted carries the number of bytes written, files the number of files, and skipped
// the files left alone because their name was taken.
struct ArchiveExtractResponse {
  bool ok = true;
  int64_t extracted = 0;
  int64_t files = 0;
  int64_t skipped = 0;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const ArchiveExtractResponse& r) {
  w.beginObject();
  w.field("ok", r.ok);
  w.field("extracted", r.extracted);
  w.field("files", r.files);
  w.field("skipped", r.skipped);
  w.endObject();
}

// A wrong key often shows up only as damaged data, so with an entry marked encrypted every error
// counts as a password error. 7z entries are never marked here and depend on isEncryptedReadError.
bool isPasswordError(const archiveEntrySrc& entry, const Error& error) {
  return entry.encrypted || isEncryptedReadError(error);
}

// The folder part of a relative path ("" for a name alone).
std::string_view parentRel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// Copies one entry into a new file at `target` beneath `dest`, at most `room` bytes. The file
// appears under its name only when the whole entry arrived; an existing file stays as it was
// until then.
Status extractFile(const Request& request, const archiveEntrySrc& entry, const RootDir& dest,
                   const std::string& target, int64_t room, int64_t& copied) {
  // An archive may list a file without listing its folders, so the parents are made here and not
  // left to folder entries.
  RETURN_IF_ERROR(dest.makeFolders(parentRel(target)));
  auto stream = entry.open();
  if (!stream.ok()) {
    if (isPasswordError(entry, stream.error())) {
      return errArchivePassword;
    }
    return wrapError("чтение " + entry.name, std::move(stream).error());
  }
  // Created only after the entry has opened, so a refused password leaves no replacement file
  // behind.
  ASSIGN_OR_RETURN(ReplacementFile file, ReplacementFile::create(dest, target, "extract"));
  ctxReader reader(request, **stream);
  std::vector<char> buffer(kCopyBufferBytes);
  copied = 0;
  for (;;) {
    // One byte beyond the room is enough to know the entry does not fit.
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buffer.size()), room + 1 - copied));
    // A read of zero bytes would look like the end of the entry, so having no room even for the
    // probing byte must be reported before reading.
    if (want == 0) {
      return errQuotaExceeded;
    }
    auto got = reader.read(buffer.data(), want);
    if (!got.ok()) {
      // Cancellation is tested first, because for an encrypted entry isPasswordError accepts any
      // error and would turn a vanished client into a password prompt.
      if (got.error().is(errRequestCancelled) || !isPasswordError(entry, got.error())) {
        return std::move(got).error();
      }
      return errArchivePassword;
    }
    if (*got == 0) {
      break;
    }
    // With room 100 and 100 bytes copied, the next read asks for one byte: getting it makes 101
    // and fails, getting none means the entry fits exactly.
    if (copied + static_cast<int64_t>(*got) > room) {
      return errQuotaExceeded;
    }
    RETURN_IF_ERROR(file.write(std::string_view(buffer.data(), *got)));
    copied += static_cast<int64_t>(*got);
  }
  return file.commit(Durability::cached);
}

// The first folder of `rel` beneath `base` and its ancestors that does not exist yet ("" when
// it exists).
std::string firstMissingFolder(const RootDir& base, std::string_view rel) {
  std::string_view missing;
  // Climbs from the deepest folder and stops at the first one that exists. For "a/b/c" with only
  // "a" present, it passes "a/b/c" and "a/b" and gives "a/b", the one folder whose removal undoes
  // everything.
  for (std::string_view at = rel; !at.empty() && !base.existsNoFollow(at); at = parentRel(at)) {
    missing = at;
  }
  return std::string(missing);
}

// Fails on the first encrypted entry when no password was given, before any file is written. The
// callbacks keep references to the archive and the password, so neither may be a temporary.
Status openZipEntries(ZipReader& archive, const std::string& password,
                      std::vector<archiveEntrySrc>& entries) {
  const std::vector<ZipEntry>& all = archive.entries();
  entries.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const ZipEntry& entry = all[i];
    if (entry.encrypted() && password.empty()) {
      return errArchivePassword;
    }
    entries.push_back({entry.name, static_cast<int64_t>(entry.uncompressed_size),
                       entry.is_dir || entry.name.ends_with('/'), entry.encrypted(),
                       [&archive, i, &password] { return archive.openEntry(i, password); }});
  }
  return okStatus();
}

// The callbacks use openEntryInOrder with the entry's index; extractEntries calls them in
// ascending index order, leaving out folders and skipped files. Keep that order when changing
// either side.
void openSevenZipEntries(SevenZipArchive& archive, const std::string& password,
                         std::vector<archiveEntrySrc>& entries) {
  const std::vector<SevenZipEntry>& all = archive.entries();
  entries.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const SevenZipEntry& entry = all[i];
    entries.push_back({entry.name, static_cast<int64_t>(entry.size), entry.is_dir, false,
                       [&archive, i, &password] { return archive.openEntryInOrder(i, password); }});
  }
}

// Refuses, before anything is written, an archive whose declared file sizes pass the limit.
Status checkDeclaredSizes(const std::vector<archiveEntrySrc>& entries, int64_t limit) {
  int64_t sum = 0;
  for (const archiveEntrySrc& entry : entries) {
    if (entry.isDir || entry.size <= 0) {
      continue;
    }
    // Comparing with what is left avoids an overflowing sum: with limit 100 and 70 already
    // counted, a size of 40 exceeds 30 and is refused. Entries declaring nothing are passed over
    // above, and the limit in extractFile still bounds them.
    if (entry.size > limit - sum) {
      return errQuotaExceeded;
    }
    sum += entry.size;
  }
  return okStatus();
}

// Whether an element of `rel` is a name that listings and usage leave out: an entry written
// under it would take space no quota counts.
bool holdsReplacementTempName(std::string_view rel) {
  // Each element is tested, not just the last, since a folder with such a name would hide all the
  // files below it. Without a slash, substr takes the whole remainder.
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    if (isReplacementTempName(rel.substr(0, slash))) {
      return true;
    }
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  return false;
}

}  // namespace

// Rebuilds the path element by element, so doubled slashes and "." vanish. "C:\docs\.\a.txt" first
// becomes "C:/docs/./a.txt" and ends as "docs/a.txt".
std::optional<std::string> sanitizeArchiveName(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    if (c == '\\') {
      c = '/';
    }
  }
  std::string_view rest = text;
  if (rest.starts_with('/')) {
    rest.remove_prefix(1);
  }
  // Runs after one leading slash is gone, so "/C:/x" also becomes "x". Any character before the
  // colon counts as a drive.
  if (rest.size() >= 2 && rest[1] == ':') {
    rest.remove_prefix(2);
    while (rest.starts_with('/')) {
      rest.remove_prefix(1);
    }
  }
  std::string clean;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") {
      continue;
    }
    // Refused wherever it stands, even in "a/../b", which would stay inside the destination.
    if (part == "..") {
      return std::nullopt;
    }
    if (!clean.empty()) {
      clean += '/';
    }
    clean += part;
  }
  return clean;
}

// Works in two passes, so one bad name late in the archive stops the extraction while the
// destination is still untouched. When a name occurs twice, the second is skipped without
// overwrite, and replaces the first with it; both copies then count towards the limit.
Status extractEntries(const Request& request, const std::vector<archiveEntrySrc>& entries,
                      const RootDir& dest, int64_t limit, bool overwrite, ExtractTotals& totals) {
  // Every name is checked before anything is written.
  std::vector<std::string> targets(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    std::optional<std::string> rel = sanitizeArchiveName(entries[i].name);
    // A NUL would end the path early in a system call, so the name checked and the name used could
    // differ.
    if (!rel || rel->find('\0') != std::string::npos || holdsReplacementTempName(*rel)) {
      return Error("небезопасный путь в архиве: " + entries[i].name);
    }
    targets[i] = std::move(*rel);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    // Asked for each entry, so a long run of folders or skipped files also ends soon after the
    // client has gone.
    RETURN_IF_ERROR(requestAlive(request));
    const archiveEntrySrc& entry = entries[i];
    const std::string& target = targets[i];
    // An empty target stands for the destination folder itself, which is already open as dest.
    if (target.empty()) {
      continue;
    }
    if (entry.isDir) {
      RETURN_IF_ERROR(dest.makeFolders(target));
      continue;
    }
    if (!overwrite && dest.existsNoFollow(target)) {
      ++totals.skipped;
      continue;
    }
    int64_t copied = 0;
    // Each file gets only what earlier ones left: with limit 100 and 60 bytes written, its room is
    // 40. As extractFile never copies more than that, the difference cannot turn negative.
    RETURN_IF_ERROR(extractFile(request, entry, dest, target, limit - totals.bytes, copied));
    totals.bytes += copied;
    ++totals.files;
  }
  return okStatus();
}

Status extractArchive(const Request& request, ReadAt& input, std::string_view kind,
                      const RootDir& dest, int64_t limit, bool overwrite,
                      const std::string& password, ExtractTotals& totals) {
  if (kind != "zip" && kind != "7z") {
    return Error("распаковка поддерживается только для ZIP и 7z");
  }
  std::vector<archiveEntrySrc> entries;
  // Both readers are owned at function level, not inside the branches, because the callbacks in
  // entries still use them during extractEntries.
  std::unique_ptr<ZipReader> zip;
  std::unique_ptr<SevenZipArchive> seven_zip;
  if (kind == "7z") {
    auto opened = SevenZipArchive::open(input, password);
    if (!opened.ok()) {
      // A 7z directory can itself be encrypted, so a missing or wrong password may already make
      // opening fail. The error is passed on unchanged only when no password was given and the
      // signature does not match.
      if (!password.empty() || sevenZipSignatureOK(input)) {
        return errArchivePassword;
      }
      return std::move(opened).error();
    }
    seven_zip = std::move(opened).value();
    openSevenZipEntries(*seven_zip, password, entries);
  } else {
    ASSIGN_OR_RETURN(zip, ZipReader::open(input));
    RETURN_IF_ERROR(openZipEntries(*zip, password, entries));
  }
  RETURN_IF_ERROR(checkDeclaredSizes(entries, limit));
  return extractEntries(request, entries, dest, limit, overwrite, totals);
}

// Everything that can be refused without touching the disk is checked first; folders are created
// only after the password precheck and the limit. The slot is held until the handler returns.
void handleArchiveExtract(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  std::string username = currentUsername(request);
  auto storage = resolveStorage(request, NeedWrite::yes, NeedDownload::no);
  if (!storage.ok()) {
    return response.error(403, "Forbidden");
  }
  auto body = readJsonBody<ArchiveExtractRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  // Taken once the body is in: a client that never sends its body must not hold a slot.
  ArchiveSlots::Slot slot = archiveSlots().tryAcquire();
  if (!slot) {
    return response.error(429, "Слишком много одновременных распаковок, попробуйте позже");
  }
  ArchiveExtractRequest& req = *body;
  // Decoded once here, so the precheck and the extraction work with the same password.
  req.password = decodeArchivePassword(req.password);
  if (!validateFilename(req.name)) {
    return response.error(400, "Invalid filename");
  }
  std::string kind = archiveKind(req.name);
  if (kind != "zip" && kind != "7z") {
    return response.error(400, "Распаковка поддерживается только для ZIP и 7z");
  }
  auto archive = relativeToBase(*storage, {req.sub_dir, req.name});
  if (!archive.ok()) {
    return response.error(403, "Forbidden");
  }
  auto base = openAllowedBase(*storage, MissingBase::fail);
  if (!base.ok()) {
    return response.error(404, "Not found");
  }
  auto input = openArchiveFile(*base, *archive);
  if (!input.ok()) {
    return response.error(404, "Not found");
  }
  // Lets the client be asked for a password before any folder exists. A listing that fails for
  // another reason does not end the request; the extraction then reports its own error.
  ArchiveListing precheck = listArchive(**input, kind, req.password);
  if (!precheck.error && (precheck.need_password || precheck.wrong_password)) {
    return writeArchiveNeedPassword(response, precheck.wrong_password);
  }
  std::string dest_rel = cleanRel(req.dest);
  if (!req.subfolder.empty() && !validateFilename(req.subfolder)) {
    return response.error(400, "Invalid subfolder");
  }
  auto dest = relativeToBase(*storage, {dest_rel, req.subfolder});
  if (!dest.ok()) {
    return response.error(403, "Forbidden");
  }
  // The destination's own limit, fixed once for the whole request; below one byte, even an archive
  // of empty files is refused.
  int64_t limit = archiveByteLimit(storage->owner, *base, *dest, 0);
  if (limit < 1) {
    return response.error(403, "Недостаточно свободного места для распаковки");
  }
  // Everything this request creates goes again when it fails: the folders above the
  // destination that were missing as well as the destination itself.
  std::string created = firstMissingFolder(*base, *dest);
  // Does nothing when the destination was already there, so a failed request never deletes a
  // folder it did not create.
  auto remove_created = [&] {
    if (!created.empty()) {
      (void)base->removeTree(created);
    }
  };
  Status made = base->makeFolders(*dest);
  // The destination becomes a root of its own, which confines entries to it and not merely to the
  // storage base.
  auto dest_root = made.ok() ? base->openSub(*dest) : Result<RootDir>(made.error());
  if (!dest_root.ok()) {
    // makeFolders may have made some of the levels before it failed.
    remove_created();
    return response.error(500, dest_root.error().message());
  }
  ExtractTotals totals;
  Status extracted = extractArchive(request, **input, kind, *dest_root, limit, req.overwrite,
                                    req.password, totals);
  if (!extracted.ok()) {
    remove_created();
    const Error& error = extracted.error();
    if (request.cancelled() || error.is(errRequestCancelled)) {
      return;
    }
    if (error.is(errArchivePassword)) {
      // The flag tells a wrong password from a missing one: it is true when the client had sent
      // one.
      return writeArchiveNeedPassword(response, !req.password.empty());
    }
    if (error.is(errQuotaExceeded)) {
      return response.error(
          403, "Недостаточно места для распаковки (квота или свободное место на диске)");
    }
    return response.error(500, "Ошибка распаковки: " + error.message());
  }
  if (totals.bytes >= 1) {
    usageCache().Adjust(storage->owner, totals.bytes);
  } else {
    usageCache().Invalidate(storage->owner);
  }
  logAction(username, "EXTRACT",
            "Extracted " + req.name + " to " + dest_rel + " (" + std::to_string(totals.bytes) +
                " bytes, " + std::to_string(totals.files) + " files, " +
                std::to_string(totals.skipped) + " skipped)");
  sendJson(response, ArchiveExtractResponse{true, totals.bytes, totals.files, totals.skipped});
}

}  // namespace zandel
