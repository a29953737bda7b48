#include "files/edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/disk_space.h"
#include "platform/file_system.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "storage/paths.h"
#include "storage/quota.h"
#include "storage/resolve.h"
#include "storage/usage_cache.h"

namespace zandel {
namespace {

constexpr size_t kMaxSaveBytes = 10485760;

// The storage of the request, resolved with the write right; the refusal is 403.
std::optional<StorageTarget> writableStorage(const Request& request) {
  auto storage = resolveStorage(request, NeedWrite::yes, NeedDownload::no);
  if (!storage.ok()) {
    return std::nullopt;
  }
  return std::move(storage).value();
}

// The path of `name` in the request's folder, when it stays inside the allowed base.
std::optional<std::string> entryPath(const Request& request, const StorageTarget& storage,
                                     std::string_view name) {
  std::string path = joinPath({storage.owner_root, request.queryValue("sub_dir"), name});
  if (!safePath(path, storage.allowed_base)) {
    return std::nullopt;
  }
  return path;
}

// How a route takes the "name" parameter.
enum class NameForm { asSent, normalized };

// The entry a single-entry route works on.
struct EntryTarget {
  StorageTarget storage;
  std::string name;
  std::string path;
};

// The common start of save, create, mkdir and delete: the method, the storage with the write
// right, the name's check and the containment test, in that order. Answers the refusal itself
// and then returns nullopt.
std::optional<EntryTarget> beginEntryRoute(const Request& request, Response& response,
                                           std::string_view method, NameForm form,
                                           std::string_view invalid_name) {
  if (request.method() != method) {
    response.error(405, "Method not allowed");
    return std::nullopt;
  }
  auto storage = writableStorage(request);
  if (!storage) {
    response.error(403, "Forbidden");
    return std::nullopt;
  }
  std::string name = request.queryValue("name");
  if (form == NameForm::normalized) {
    name = normalizeFileName(name);
  }
  if (!validateFilename(name)) {
    response.error(400, invalid_name);
    return std::nullopt;
  }
  std::optional<std::string> path = entryPath(request, *storage, name);
  if (!path) {
    response.error(403, "Forbidden");
    return std::nullopt;
  }
  return EntryTarget{std::move(*storage), std::move(name), std::move(*path)};
}

// Writes `data` to a new file beside `path` and renames it over `path` only once complete and
// on disk, so a failed write leaves any earlier file as it was and no partial file behind.
Status replaceFile(const std::string& path, std::string_view data) {
  ASSIGN_OR_RETURN(ReplacementFile file, ReplacementFile::create(path, "save"));
  RETURN_IF_ERROR(file.write(data));
  return file.commit(Durability::synced);
}

}  // namespace

void handleSaveFile(Request& request, Response& response) {
  auto entry = beginEntryRoute(request, response, "POST", NameForm::asSent, "Invalid filename");
  if (!entry) {
    return;
  }
  const std::string& name = entry->name;
  const std::string& path = entry->path;
  auto body = request.readBody(kMaxSaveBytes);
  if (!body.ok()) {
    return response.error(413, "File too large (max 10 MB)");
  }
  const std::string& owner = entry->storage.owner;
  auto new_size = static_cast<int64_t>(body->size());
  int64_t old_size = 0;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    old_size = info.st_size;
  }
  int64_t growth = new_size - old_size;
  if (effectiveQuotaBytes(owner) < usageCache().Get(owner) + growth) {
    return response.error(403, "Quota exceeded");
  }
  if (growth > 0) {
    if (auto remaining = diskQuotaRemaining(path); remaining && *remaining < growth) {
      return response.error(403, "Quota exceeded (disk)");
    }
    int64_t free = diskSpaceBytes(parentPath(path)).free;
    if (free > 0 && free < growth) {
      return response.error(507, "Not enough disk space");
    }
  }
  if (Status written = replaceFile(path, *body); !written.ok()) {
    return response.error(500, written.error().message());
  }
  usageCache().Adjust(owner, growth);
  logAction(currentUsername(request), "EDIT_FILE",
            "Saved: " + name + " (" + std::to_string(new_size) + " bytes)");
  response.send("");
}

void handleCreateTextFile(Request& request, Response& response) {
  auto entry = beginEntryRoute(request, response, "POST", NameForm::normalized, "Invalid filename");
  if (!entry) {
    return;
  }
  const std::string& name = entry->name;
  const std::string& path = entry->path;
  // An existing entry of that name is left as it is; the answer is the same.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    response.setStatus(201);
    return response.send("");
  }
  if (fd < 0) {
    return response.error(500, systemError("open " + path, errno).message());
  }
  ::close(fd);
  usageCache().Invalidate(entry->storage.owner);
  logAction(currentUsername(request), "CREATE_FILE", "Created file: " + name);
  response.setStatus(201);
  response.send("");
}

void handleMkdir(Request& request, Response& response) {
  auto entry =
      beginEntryRoute(request, response, "POST", NameForm::normalized, "Invalid folder name");
  if (!entry) {
    return;
  }
  const std::string& name = entry->name;
  const std::string& path = entry->path;
  if (Status made = makeFolders(path); !made.ok()) {
    return response.error(500, made.error().message());
  }
  logAction(currentUsername(request), "MKDIR", "Created folder: " + name);
  response.setStatus(201);
  response.send("");
}

void handleRenameFile(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto storage = writableStorage(request);
  if (!storage) {
    return response.error(403, "Forbidden");
  }
  std::string name = request.queryValue("name");
  std::string new_name = normalizeFileName(request.queryValue("new_name"));
  if (!validateFilename(name) || !validateFilename(new_name)) {
    return response.error(400, "Invalid filename");
  }
  std::optional<std::string> source = entryPath(request, *storage, name);
  std::optional<std::string> destination = entryPath(request, *storage, new_name);
  if (!source || !destination) {
    return response.error(403, "Forbidden");
  }
  struct stat info {};
  if (::lstat(source->c_str(), &info) != 0) {
    return response.error(404, "Not found");
  }
  if (::lstat(destination->c_str(), &info) == 0) {
    return response.error(409, "Already exists");
  }
  if (::rename(source->c_str(), destination->c_str()) != 0) {
    return response.error(500, systemError("rename " + *source, errno).message());
  }
  usageCache().Invalidate(storage->owner);
  logAction(currentUsername(request), "RENAME", "Renamed: " + name + " -> " + new_name);
  response.send("");
}

void handleDeleteFile(Request& request, Response& response) {
  auto entry = beginEntryRoute(request, response, "DELETE", NameForm::asSent, "Invalid filename");
  if (!entry) {
    return;
  }
  const std::string& name = entry->name;
  const std::string& path = entry->path;
  struct stat info {};
  std::optional<int64_t> file_size;
  if (::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    file_size = info.st_size;
  }
  if (Status removed = removeTree(path); !removed.ok()) {
    return response.error(500, removed.error().message());
  }
  if (file_size) {
    usageCache().Adjust(entry->storage.owner, -*file_size);
  } else {
    usageCache().Invalidate(entry->storage.owner);
  }
  logAction(currentUsername(request), "DELETE",
            "Deleted: " + request.queryValue("sub_dir") + "/" + name);
  response.send("");
}

}  // namespace zandel
