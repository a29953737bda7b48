#include "files/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <list>
#include <mutex>
#include <vector>

#include "base/time_format.h"
#include "base/worker_pool.h"
#include "http/json_io.h"
#include "storage/resolve.h"

namespace zandel {
namespace {

// Details of a batch of a folder's entries, asked through a descriptor of its own: threads
// sharing one pay for its reference count bouncing between cores on every call. Entries that
// vanish meanwhile are left out.
struct Named {
  std::string name;
  bool is_dir;
};

void describeEntries(int shared_fd, const std::vector<Named>& names, std::vector<FileInfo>& out) {
  int fd = ::openat(shared_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int used_fd = fd >= 0 ? fd : shared_fd;
  // Entries of one folder often share their second of change (an unpacked archive, a copy);
  // formatting it once per run saves the time-zone conversion.
  time_t formatted_second = -1;
  std::string formatted;
  out.reserve(names.size());
  for (const Named& named : names) {
    struct stat info {};
    if (::fstatat(used_fd, named.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (info.st_mtim.tv_sec != formatted_second) {
      formatted_second = info.st_mtim.tv_sec;
      formatted = localRfc3339(formatted_second);
    }
    out.push_back({named.name, named.is_dir, static_cast<int64_t>(info.st_size), formatted});
  }
  if (fd >= 0) {
    ::close(fd);
  }
}

// The folder's entries with their details, in no particular order. Asking for each entry's
// details dominates large folders, so each full batch of names is handed to the worker pool
// while the folder is still being read; the last batch is done here. The temporary files of
// replacements being written (or left by a crash) are not shown.
Result<std::vector<FileInfo>> readFolder(const StoragePath& folder, bool hide_notes_folder) {
  const std::string path = folder.name();
  ASSIGN_OR_RETURN(Fd opened, folder.base.open(folder.rel, O_RDONLY | O_DIRECTORY));
  int fd = opened.release();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    return systemError("open " + path, error);
  }
  constexpr size_t kBatchEntries = 1024;
  // Batches stay in a list so that their places do not move while helpers fill them.
  struct Batch {
    std::vector<Named> names;
    std::vector<FileInfo> infos;
  };
  std::list<Batch> batches(1);
  std::mutex mutex;
  std::condition_variable finished;
  size_t in_flight = 0;
  errno = 0;
  // readdir is safe here: every call has its own DIR.
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || isReplacementTempName(name)) {
      continue;
    }
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_dir =
          ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    if (hide_notes_folder && is_dir && name == "_notes") {
      continue;
    }
    batches.back().names.push_back({std::string(name), is_dir});
    if (batches.back().names.size() == kBatchEntries) {
      Batch& full = batches.back();
      {
        std::lock_guard lock(mutex);
        ++in_flight;
      }
      backgroundPool().submit([&, fd] {
        describeEntries(fd, full.names, full.infos);
        std::lock_guard lock(mutex);
        if (--in_flight == 0) {
          finished.notify_all();
        }
      });
      batches.emplace_back();
    }
    errno = 0;
  }
  int read_errno = errno;
  describeEntries(fd, batches.back().names, batches.back().infos);
  {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return in_flight == 0; });
  }
  ::closedir(dir);
  if (read_errno != 0) {
    return systemError("readdirent " + path, read_errno);
  }
  std::vector<FileInfo> infos;
  size_t count = 0;
  for (const Batch& batch : batches) {
    count += batch.infos.size();
  }
  infos.reserve(count);
  for (Batch& batch : batches) {
    std::move(batch.infos.begin(), batch.infos.end(), std::back_inserter(infos));
  }
  return infos;
}

void sortListing(std::vector<FileInfo>& infos, const std::string& sort_by, bool descending,
                 bool folders_first) {
  bool by_date = sort_by == "date";
  bool by_size = sort_by == "size";
  auto before = [&](const FileInfo& a, const FileInfo& b) {
    if (folders_first && a.is_dir != b.is_dir) {
      return a.is_dir;
    }
    if (by_date) {
      time_t ta = parseRfc3339(a.mod_time).value_or(0);
      time_t tb = parseRfc3339(b.mod_time).value_or(0);
      if (ta != tb) {
        return descending ? ta > tb : ta < tb;
      }
    } else if (by_size && a.size != b.size) {
      return descending ? a.size > b.size : a.size < b.size;
    }
    // Names break ties, so equal dates or sizes list the same way every time.
    return descending ? a.name > b.name : a.name < b.name;
  };
  std::sort(infos.begin(), infos.end(), before);
}

}  // namespace

void writeJson(JsonWriter& w, const FileInfo& info) {
  w.beginObject();
  w.field("name", info.name);
  w.field("is_dir", info.is_dir);
  w.field("size", info.size);
  w.field("mod_time", info.mod_time);
  w.endObject();
}

void handleListFiles(Request& request, Response& response) {
  auto target = resolveStorage(request, NeedWrite::no, NeedDownload::no);
  if (!target.ok()) {
    return response.error(403, "Forbidden");
  }
  std::string sub_dir = request.queryValue("sub_dir");
  auto folder = folderInStorage(*target, sub_dir);
  if (!folder.ok() && folder.error().is(errOutsideBase)) {
    return response.error(403, "Forbidden");
  }
  if (!folder.ok()) {
    return response.error(500, folder.error().message());
  }
  auto infos = readFolder(*folder, sub_dir.empty());
  if (!infos.ok()) {
    return response.error(500, infos.error().message());
  }
  sortListing(*infos, request.queryValue("sort_by"), request.queryValue("sort_order") == "desc",
              request.queryValue("folders_first") == "true");
  sendJson(response, *infos);
}

}  // namespace zandel
