/*
 * Packs selected files and folders into a ZIP file in answer to a POST. The handler turns the
 * requested names into paths beneath the allowed base and settles the byte limit before it creates
 * anything; addToZipEntries then stores each source, walking folders with ZipTreeVisitor, while
 * addEntry decides what becomes of each item. Compressed bytes go from the ZipWriter through
 * limitWriter and ArchiveFileSink into a ReplacementFile. Sources are deleted only after that file
 * has been committed.
 */
#include "archive/create.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "archive/jobs.h"
#include "archive/listing.h"
#include "base/strings.h"
#include "http/json_io.h"
#include "platform/file_system.h"
#include "platform/mounts.h"
#include "platform/tree_walk.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "storage/containment.h"
#include "storage/paths.h"
#include "storage/resolve.h"
#include "storage/usage_cache.h"

namespace zandel {
namespace {

// Writes to the archive file in large pieces: the ZIP writer emits headers of a few dozen bytes
// between the compressed blocks.
constexpr size_t kFileBufferBytes = size_t{1} << 20;

struct ArchiveCreateRequest {
  std::string name;
  // The folder the targets are named in, and the archive's own folder when `dest` is blank.
  std::string sub_dir;
  std::string dest;
  std::vector<std::string> targets;
  std::string password;
  // Counts only together with a password: "aes128" and "zipcrypto" select those schemes, any other
  // text AES-256.
  std::string method;
  bool delete_sources = false;
  bool overwrite = false;
};

[[maybe_unused]] void describeJson(JsonFields& f, ArchiveCreateRequest& r) {
  f("name", r.name);
  f("sub_dir", r.sub_dir);
  f("dest", r.dest);
  f("targets", r.targets);
  f("password", r.password);
  f("method", r.method);
  f("delete_sources", r.delete_sources);
  f("overwrite", r.overwrite);
}

struct ArchiveCreateResponse {
  bool ok = true;
  std::string name;
  int64_t size = 0;
  int64_t files = 0;
  // Repeats the request's delete_sources; what was nevertheless kept is listed in `preserved`.
  bool deleted = false;
  // Has a value only when deletion was asked for and something was left in place.
  std::optional<std::vector<std::string>> preserved;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const ArchiveCreateResponse& r) {
  w.beginObject();
  w.field("ok", r.ok);
  w.field("name", r.name);
  w.field("size", r.size);
  w.field("files", r.files);
  w.field("deleted", r.deleted);
  w.field("preserved", r.preserved);
  w.endObject();
}

// One selected source.
struct srcInfo {    // NOLINT(readability-identifier-naming): the documented name
  std::string rel;  // beneath the allowed base
  std::string name;
};

// The archive file under construction as a buffered sink.
class ArchiveFileSink final : public ByteSink {
 public:
  // Reserving the full size once means that appends never reallocate, as write() keeps the buffer
  // within kFileBufferBytes.
  explicit ArchiveFileSink(ReplacementFile& file) : file_(file) {
    buffer_.reserve(kFileBufferBytes);
  }
  // With 1,048,000 bytes buffered, a piece of 1,000 would pass the 1,048,576 limit, so the buffer
  // is written out first and the piece then starts a new one.
  Status write(std::string_view data) override {
    if (buffer_.size() + data.size() > kFileBufferBytes) {
      RETURN_IF_ERROR(flush());
    }
    // Large pieces skip the buffer. Order is kept: had even one byte been buffered, the test above
    // would have flushed it already.
    if (data.size() >= kFileBufferBytes) {
      return file_.write(data);
    }
    buffer_.append(data);
    return okStatus();
  }
  // Must be called after the last write, since nothing else writes out a partly filled buffer. The
  // buffer is emptied even when the write fails, so the failed bytes are not tried again.
  Status flush() {
    Status written = file_.write(buffer_);
    buffer_.clear();
    return written;
  }

