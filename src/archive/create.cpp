#include "archive/create.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "archive/jobs.h"
#include "auth/user_delete.h"
#include "base/strings.h"
#include "http/json_io.h"
#include "platform/file_system.h"
#include "platform/mounts.h"
#include "server/audit_log.h"
#include "server/middleware.h"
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
  std::string sub_dir;
  std::string dest;
  std::vector<std::string> targets;
  std::string password;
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
  bool deleted = false;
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
struct srcInfo {  // NOLINT(readability-identifier-naming): the documented name
  std::string path;
  std::string name;
};

// The archive file under construction as a buffered sink.
class ArchiveFileSink final : public ByteSink {
 public:
  explicit ArchiveFileSink(ReplacementFile& file) : file_(file) {
    buffer_.reserve(kFileBufferBytes);
  }
  Status write(std::string_view data) override {
    if (buffer_.size() + data.size() > kFileBufferBytes) {
      RETURN_IF_ERROR(flush());
    }
    if (data.size() >= kFileBufferBytes) {
      return file_.write(data);
    }
    buffer_.append(data);
    return okStatus();
  }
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
      options.encryption = ZipEncryption::kAes256;
    }
  }
  return options;
}

struct WalkState {
  const Request& request;
  ZipWriter& zip;
  const std::string& parent;
  ZipFileOptions options;
  const std::vector<std::string>& skip;
  int64_t files = 0;
};

Status addPath(WalkState& state, const std::string& path) {
  RETURN_IF_ERROR(requestAlive(state.request));
  if (std::find(state.skip.begin(), state.skip.end(), path) != state.skip.end()) {
    return okStatus();
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return systemError("lstat " + path, errno);
  }
  std::string name = path.substr(state.parent == "/" ? 1 : state.parent.size() + 1);
  if (S_ISLNK(info.st_mode)) {
    return okStatus();
  }
  if (S_ISDIR(info.st_mode)) {
    ASSIGN_OR_RETURN(std::vector<std::string> children, readFolderNames(path));
    RETURN_IF_ERROR(state.zip.addFolder(name + "/", info.st_mtim.tv_sec, 0, ZipMethod::kDeflate));
    for (const std::string& child : children) {
      RETURN_IF_ERROR(addPath(state, path + "/" + child));
    }
    return okStatus();
  }
  ASSIGN_OR_RETURN(ByteSink * entry,
                   state.zip.beginFile(name, info.st_mtim.tv_sec, 0, state.options));
  // Stops at once, with the cancellation error, when the client has gone.
  RETURN_IF_ERROR(copyRegularFile(path, *entry, [&state] { return requestAlive(state.request); }));
  RETURN_IF_ERROR(state.zip.finishFile());
  ++state.files;
  return okStatus();
}

bool isFile(const std::string& path, int64_t& size) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return false;
  }
  size = info.st_size;
  return true;
}

}  // namespace

