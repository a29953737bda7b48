#include "files/paste.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/json_io.h"
#include "platform/beneath.h"
#include "platform/disk_space.h"
#include "platform/tree_size.h"
#include "platform/tree_walk.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "storage/paths.h"
#include "storage/quota.h"
#include "storage/resolve.h"
#include "storage/usage_cache.h"

namespace zandel {
namespace {

// Selections are lists of names; this is far more than any client sends.
constexpr size_t kPasteBodyLimit = size_t{16} << 20;

// A copy is tested only against a quota of the owner's own, and adds its whole size to the
// usage, a file it replaces included.
constexpr WriteRules kCopyRules{.figure = QuotaFigure::ownOnly, .replaced_leaves_usage = false};

struct PasteRequest {
  std::string action;
  std::string source;
  std::string dest;
  std::vector<std::string> names;
};

[[maybe_unused]] void describeJson(JsonFields& f, PasteRequest& r) {
  f("action", r.action);
  f("source", r.source);
  f("dest", r.dest);
  f("names", r.names);
}

// The folder part of a relative path ("" for an entry of the base itself).
std::string folderOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string joinRel(const std::string& folder, const std::string& rel) {
  return folder.empty() ? rel : folder + "/" + rel;
}

// Copies the bytes of open `in` to open `out` with plain reads and writes.
Result<int64_t> copyBytesThroughBuffer(int in, int out, const std::string& path) {
  int64_t total = 0;
  std::vector<char> buffer(size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("read " + path, errno);
    }
    if (n == 0) {
      return total;
    }
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        return writeError("write " + path, errno);
      }
      done += w;
    }
    total += n;
  }
}

// Copies the bytes of open `in` to open `out` inside the kernel (no pass through user space,
// and a reflink where the file system has them); file systems that cannot take the shortcut
// get the buffer copy.
Result<int64_t> copyBytes(int in, int out, const std::string& path) {
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0) {
      return total;
    }
    if (errno == EINTR) {
      continue;
    }
    if (total == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                       errno == EOPNOTSUPP || errno == EPERM || errno == EBADF)) {
      return copyBytesThroughBuffer(in, out, path);
    }
    return writeError("write " + path, errno);
  }
}

// copyFile into a folder that exists.
Result<int64_t> copyIntoFolder(const RootDir& base, const std::string& source,
                               const std::string& destination);

// A file the walk of a folder tree found to copy, both paths relative to the base.
struct CopyJob {
  std::string from;
  std::string to;
};

// Makes the folders of the copy while the source tree is walked and lists the files to copy,
// in name order. Every error stops the walk.
class CopyPlan final : public TreeVisitor {
 public:
  CopyPlan(const RootDir& base, std::string source, std::string destination)
      : base_(base), source_(std::move(source)), destination_(std::move(destination)) {}

  Result<Descend> visit(int /*folder_fd*/, const std::string& name, const std::string& rel,
                        const struct stat& info) override {
    std::string to = destination_ + "/" + rel;
    if (S_ISDIR(info.st_mode)) {
      RETURN_IF_ERROR(base_.makeFolders(to));
      return Descend::yes;
    }
    if (S_ISREG(info.st_mode) && !isReplacementTempName(name)) {
      jobs.push_back({source_ + "/" + rel, std::move(to)});
    } else if (!S_ISREG(info.st_mode)) {
      // A link could lead outside the storage and a pipe could block the copy for ever.
      logLine("[PASTE] not a regular file, skipped: %s", base_.pathOf(source_ + "/" + rel).c_str());
    }
    return Descend::no;
  }
  Status unreadable(const std::string& rel, std::string_view operation, int error) override {
    return fileError(std::string(operation) + " " + base_.nameOf(joinRel(source_, rel)), error);
  }

  std::vector<CopyJob> jobs;

 private:
  const RootDir& base_;
  std::string source_;
  std::string destination_;
};

// Flushes everything written to the volume that holds the open folder `folder_fd`.
Status syncVolume(int folder_fd, const std::string& path) {
  if (::syncfs(folder_fd) != 0) {
    return writeError("sync " + path, errno);
  }
  return okStatus();
}

