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
#include "platform/disk_space.h"
#include "platform/file_system.h"
#include "platform/tree_size.h"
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

bool inside(const std::string& path, const std::string& base) {
  return path == base || path.starts_with(base + "/");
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
        return systemError("write " + path, errno);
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
    return systemError("write " + path, errno);
  }
}

// A file the walk of a folder tree found to copy.
struct CopyJob {
  std::string from;
  std::string to;
};

// Creates the folders of the copy of `source` and lists the files to copy, in name order.
Status planDirectoryCopy(const std::string& source, const std::string& destination,
                         const std::string& allowed_base, std::vector<CopyJob>& jobs) {
  if (!inside(cleanPath(destination), allowed_base)) {
    return Error("forbidden path");
  }
  RETURN_IF_ERROR(makeFolders(destination));
  ASSIGN_OR_RETURN(std::vector<std::string> names, readFolderNames(source));
  for (const std::string& name : names) {
    std::string from = source + "/" + name;
    std::string to = destination + "/" + name;
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) {
      return systemError("lstat " + from, errno);
    }
    if (!inside(cleanPath(to), allowed_base)) {
      return Error("forbidden path");
    }
    if (S_ISDIR(info.st_mode)) {
      RETURN_IF_ERROR(planDirectoryCopy(from, to, allowed_base, jobs));
    } else if (S_ISREG(info.st_mode)) {
      jobs.push_back({std::move(from), std::move(to)});
    } else {
      // A link could lead outside the storage and a pipe could block the copy for ever.
      logLine("[PASTE] not a regular file, skipped: %s", from.c_str());
    }
  }
  return okStatus();
}

// Flushes everything written to the volume that holds `folder`.
Status syncVolume(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return systemError("open " + folder, errno);
  }
  int result = ::syncfs(fd);
  int error = errno;
  ::close(fd);
  return result == 0 ? okStatus() : systemError("sync " + folder, error);
}

// Copies the files on a few threads: one file at a time leaves the disk and the page cache
// waiting on each file's open, first bytes and close. The first error stops the copy.
Result<int64_t> copyFiles(const std::vector<CopyJob>& jobs) {
  constexpr size_t kCopyThreads = 4;
  std::atomic<size_t> next{0};
  std::atomic<int64_t> total{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<Error> first_error;
  auto work = [&] {
    for (size_t i = next++; i < jobs.size() && !failed.load(); i = next++) {
      auto copied = copyFile(jobs[i].from, jobs[i].to);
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

}  // namespace

bool isCrossDeviceError(const Error& error) {
  std::string text = error.message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("cross-device link") != std::string::npos ||
         text.find("different disk") != std::string::npos ||
         text.find("not same disk") != std::string::npos || text.find("exdev") != std::string::npos;
}

int64_t pathSize(const std::string& path, const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) {
    return info.st_size;
  }
  return treeFileBytes(path, "");
}

Result<int64_t> copyFile(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    return systemError("open " + source, errno);
  }
  Status folders = makeFolders(parentPath(destination));
  if (!folders.ok()) {
    ::close(in);
    return std::move(folders).error();
  }
  int out =
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    int error = errno;
    ::close(in);
    return systemError("open " + destination, error);
  }
  auto copied = copyBytes(in, out, destination);
  ::close(in);
  if (!copied.ok()) {
    ::close(out);
    return copied;
  }
  // No fsync: like an upload, a copy is as durable as any other write to the page cache, and
  // syncing each file made a large copy wait on the disk file by file.
  if (::close(out) != 0) {
    return systemError("close " + destination, errno);
  }
  return copied;
}

Result<int64_t> copyDirectory(const std::string& source, const std::string& destination,
                              const std::string& allowed_base) {
  std::vector<CopyJob> jobs;
  RETURN_IF_ERROR(planDirectoryCopy(source, destination, cleanPath(allowed_base), jobs));
  return copyFiles(jobs);
}