Result<int64_t> addToZipEntries(const Request& request, ZipWriter& zip, const std::string& source,
                                const std::string& parent, const std::string& password,
                                const std::string& method, const std::vector<std::string>& skip) {
  WalkState state{request, zip, parent, entryOptions(password, method), skip};
  RETURN_IF_ERROR(addPath(state, source));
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
  if (!slot) {
    return response.error(429, "Слишком много одновременных архиваций, попробуйте позже");
  }
  ArchiveCreateRequest& req = *body;
  std::string name(trimUnicodeSpace(req.name));
  if (name.empty()) {
    return response.error(400, "Укажите имя архива");
  }
  std::string lower = asciiLower(name);
  if (!(lower.size() > 3 && lower.ends_with(".zip"))) {
    name += ".zip";
  }
  if (!validateFilename(name)) {
    return response.error(400, "Invalid filename");
  }
  std::string source_rel = cleanRel(req.sub_dir);
  std::string archive_rel = trimUnicodeSpace(req.dest).empty() ? source_rel : cleanRel(req.dest);
  std::string archive_path = joinPath({storage->owner_root, archive_rel, name});
  if (!safePath(archive_path, storage->allowed_base)) {
    return response.error(403, "Forbidden");
  }
  int64_t existing = 0;
  bool archive_exists = isFile(archive_path, existing);
  if (archive_exists && !req.overwrite) {
    return response.error(409, "Файл уже существует");
  }
  if (req.targets.empty()) {
    return response.error(400, "Не выбрано ни одного файла");
  }
  std::vector<srcInfo> sources;
  for (const std::string& target : req.targets) {
    std::string trimmed(trimUnicodeSpace(target));
    if (trimmed.empty() || trimmed == "." || trimmed == "..") {
      continue;
    }
    if (!validateFilename(trimmed)) {
      return response.error(400, "Invalid filename");
    }
    std::string path = joinPath({storage->owner_root, source_rel, trimmed});
    if (!safePath(path, storage->allowed_base)) {
      return response.error(403, "Forbidden");
    }
    if (path == archive_path ||
        std::any_of(sources.begin(), sources.end(),
                    [&](const srcInfo& source) { return source.path == path; })) {
      continue;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      return response.error(404, "Не найдено: " + trimmed);
    }
    sources.push_back({std::move(path), std::move(trimmed)});
  }
  if (sources.empty()) {
    return response.error(400, "Не выбрано ни одного файла");
  }
  int64_t limit = archiveByteLimit(storage->owner, archive_path, existing);
  if (limit < 1) {
    return response.error(403, "Недостаточно свободного места для создания архива");
  }
  // The archive is written under a temporary name beside its place and renamed there once
  // complete, so a failed or cancelled creation leaves any earlier file of that name intact.
  struct stat at {};
  if (::lstat(archive_path.c_str(), &at) == 0 && S_ISDIR(at.st_mode)) {
    return response.error(500, systemError("open " + archive_path, EISDIR).message());
  }
  auto file = ReplacementFile::create(archive_path, "archive");
  if (!file.ok()) {
    return response.error(500, file.error().message());
  }
  ArchiveFileSink file_sink(*file);
  limitWriter limited(file_sink, limit);
  int64_t files = 0;
  // An archive inside a selected folder never holds itself, nor the file it replaces.
  const std::vector<std::string> skip = {file->tempPath(), archive_path};
  Status written = [&]() -> Status {
    // Entries and blocks of large files are compressed on every CPU; the archive file is still
    // written by this thread, in order.
    ZipWriter zip(limited, ZipWriterOptions{.parallelism = 0});
    for (const srcInfo& source : sources) {
      ASSIGN_OR_RETURN(int64_t added,
                       addToZipEntries(request, zip, source.path, parentPath(source.path),
                                       req.password, req.method, skip));
      files += added;
    }
    RETURN_IF_ERROR(zip.finish());
    RETURN_IF_ERROR(file_sink.flush());
    return file->commit(Durability::cached);
  }();
  if (!written.ok()) {
    const Error& error = written.error();
    if (request.cancelled() || error.is(errRequestCancelled)) {
      return;
    }
    if (error.is(errQuotaExceeded)) {
      return response.error(
          403, "Недостаточно места для создания архива (квота или свободное место на диске)");
    }
    return response.error(500, "Ошибка создания архива: " + error.message());
  }
  int64_t size = 0;
  (void)isFile(archive_path, size);
  std::optional<std::vector<std::string>> preserved;
  if (req.delete_sources) {
    std::set<std::string> mounts = mountPoints();
    std::vector<std::string> kept;
    for (const srcInfo& source : sources) {
      if (safePath(archive_path, source.path) || mounts.contains(cleanPath(source.path))) {
        kept.push_back(source.name);
        continue;
      }
      if (Status removed = removeTreeNoMount(source.path, mounts, kept); !removed.ok()) {
        usageCache().Invalidate(storage->owner);
        return response.error(500, "Архив создан, но не удалось удалить исходные файлы: " +
                                       removed.error().message());
      }
    }
    if (!kept.empty()) {
      preserved = std::move(kept);
    }
  }
  usageCache().Invalidate(storage->owner);
  logAction(username, "ARCHIVE",
            "Created " + name + " in " + archive_rel + " (" + std::to_string(size) + " bytes, " +
                std::to_string(files) +
                " files, delete_sources=" + (req.delete_sources ? "true" : "false") + ")");
  sendJson(response, ArchiveCreateResponse{true, name, size, files, req.delete_sources,
                                           std::move(preserved)});
}

}  // namespace zandel