// Copies the files on a few threads: one file at a time leaves the disk and the page cache
// waiting on each file's open, first bytes and close. The first error stops the copy.
Result<int64_t> copyFiles(const RootDir& base, const std::vector<CopyJob>& jobs) {
  constexpr size_t kCopyThreads = 4;
  std::atomic<size_t> next{0};
  std::atomic<int64_t> total{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<Error> first_error;
  auto work = [&] {
    for (size_t i = next++; i < jobs.size() && !failed.load(); i = next++) {
      // The walk has made every folder already.
      auto copied = copyIntoFolder(base, jobs[i].from, jobs[i].to);
      if (!copied.ok()) {
        std::lock_guard lock(error_mutex);
        if (!first_error) {
          first_error = copied.error();
        }
        failed = true;
        return;
      }
      total += *copied;
    }
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < std::min(kCopyThreads, jobs.size()); ++i) {
    helpers.emplace_back(work);
  }
  work();
  for (std::thread& helper : helpers) {
    helper.join();
  }
  if (first_error) {
    return *first_error;
  }
  return total.load();
}

// The free space at the nearest existing folder of `rel`'s folder.
DiskSpace freeSpaceFor(const RootDir& base, const std::string& rel) {
  auto folder = base.openNearestFolder(folderOf(rel));
  return folder.ok() ? diskSpaceOf(folder->get()) : DiskSpace{};
}

}  // namespace

bool isCrossDeviceError(const Error& error) {
  std::string text = error.message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("cross-device link") != std::string::npos ||
         text.find("different disk") != std::string::npos ||
         text.find("not same disk") != std::string::npos || text.find("exdev") != std::string::npos;
}

int64_t pathSize(const RootDir& base, const std::string& rel, const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) {
    return info.st_size;
  }
  auto folder = base.open(rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  return folder.ok() ? treeFileBytesAt(folder->get()) : 0;
}

Result<int64_t> copyFile(const RootDir& base, const std::string& source,
                         const std::string& destination) {
  RETURN_IF_ERROR(base.makeFolders(folderOf(destination)));
  return copyIntoFolder(base, source, destination);
}

