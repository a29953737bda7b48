#include "files/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "archive/formats/zip_writer.h"
#include "base/strings.h"
#include "http/multipart.h"
#include "http/request.h"
#include "http/serve_content.h"
#include "platform/beneath.h"
#include "platform/tree_walk.h"
#include "storage/paths.h"
#include "storage/resolve.h"

namespace zandel {
namespace {

// The response body as the ZIP writer's output.
class ResponseBody final : public ByteSink {
 public:
  explicit ResponseBody(Response& response) : response_(response) {}
  Status write(std::string_view data) override { return response_.write(data); }

 private:
  Response& response_;
};

// Downloads compress on every CPU through the shared compression pool; the caller's thread
// reads the files and writes the response in order.
constexpr ZipWriterOptions kDownloadZip{.parallelism = 0};

// Types that are compressed already. Deflate gains under 0.1 % on them and costs a full zlib
// pass (level 1 is no faster than 6 on such data: about 40 MB/s per core), while Stored runs at
// memory speed (bench/zip_bench.sh, docs/performance.md), so a download stores them. Office and
// e-book files are ZIP containers. PDF is left to Deflate: its text and fonts are often stored
// uncompressed. Archive creation does not use this: its archives keep Deflate for every entry.
bool alreadyCompressed(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {
      "7z",  "aac",  "apk", "avi",  "avif", "bz2",  "docx", "epub", "flac", "gif",
      "gz",  "heic", "jar", "jpeg", "jpg",  "lz4",  "lzma", "m4a",  "m4v",  "mkv",
      "mov", "mp3",  "mp4", "odp",  "ods",  "odt",  "oga",  "ogg",  "ogv",  "opus",
      "png", "pptx", "rar", "tgz",  "webm", "webp", "xlsx", "xz",   "zip",  "zst"};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot - 1 > 4) {
    return false;
  }
  std::string extension = asciiLower(name.substr(dot + 1));
  return std::find(std::begin(kExtensions), std::end(kExtensions), extension) !=
         std::end(kExtensions);
}

ZipFileOptions entryOptions(std::string_view name) {
  ZipFileOptions options;
  if (alreadyCompressed(name)) {
    options.method = ZipMethod::kStored;
  }
  return options;
}

// Adds the entry `name` of the open folder `folder_fd`, which is not a folder, as the file
// entry `entry`. Only a regular file gives bytes: a link is opened without being followed (so
// it fails), a special file is not read; a file that cannot be opened leaves its entry empty
// (or short) rather than ending the stream. Only a failed stream or a client that went away is
// an error.
Status addFile(ZipWriter& zip, int folder_fd, const std::string& name, const std::string& entry,
               const struct stat& info, const Request& request) {
  ASSIGN_OR_RETURN(ByteSink * sink, zip.beginFile(entry, info.st_mtim.tv_sec, info.st_mode & 07777,
                                                  entryOptions(entry)));
  int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    Fd file(fd);
    (void)copyOpenFile(fd, entry, *sink, [&request] { return requestAlive(request); });
  }
  RETURN_IF_ERROR(zip.finishFile());
  return requestAlive(request);
}

// Adds what lies below a folder, each entry named `prefix` followed by its path in the folder.
// A link is never followed (also one that stays inside): it gives an empty entry. Unreadable
// entries and the temporary files of replacements being written are left out.
class ZipFolderWalk final : public TreeVisitor {
 public:
  ZipFolderWalk(ZipWriter& zip, const Request& request, std::string prefix)
      : zip_(zip), request_(request), prefix_(std::move(prefix)) {}

  Result<Descend> visit(int folder_fd, const std::string& name, const std::string& rel,
                        const struct stat& info) override {
    std::string entry = prefix_ + zipEntryName(rel);
    if (S_ISDIR(info.st_mode)) {
      RETURN_IF_ERROR(zip_.addFolder(entry + "/", info.st_mtim.tv_sec, info.st_mode & 07777));
      return Descend::yes;
    }
    if (!isReplacementTempName(name)) {
      RETURN_IF_ERROR(addFile(zip_, folder_fd, name, entry, info, request_));
    }
    return Descend::no;
  }
  Status alive() override { return requestAlive(request_); }