 private:
  ReplacementFile& file_;
  std::string buffer_;
};

ZipFileOptions entryOptions(const std::string& password, const std::string& method) {
  ZipFileOptions options;
  options.method = ZipMethod::kDeflate;
  if (!password.empty()) {
    options.password = password;
    if (method == "aes128") {
      options.encryption = ZipEncryption::kAes128;
    } else if (method == "zipcrypto") {
      options.encryption = ZipEncryption::kZipCrypto;
    } else {
      // An unknown or empty method falls here, so a misspelt one still yields an encrypted
      // archive.
      options.encryption = ZipEncryption::kAes256;
    }
  }
  return options;
}

// Shared by the steps of one source's walk. It holds references, so the request, the writer and
// the skip list must outlive it.
struct WalkState {
  const Request& request;
  ZipWriter& zip;
  ZipFileOptions options;
  const std::vector<FileIdentity>& skip;
  // Counts stored files; folders and skipped entries are left out.
  int64_t files = 0;
};

// Stores one entry found in the open folder `folder_fd` under `name`, as `entry_name` in the
// archive; says whether the walk goes into it (folders only).
Result<Descend> addEntry(WalkState& state, int folder_fd, const std::string& name,
                         const std::string& entry_name, const struct stat& info,
                         const std::string& path) {
  // Checked before each entry, so that a walk over many small files or empty folders also stops
  // soon after the client leaves.
  RETURN_IF_ERROR(requestAlive(state.request));
  // Device and inode identify a file whatever its path, so a hard link to a skipped file is
  // recognised too.
  FileIdentity identity{info.st_dev, info.st_ino};
  // Links are left out rather than followed, which could lead out of the selected folder. These
  // entries are passed over without an error and do not count as files.
  if (S_ISLNK(info.st_mode) || isReplacementTempName(name) ||
      std::find(state.skip.begin(), state.skip.end(), identity) != state.skip.end()) {
    return Descend::no;
  }
  if (S_ISDIR(info.st_mode)) {
    // The trailing slash marks a folder in a ZIP file. Storing the folder itself keeps it in the
    // archive even when it is empty.
    RETURN_IF_ERROR(
        state.zip.addFolder(entry_name + "/", info.st_mtim.tv_sec, 0, ZipMethod::kDeflate));
    return Descend::yes;
  }
  // Without blocking: a pipe or device is stored empty rather than read for ever.
  Fd file(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NOFOLLOW makes the open fail if a link has taken the name since it was examined. A file that
  // cannot be opened fails the whole archive instead of being silently missing from it.
  if (!file.valid()) {
    return systemError("open " + path, errno);
  }
  ASSIGN_OR_RETURN(ByteSink * entry,
                   state.zip.beginFile(entry_name, info.st_mtim.tv_sec, 0, state.options));
  // Stops at once, with the cancellation error, when the client has gone.
  RETURN_IF_ERROR(
      copyOpenFile(file.get(), path, *entry, [&state] { return requestAlive(state.request); }));
  RETURN_IF_ERROR(state.zip.finishFile());
  ++state.files;
  return Descend::no;
}

// The content of a selected folder, in name order, by descriptors: no link is followed and a
// deep tree cannot exhaust the worker's stack.
class ZipTreeVisitor final : public TreeVisitor {
 public:
  ZipTreeVisitor(WalkState& state, std::string prefix, std::string path)
      : state_(state), prefix_(std::move(prefix)), path_(std::move(path)) {}

  // `rel` is relative to the selected folder: with prefix "docs", "a/b.txt" is stored as
  // "docs/a/b.txt". The path passed last serves for error messages.
  Result<Descend> visit(int folder_fd, const std::string& name, const std::string& rel,
                        const struct stat& info) override {
    return addEntry(state_, folder_fd, name, prefix_ + "/" + zipEntryName(rel), info,
                    path_ + "/" + rel);
  }
  // Answers with an error, not okStatus(), so that an unreadable folder is not quietly left out of
  // the archive. An empty `rel` means the selected folder itself.
  Status unreadable(const std::string& rel, std::string_view operation, int errno_value) override {
    return systemError(std::string(operation) + " " + (rel.empty() ? path_ : path_ + "/" + rel),
                       errno_value);
  }
  Status alive() override { return requestAlive(state_.request); }

 private:
  WalkState& state_;
  std::string prefix_;
  std::string path_;
};

}  // namespace

// Stores the source itself first, then its content if it is a folder. Entry names begin at the
// source's last component, so "work/docs" appears as "docs/" in the archive. Returns the number of
// files stored, which is 0 for a source that addEntry skips.
Result<int64_t> addToZipEntries(const Request& request, ZipWriter& zip, const RootDir& base,
                                std::string_view source, const std::string& password,
                                const std::string& method, const std::vector<FileIdentity>& skip) {
  WalkState state{request, zip, entryOptions(password, method), skip};
  ASSIGN_OR_RETURN(ParentAndName parent, base.openParent(source));
  std::string path = base.nameOf(source);
  struct stat info {};
  // Examines a link itself, not its target, so a link selected directly is skipped just like one
  // found inside a folder.
  if (::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return systemError("lstat " + path, errno);
  }
  ASSIGN_OR_RETURN(Descend descend, addEntry(state, parent.folder.get(), parent.name,
                                             zipEntryName(parent.name), info, path));
  if (descend == Descend::yes) {
    // The folder is opened by name again after it was examined; O_DIRECTORY and O_NOFOLLOW make
    // this fail if a file or link has replaced it meanwhile.
    Fd folder(::openat(parent.folder.get(), parent.name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
      return systemError("open " + path, errno);
    }
    ZipTreeVisitor visitor(state, zipEntryName(parent.name), path);
    RETURN_IF_ERROR(walkTree(std::move(folder), visitor));
  }
  return state.files;
}

void handleArchiveCreate(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  std::string username = currentUsername(request);
  auto storage = resolveStorage(request, NeedWrite::yes, NeedDownload::no);
  if (!storage.ok()) {
    return response.error(403, "Forbidden");
  }
  auto body = readJsonBody<ArchiveCreateRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  // Taken once the body is in: a client that never sends its body must not hold a slot.
  ArchiveSlots::Slot slot = archiveSlots().tryAcquire();
  // No waiting for a free slot: the client is told to try later. The slot is held until the
  // handler returns, so the deletion of the sources falls under it too.
  if (!slot) {
    return response.error(429, "Слишком много одновременных архиваций, попробуйте позже");
  }
  ArchiveCreateRequest& req = *body;
  req.password = decodeArchivePassword(req.password);
  std::string name(trimUnicodeSpace(req.name));
  if (name.empty()) {
    return response.error(400, "Укажите имя архива");
  }
  std::string lower = asciiLower(name);
  // Compared in lower case: "Backup.ZIP" stays as it is, while "backup.tar" becomes
  // "backup.tar.zip". The name is validated afterwards, so the check sees the final form.
  if (!(lower.size() > 3 && lower.ends_with(".zip"))) {
    name += ".zip";
  }
  if (!validateFilename(name)) {
    return response.error(400, "Invalid filename");
  }
  std::string source_rel = cleanRel(req.sub_dir);
  std::string archive_rel = trimUnicodeSpace(req.dest).empty() ? source_rel : cleanRel(req.dest);
  auto archive = relativeToBase(*storage, {archive_rel, name});
  if (!archive.ok()) {
    return response.error(403, "Forbidden");
  }
  // A missing base (an owner without a folder) shows as missing sources below.
  auto base = openAllowedBase(*storage, MissingBase::fail);
  // Turns a missing base into an ordinary lookup error, so the checks below need not test `base`
  // themselves.
  auto examine = [&](std::string_view rel) -> Result<struct stat> {
    if (!base.ok()) {
      return base.error();
    }
    return base->lstat(rel);
  };
  auto at_archive = examine(*archive);
  // Only something other than a folder counts as an earlier archive; in other cases the size
  // passed to the byte limit is 0.
  int64_t existing = at_archive.ok() && !S_ISDIR(at_archive->st_mode) ? at_archive->st_size : 0;
  bool archive_exists = at_archive.ok() && !S_ISDIR(at_archive->st_mode);
  if (archive_exists && !req.overwrite) {
    return response.error(409, "Файл уже существует");
  }
  if (req.targets.empty()) {
    return response.error(400, "Не выбрано ни одного файла");
  }
  std::vector<srcInfo> sources;
  for (const std::string& target : req.targets) {
    std::string trimmed(trimUnicodeSpace(target));
    // These name no item of their own and are passed over; if nothing else was selected, the empty
    // list is refused below.
    if (trimmed.empty() || trimmed == "." || trimmed == "..") {
      continue;
    }
    if (!validateFilename(trimmed)) {
      return response.error(400, "Invalid filename");
    }
    auto rel = relativeToBase(*storage, {source_rel, trimmed});
    if (!rel.ok()) {
      return response.error(403, "Forbidden");
    }
    // Drops the archive's own path and repeats: "a.txt" and " a.txt " are equal once trimmed, and
    // would otherwise be stored twice under one name.
    if (*rel == *archive || std::any_of(sources.begin(), sources.end(), [&](const srcInfo& source) {
          return source.rel == *rel;
        })) {
      continue;
    }
    // One missing source refuses the whole request while nothing has been written yet.
    if (!examine(*rel).ok()) {
      return response.error(404, "Не найдено: " + trimmed);
    }
    sources.push_back({std::move(rel).value(), std::move(trimmed)});
  }
  if (sources.empty()) {
    return response.error(400, "Не выбрано ни одного файла");
  }
  // `base` can be dereferenced from here on: the list is not empty, and each source in it was
  // found through an opened base.
  int64_t limit = archiveByteLimit(storage->owner, *base, *archive, existing);
  if (limit < 1) {
    return response.error(403, "Недостаточно свободного места для создания архива");
  }
  // The archive is written under a temporary name beside its place and renamed there once
  // complete, so a failed or cancelled creation leaves any earlier file of that name intact.
  if (at_archive.ok() && S_ISDIR(at_archive->st_mode)) {
    return response.error(500, systemError("open " + base->nameOf(*archive), EISDIR).message());
  }
  auto file = ReplacementFile::create(*base, *archive, "archive");
  if (!file.ok()) {
    return response.error(500, file.error().message());
  }
  ArchiveFileSink file_sink(*file);
  // Sits between the ZIP writer and the buffer, so the limit applies to the bytes of the archive
  // itself, not to the size of the sources.
  limitWriter limited(file_sink, limit);
  int64_t files = 0;
  // An archive inside a selected folder never holds itself, nor the file it replaces.
  std::vector<FileIdentity> skip;
  if (struct stat temp{}; ::fstat(file->fd(), &temp) == 0) {
    skip.push_back({temp.st_dev, temp.st_ino});
  }
  if (archive_exists) {
    skip.push_back({at_archive->st_dev, at_archive->st_ino});
  }
  // A lambda, so that the error macros leave only this block and every failure reaches the single
  // place below that chooses the answer.
  Status written = [&]() -> Status {
    // Entries and blocks of large files are compressed on every CPU; the archive file is still
    // written by this thread, in order.
    ZipWriter zip(limited, ZipWriterOptions{.parallelism = 0});
    for (const srcInfo& source : sources) {
      ASSIGN_OR_RETURN(int64_t added, addToZipEntries(request, zip, *base, source.rel, req.password,
                                                      req.method, skip));
      files += added;
    }
    // The order is essential: finish() writes the ZIP directory that closes the archive, flush()
    // moves the last buffered bytes to the file, and only then may commit() put it in place.
    // Committing earlier would publish an archive without its end.
    RETURN_IF_ERROR(zip.finish());
    RETURN_IF_ERROR(file_sink.flush());
    return file->commit(Durability::cached);
  }();
  if (!written.ok()) {
    const Error& error = written.error();
    // Nobody is left to read an answer, so none is written.
    if (request.cancelled() || error.is(errRequestCancelled)) {
      return;
    }
    if (error.is(errQuotaExceeded)) {
      return response.error(
          403, "Недостаточно места для создания архива (квота или свободное место на диске)");
    }
    return response.error(500, "Ошибка создания архива: " + error.message());
  }
  // The archive is already in place, so a failed lookup only reports a size of 0 and does not fail
  // the request.
  auto made = base->lstat(*archive);
  int64_t size = made.ok() ? made->st_size : 0;
  std::optional<std::vector<std::string>> preserved;
  if (req.delete_sources) {
    std::set<std::string> mounts = mountPoints();
    std::vector<std::string> kept;
    for (const srcInfo& source : sources) {
      // Such a source is kept and reported by name; a mount point is one of these cases.
      if (safePath(*archive, source.rel) || mounts.contains(base->pathOf(source.rel))) {
        kept.push_back(source.name);
        continue;
      }
      // The first failure ends the loop. Sources removed before it stay removed and the archive
      // remains, hence the usage figures are dropped on this path too.
      if (Status removed = base->removeTree(source.rel, kept); !removed.ok()) {
        usageCache().Invalidate(storage->owner);
        return response.error(500, "Архив создан, но не удалось удалить исходные файлы: " +
                                       removed.error().message());
      }
    }
    if (!kept.empty()) {
      preserved = std::move(kept);
    }
  }
  // Comes after both the creation and the deletion, so the next usage figure reflects the two
  // together.
  usageCache().Invalidate(storage->owner);
  logAction(username, "ARCHIVE",
            "Created " + name + " in " + archive_rel + " (" + std::to_string(size) + " bytes, " +
                std::to_string(files) +
                " files, delete_sources=" + (req.delete_sources ? "true" : "false") + ")");
  sendJson(response, ArchiveCreateResponse{true, name, size, files, req.delete_sources,
                                           std::move(preserved)});
}

}  // namespace zandel
