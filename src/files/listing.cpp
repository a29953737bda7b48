#include "files/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <optional>
#include <vector>

#include "base/time_format.h"
#include "base/worker_pool.h"
#include "http/json_io.h"
#include "storage/resolve.h"

namespace zandel {
namespace {

// The folder's entries sorted by name, with their details; entries that vanish meanwhile are
// left out.
Result<std::vector<FileInfo>> readFolder(const std::string& path, bool hide_notes_folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return systemError("open " + path, errno);
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    return systemError("open " + path, error);
  }
  struct Named {
    std::string name;
    bool is_dir;
  };
  std::vector<Named> names;
  errno = 0;
  // readdir is safe here: every call has its own DIR.
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_dir =
          ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    names.push_back({std::string(name), is_dir});
  }
  int read_errno = errno;
  if (read_errno != 0) {
    ::closedir(dir);
    return systemError("readdirent " + path, read_errno);
  }
  std::sort(names.begin(), names.end(),
            [](const Named& a, const Named& b) { return a.name < b.name; });
  // Asking for each entry's details dominates large folders; they are asked in parallel
  // slices, each slice filling its own part of the result.
  std::vector<std::optional<FileInfo>> details(names.size());
  auto describe = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const Named& named = names[i];
      if (hide_notes_folder && named.is_dir && named.name == "_notes") {
        continue;
      }
      struct stat info {};
      if (::fstatat(fd, named.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        details[i] = FileInfo{named.name, named.is_dir, static_cast<int64_t>(info.st_size),
                              localRfc3339(info.st_mtim.tv_sec)};
      }
    }
  };
  constexpr size_t kSliceEntries = 2048;
  size_t slices = std::min<size_t>((names.size() + kSliceEntries - 1) / kSliceEntries, 4);
  if (slices <= 1) {
    describe(0, names.size());
  } else {
    size_t per_slice = (names.size() + slices - 1) / slices;
    std::latch done(static_cast<ptrdiff_t>(slices - 1));
    for (size_t slice = 1; slice < slices; ++slice) {
      backgroundPool().submit([&, slice] {
        describe(slice * per_slice, std::min(names.size(), (slice + 1) * per_slice));
        done.count_down();
      });
    }
    describe(0, per_slice);
    done.wait();
  }
  ::closedir(dir);
  std::vector<FileInfo> infos;
  infos.reserve(names.size());
  for (auto& detail : details) {
    if (detail) {
      infos.push_back(std::move(*detail));
    }
  }
  return infos;
}

void sortListing(std::vector<FileInfo>& infos, const std::string& sort_by, bool descending,
                 bool folders_first) {
  auto before = [&](const FileInfo& a, const FileInfo& b) {
    if (folders_first && a.is_dir != b.is_dir) {
      return a.is_dir;
    }
    if (sort_by == "date") {
      time_t ta = parseRfc3339(a.mod_time).value_or(0);
      time_t tb = parseRfc3339(b.mod_time).value_or(0);
      return descending ? ta > tb : ta < tb;
    }
    if (sort_by == "size") {
      return descending ? a.size > b.size : a.size < b.size;
    }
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
  std::optional<std::string> folder = folderInStorage(*target, sub_dir);
  if (!folder) {
    return response.error(403, "Forbidden");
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
