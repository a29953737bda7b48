#include "files/edit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/beneath.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "server/state.h"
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

// How a route takes the "name" parameter.
enum class NameForm { asSent, normalized };

// The entry a single-entry route works on.
struct EntryTarget {
  StorageTarget storage;
  std::string name;
  // The entry beneath the allowed base, or why the base could not be opened.
  Result<StoragePath> entry;
};

// The common start of save, create, mkdir and delete: the method, the storage with the write
// right, the name's check and the containment test, in that order. Answers the refusal itself
// and then returns nullopt. A base that cannot be opened is left for the route to answer.
std::optional<EntryTarget> beginEntryRoute(const Request& request, Response& response,
                                           std::string_view method, NameForm form,
                                           std::string_view invalid_name,
                                           MissingBase missing = MissingBase::fail) {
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
  auto entry = entryInStorage(*storage, request.queryValue("sub_dir"), name, missing);
  if (!entry.ok() && entry.error().is(errOutsideBase)) {
    response.error(403, "Forbidden");
    return std::nullopt;
  }
  return EntryTarget{std::move(*storage), std::move(name), std::move(entry)};
}

// Writes `data` to a new file beside the entry and renames it over the entry only once
// complete, so a failed write leaves any earlier file as it was and no partial file behind.
Status replaceFile(const StoragePath& entry, std::string_view data) {
  ASSIGN_OR_RETURN(ReplacementFile file, ReplacementFile::create(entry.base, entry.rel, "save"));
  RETURN_IF_ERROR(file.write(data));
  return file.commit(appConfig().SyncWrites ? Durability::synced : Durability::cached);
}

}  // namespace

void handleSaveFile(Request& request, Response& response) {
  auto target = beginEntryRoute(request, response, "POST", NameForm::asSent, "Invalid filename");
  if (!target) {
    return;
  }
  const std::string& name = target->name;
  auto body = request.readBody(kMaxSaveBytes);
  if (!body.ok()) {
    return response.error(413, "File too large (max 10 MB)");
  }
  if (!target->entry.ok()) {
    return response.error(500, target->entry.error().message());
  }
  const StoragePath& entry = *target->entry;
  const std::string& owner = target->storage.owner;
  auto new_size = static_cast<int64_t>(body->size());
  int64_t old_size = 0;
  if (auto info = entry.base.stat(entry.rel); info.ok() && S_ISREG(info->st_mode)) {
    old_size = info->st_size;
  }
  WriteBudget budget(owner, WriteRules{.figure = QuotaFigure::effective});
  if (auto broken = budget.check({entry.base, entry.rel}, new_size, old_size)) {
    WriteRefusal refusal = writeRefusal(*broken);
    return response.error(refusal.status, refusal.message);
  }
  if (Status written = replaceFile(entry, *body); !written.ok()) {
    if (written.error().is(errDiskFull)) {
      return response.error(507, "Not enough disk space");
    }
    return response.error(500, written.error().message());
  }
  usageCache().Adjust(owner, new_size - old_size);
  logAction(currentUsername(request), "EDIT_FILE",
            "Saved: " + name + " (" + std::to_string(new_size) + " bytes)");
  response.send("");
}

void handleCreateTextFile(Request& request, Response& response) {
  auto target =
      beginEntryRoute(request, response, "POST", NameForm::normalized, "Invalid filename");
  if (!target) {
    return;
  }
  if (!target->entry.ok()) {
    return response.error(500, target->entry.error().message());
  }
  const StoragePath& entry = *target->entry;
  // An existing entry of that name (a link too, which O_EXCL never follows) is left as it is;
  // the answer is the same.
  auto created = entry.base.open(entry.rel, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!created.ok()) {
    if (entry.base.existsNoFollow(entry.rel)) {
      response.setStatus(201);
      return response.send("");
    }
    return response.error(500, created.error().message());
  }
  created->reset();
  usageCache().Invalidate(target->storage.owner);
  logAction(currentUsername(request), "CREATE_FILE", "Created file: " + target->name);
  response.setStatus(201);
  response.send("");
}

void handleMkdir(Request& request, Response& response) {
  auto target = beginEntryRoute(request, response, "POST", NameForm::normalized,
                                "Invalid folder name", MissingBase::create);
  if (!target) {
    return;
  }
  if (!target->entry.ok()) {
    return response.error(500, target->entry.error().message());
  }
  const StoragePath& entry = *target->entry;
  if (Status made = entry.base.makeFolders(entry.rel); !made.ok()) {
    return response.error(500, made.error().message());
  }
  logAction(currentUsername(request), "MKDIR", "Created folder: " + target->name);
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
  std::string sub_dir = request.queryValue("sub_dir");
  auto source = relativeToBase(*storage, {sub_dir, name});
  auto destination = relativeToBase(*storage, {sub_dir, new_name});
  if (!source.ok() || !destination.ok()) {
    return response.error(403, "Forbidden");
  }
  auto base = openAllowedBase(*storage, MissingBase::fail);
  if (!base.ok() || !base->existsNoFollow(*source)) {
    return response.error(404, "Not found");
  }
  if (base->existsNoFollow(*destination)) {
    return response.error(409, "Already exists");
  }
  // Replace::no closes the gap between the look above and the rename.
  if (Status renamed = base->rename(*source, *base, *destination, Replace::no); !renamed.ok()) {
    if (base->existsNoFollow(*destination)) {
      return response.error(409, "Already exists");
    }
    return response.error(500, renamed.error().message());
  }
  usageCache().Invalidate(storage->owner);
  logAction(currentUsername(request), "RENAME", "Renamed: " + name + " -> " + new_name);
  response.send("");
}

void handleDeleteFile(Request& request, Response& response) {
  auto target = beginEntryRoute(request, response, "DELETE", NameForm::asSent, "Invalid filename");
  if (!target) {
    return;
  }
  std::optional<int64_t> file_size;
  if (target->entry.ok()) {
    const StoragePath& entry = *target->entry;
    if (auto info = entry.base.lstat(entry.rel); info.ok() && !S_ISDIR(info->st_mode)) {
      file_size = info->st_size;
    }
    // Links are removed, never followed; mount points below are left (the removal fails).
    if (Status removed = entry.base.removeTree(entry.rel); !removed.ok()) {
      return response.error(500, removed.error().message());
    }
  } else if (!target->entry.error().is(errNotFound)) {
    return response.error(500, target->entry.error().message());
  }
  // A base that does not exist holds nothing: the entry counts as removed.
  if (file_size) {
    usageCache().Adjust(target->storage.owner, -*file_size);
  } else {
    usageCache().Invalidate(target->storage.owner);
  }
  logAction(currentUsername(request), "DELETE",
            "Deleted: " + request.queryValue("sub_dir") + "/" + target->name);
  response.send("");
}

}  // namespace zandel