Result<int64_t> movePath(const std::string& source, const std::string& destination,
                         const std::string& allowed_base) {
  if (::rename(source.c_str(), destination.c_str()) == 0) {
    return int64_t{0};
  }
  int rename_errno = errno;
  Error renamed = systemError("rename " + source + " " + destination, rename_errno);
  if (rename_errno != EXDEV && !isCrossDeviceError(renamed)) {
    return renamed;
  }
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) {
    return systemError("lstat " + source, errno);
  }
  int64_t free = diskSpaceBytes(nearestExistingDir(parentPath(destination))).free;
  if (free > 0 && free < pathSize(source, info)) {
    return Error("not enough disk space");
  }
  auto copied = S_ISDIR(info.st_mode) ? copyDirectory(source, destination, allowed_base)
                                      : copyFile(source, destination);
  if (copied.ok()) {
    // The copies are not synced one by one; before the only other copy goes, the whole
    // destination volume is flushed once, so a crash cannot lose both.
    if (Status synced = syncVolume(parentPath(destination)); !synced.ok()) {
      copied = std::move(synced).error();
    }
  }
  if (!copied.ok()) {
    (void)removeTree(destination);
    return copied;
  }
  if (Status removed = removeTree(source); !removed.ok()) {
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
  std::string base = cleanPath(storage->allowed_base);
  int64_t copied_total = 0;
  for (const std::string& name : req.names) {
    // Only single entry names: "..", "" or "a/b" could address the base or a folder that
    // encloses the source.
    if (!validateFilename(name)) {
      return response.error(400, "Invalid filename");
    }
    std::string source = joinPath({storage->owner_root, req.source, name});
    std::string destination = joinPath({storage->owner_root, req.dest, name});
    if (!inside(source, base) || source == base) {
      logLine("[PASTE] path traversal src: %s", source.c_str());
      return response.error(403, "Forbidden path");
    }
    if (!inside(destination, base) || destination == base) {
      logLine("[PASTE] path traversal dest: %s", destination.c_str());
      return response.error(403, "Forbidden path");
    }
    if (source == destination) {
      logLine("[PASTE] src==dest, skip: %s", source.c_str());
      continue;
    }
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) {
      if (errno == ENOENT) {
        logLine("[PASTE] src not found: %s", source.c_str());
      } else {
        logLine("[PASTE] stat error %s: %s", source.c_str(), systemErrorText(errno).c_str());
      }
      continue;
    }
    bool is_dir = S_ISDIR(info.st_mode);
    if (is_dir && (destination + "/").starts_with(source + "/")) {
      return response.error(400, "Cannot move/copy folder into itself");
    }
    if (req.action == "move" && source.starts_with(destination + "/")) {
      // Replacing the destination entry would remove the source before it has moved.
      return response.error(400, "Cannot replace a folder that contains the source");
    }
    logLine("[PASTE] %s: %s -> %s", req.action.c_str(), source.c_str(), destination.c_str());
    if (req.action == "copy") {
      int64_t size = pathSize(source, info);
      if (size > 0) {
        int64_t quota = userQuotaBytes(owner);
        if (quota > 0 && quota < usageCache().Get(owner) + copied_total + size) {
          return response.error(403, "Quota exceeded");
        }
        struct stat existing {};
        int64_t replaced = ::stat(destination.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode)
                               ? existing.st_size
                               : 0;
        int64_t growth = std::max<int64_t>(size - replaced, 0);
        if (auto remaining = diskQuotaRemaining(destination); remaining && *remaining < growth) {
          return response.error(403, "Quota exceeded (disk)");
        }
        int64_t free = diskSpaceBytes(nearestExistingDir(parentPath(destination))).free;
        if (free > 0 && free < growth) {
          return response.error(507, "Not enough disk space");
        }
      }
    }
    if (req.action == "move") {
      (void)removeTree(destination);
      auto moved = movePath(source, destination, base);
      if (!moved.ok()) {
        logLine("[PASTE] move error %s -> %s: %s", source.c_str(), destination.c_str(),
                moved.error().message().c_str());
        return response.error(500, "Move error: " + moved.error().message());
      }
    } else if (is_dir) {
      auto copied = copyDirectory(source, destination, base);
      if (!copied.ok()) {
        logLine("[PASTE] copy dir error %s -> %s: %s", source.c_str(), destination.c_str(),
                copied.error().message().c_str());
        return response.error(500, "Copy dir error: " + copied.error().message());
      }
      copied_total += *copied;
    } else if (!S_ISREG(info.st_mode)) {
      logLine("[PASTE] not a regular file, skipped: %s", source.c_str());
    } else {
      auto copied = copyFile(source, destination);
      if (!copied.ok()) {
        logLine("[PASTE] copy file %s: %s", name.c_str(), copied.error().message().c_str());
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