 private:
  ZipWriter& zip_;
  const Request& request_;
  std::string prefix_;
};

// Adds the entry `rel` of `base` under its own name at the top of the archive (a folder with
// its content below that name). An entry that cannot be examined is left out. An error only
// for a failed stream or a client that went away.
Status addSelected(ZipWriter& zip, const RootDir& base, const std::string& rel,
                   const Request& request) {
  RETURN_IF_ERROR(requestAlive(request));
  auto parent = base.openParent(rel);
  if (!parent.ok()) {
    return okStatus();
  }
  int folder_fd = parent->folder.get();
  const std::string& name = parent->name;
  struct stat info {};
  if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return okStatus();
  }
  std::string entry = zipEntryName(name);
  if (!S_ISDIR(info.st_mode)) {
    return addFile(zip, folder_fd, name, entry, info, request);
  }
  RETURN_IF_ERROR(zip.addFolder(entry + "/", info.st_mtim.tv_sec, info.st_mode & 07777));
  int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return okStatus();
  }
  ZipFolderWalk walk(zip, request, entry + "/");
  return walkTree(Fd(fd), walk);
}

std::string attachment(std::string_view filename) {
  return formatMediaType("attachment", {{"filename", std::string(filename)}});
}

std::string lastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void handleDownloadFile(Request& request, Response& response) {
  auto storage = resolveStorage(request, NeedWrite::no, NeedDownload::yes);
  if (!storage.ok()) {
    return response.error(403, "Forbidden");
  }
  std::string sub_dir = request.queryValue("sub_dir");
  std::string names = request.queryValue("names");
  if (!names.empty()) {
    response.setHeader("Content-Type", "application/zip");
    response.setHeader("Content-Disposition", "attachment; filename=selected_files.zip");
    ResponseBody body(response);
    ZipWriter zip(body, kDownloadZip);
    // A base that cannot be opened holds nothing to add: the archive stays empty.
    auto base = openAllowedBase(*storage, MissingBase::fail);
    size_t start = 0;
    while (base.ok() && start <= names.size()) {
      size_t comma = names.find(',', start);
      std::string_view piece = std::string_view(names).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? names.size() + 1 : comma + 1;
      piece = trimBlanks(piece);
      if (piece.empty() || !validateFilename(piece)) {
        continue;
      }
      auto rel = relativeToBase(*storage, {sub_dir, piece});
      if (!rel.ok()) {
        continue;
      }
      if (!addSelected(zip, *base, *rel, request).ok()) {
        return;  // the client is gone or the stream broke: nothing more can be sent
      }
    }
    (void)zip.finish();
    return;
  }
  std::string name = request.queryValue("name");
  if (name == ".") {
    name.clear();
  } else if (!validateFilename(name)) {
    return response.error(400, "Invalid filename");
  }
  auto entry = pathInStorage(*storage, sub_dir, name);
  if (!entry.ok() && entry.error().is(errOutsideBase)) {
    return response.error(403, "Forbidden");
  }
  if (!entry.ok()) {
    return response.error(404, "Not found");
  }
  // Followed like any read when it is a link that stays inside; a pipe must not block the open.
  auto opened = entry->base.open(entry->rel, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  if (!opened.ok() || ::fstat(opened->get(), &info) != 0) {
    return response.error(404, "Not found");
  }
  std::string path = entry->path();
  if (S_ISDIR(info.st_mode)) {
    response.setHeader("Content-Type", "application/zip");
    response.setHeader("Content-Disposition", attachment(lastElement(path) + ".zip"));
    ResponseBody body(response);
    ZipWriter zip(body, kDownloadZip);
    ZipFolderWalk walk(zip, request, "");
    if (walkTree(std::move(opened).value(), walk).ok()) {
      (void)zip.finish();
    }
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    return response.error(404, "Not found");
  }
  response.setHeader("Content-Disposition", attachment(lastElement(path)));
  serveContent(request, response,
               ContentSource::openFile(path, opened->get(), static_cast<uint64_t>(info.st_size),
                                       info.st_mtim.tv_sec));
}

}  // namespace zandel