namespace {

Result<int64_t> copyIntoFolder(const RootDir& base, const std::string& source,
                               const std::string& destination) {
  ASSIGN_OR_RETURN(Fd in, base.open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return systemError("open " + base.nameOf(source), S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  ASSIGN_OR_RETURN(ReplacementFile out, ReplacementFile::create(base, destination, "copy"));
  ASSIGN_OR_RETURN(int64_t copied, copyBytes(in.get(), out.fd(), base.nameOf(destination)));
  // No sync: a copy is as durable as any other write to the page cache, and syncing each file
  // made a large copy wait on the disk file by file. A move across volumes syncs before it
  // removes the source.
  RETURN_IF_ERROR(out.commit(Durability::cached));
  return copied;
}

}  // namespace

Result<int64_t> copyDirectory(const RootDir& base, const std::string& source,
                              const std::string& destination) {
  ASSIGN_OR_RETURN(Fd folder, base.open(source, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  RETURN_IF_ERROR(base.makeFolders(destination));
  CopyPlan plan(base, source, destination);
  RETURN_IF_ERROR(walkTree(std::move(folder), plan));
  return copyFiles(base, plan.jobs);
}

Result<int64_t> movePath(const RootDir& base, const std::string& source,
                         const std::string& destination) {
  Status renamed = base.rename(source, base, destination, Replace::yes);
  if (renamed.ok()) {
    return int64_t{0};
  }
  if (!isCrossDeviceError(renamed.error())) {
    return std::move(renamed).error();
  }
  ASSIGN_OR_RETURN(struct stat info, base.lstat(source));
  DiskSpace space = freeSpaceFor(base, destination);
  if (space.known && space.free < pathSize(base, source, info)) {
    return Error("not enough disk space");
  }
  auto copied = S_ISDIR(info.st_mode) ? copyDirectory(base, source, destination)
                                      : copyFile(base, source, destination);
  if (copied.ok()) {
    // The copies are not synced one by one; before the only other copy goes, the whole
    // destination volume is flushed once, so a crash cannot lose both.
    auto folder = base.openNearestFolder(folderOf(destination));
    Status synced =
        folder.ok() ? syncVolume(folder->get(), base.nameOf(destination)) : Status(folder.error());
    if (!synced.ok()) {
      copied = std::move(synced).error();
    }
  }
  if (!copied.ok()) {
    (void)base.removeTree(destination);
    return copied;
  }
  if (Status removed = base.removeTree(source); !removed.ok()) {
    return wrapError("скопировано, но не удалён источник", std::move(removed).error());
  }
  return copied;
}

void handlePasteFiles(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto storage = resolveStorage(request, NeedWrite::yes, NeedDownload::no);
  if (!storage.ok()) {
    return response.error(403, "Forbidden");
  }
  auto body = readJsonBody<PasteRequest>(request, kPasteBodyLimit);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  const PasteRequest& req = *body;
  if (req.action != "copy" && req.action != "move") {
    return response.error(400, "Invalid action");
  }
  const std::string& owner = storage->owner;
  // A base that does not exist holds no source: every name is then skipped as missing.
  auto opened = openAllowedBase(*storage, MissingBase::fail);
  if (!opened.ok() && !opened.error().is(errNotFound)) {
    return response.error(500, opened.error().message());
  }
  int64_t copied_total = 0;
  for (const std::string& name : req.names) {
    // Only single entry names: "..", "" or "a/b" could address the base or a folder that
    // encloses the source.
    if (!validateFilename(name)) {
      return response.error(400, "Invalid filename");
    }
    std::string source_path = joinPath({storage->owner_root, req.source, name});
    std::string destination_path = joinPath({storage->owner_root, req.dest, name});
    auto source_rel = relativeToBase(*storage, {req.source, name});
    if (!source_rel.ok() || source_rel->empty()) {
      logLine("[PASTE] path traversal src: %s", source_path.c_str());
      return response.error(403, "Forbidden path");
    }
    auto destination_rel = relativeToBase(*storage, {req.dest, name});
    if (!destination_rel.ok() || destination_rel->empty()) {
      logLine("[PASTE] path traversal dest: %s", destination_path.c_str());
      return response.error(403, "Forbidden path");
    }
    const std::string& source = *source_rel;
    const std::string& destination = *destination_rel;
    if (source == destination) {
      logLine("[PASTE] src==dest, skip: %s", source_path.c_str());
      continue;
    }
    auto info = opened.ok() ? opened->lstat(source) : Result<struct stat>(opened.error());
    if (!info.ok()) {
      if (info.error().is(errNotFound)) {
        logLine("[PASTE] src not found: %s", source_path.c_str());
      } else {
        logLine("[PASTE] stat error %s: %s", source_path.c_str(), info.error().message().c_str());
      }
      continue;
    }
    const RootDir& base = *opened;
    bool is_dir = S_ISDIR(info->st_mode);
    if (is_dir && (destination + "/").starts_with(source + "/")) {
      return response.error(400, "Cannot move/copy folder into itself");
    }
    if (req.action == "move" && source.starts_with(destination + "/")) {
      // Replacing the destination entry would remove the source before it has moved.
      return response.error(400, "Cannot replace a folder that contains the source");
    }
    logLine("[PASTE] %s: %s -> %s", req.action.c_str(), source_path.c_str(),
            destination_path.c_str());
    if (req.action == "copy") {
      int64_t size = pathSize(base, source, *info);
      if (size > 0) {
        auto existing = base.lstat(destination);
        int64_t replaced = existing.ok() && !S_ISDIR(existing->st_mode) ? existing->st_size : 0;
        // The usage is read at each entry; what this request copied is not in it yet.
        WriteBudget budget(owner, kCopyRules);
        budget.add(copied_total);
        if (auto broken = budget.check({base, destination}, size, replaced)) {
          WriteRefusal refusal = writeRefusal(*broken);
          return response.error(refusal.status, refusal.message);
        }
      }
    }
    if (req.action == "move") {
      (void)base.removeTree(destination);
      auto moved = movePath(base, source, destination);
      if (!moved.ok()) {
        logLine("[PASTE] move error %s -> %s: %s", source_path.c_str(), destination_path.c_str(),
                moved.error().message().c_str());
        return response.error(500, "Move error: " + moved.error().message());
      }
    } else if (is_dir) {
      auto copied = copyDirectory(base, source, destination);
      if (!copied.ok()) {
        logLine("[PASTE] copy dir error %s -> %s: %s", source_path.c_str(),
                destination_path.c_str(), copied.error().message().c_str());
        if (copied.error().is(errDiskFull)) {
          return response.error(507, "Not enough disk space");
        }
        return response.error(500, "Copy dir error: " + copied.error().message());
      }
      copied_total += *copied;
    } else if (!S_ISREG(info->st_mode)) {
      logLine("[PASTE] not a regular file, skipped: %s", source_path.c_str());
    } else {
      auto copied = copyFile(base, source, destination);
      if (!copied.ok()) {
        logLine("[PASTE] copy file %s: %s", name.c_str(), copied.error().message().c_str());
        // A full disk is never a success; the replaced file is still whole.
        if (copied.error().is(errDiskFull)) {
          return response.error(507, "Not enough disk space");
        }
        continue;
      }
      copied_total += *copied;
    }
  }
  if (req.action == "copy") {
    usageCache().Adjust(owner, copied_total);
  }
  std::string list;
  for (const std::string& name : req.names) {
    list += (list.empty() ? "" : " ") + name;
  }
  std::string action_code = req.action == "copy" ? "COPY" : "MOVE";
  logAction(currentUsername(request), action_code,
            req.action + ": [" + list + "] from " + req.source + " to " + req.dest);
  response.send("");
}

}  // namespace zandel
