#include "files/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "archive/formats/zip_writer.h"
#include "base/strings.h"
#include "http/multipart.h"
#include "http/serve_content.h"
#include "platform/file_system.h"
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

// Adds `path` and everything below it, named relative to `base`; false once the client is
// gone or the stream failed.
bool walk(ZipWriter& zip, const std::string& base, const std::string& path,
          const Request& request) {
  if (request.cancelled()) {
    return false;
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return true;  // unreadable: left out
  }
  std::string name = path == base ? std::string() : path.substr(base == "/" ? 1 : base.size() + 1);
  if (S_ISDIR(info.st_mode)) {
    if (!name.empty() &&
        !zip.addFolder(name + "/", info.st_mtim.tv_sec, info.st_mode & 07777).ok()) {
      return false;
    }
    for (const std::string& child : sortedFolderNames(path)) {
      if (!walk(zip, base, path + "/" + child, request)) {
        return false;
      }
    }
    return true;
  }
  auto entry = zip.beginFile(name, info.st_mtim.tv_sec, info.st_mode & 07777, entryOptions(name));
  if (!entry.ok()) {
    return false;
  }
  // A file that cannot be read leaves its entry empty (or short) rather than ending the stream.
  (void)copyRegularFile(path, **entry, [&request]() -> Status {
    return request.cancelled() ? Error("client went away") : okStatus();
  });
  return zip.finishFile().ok() && !request.cancelled();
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
    size_t start = 0;
    while (start <= names.size()) {
      size_t comma = names.find(',', start);
      std::string_view piece = std::string_view(names).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? names.size() + 1 : comma + 1;
      piece = trimBlanks(piece);
      if (piece.empty() || !validateFilename(piece)) {
        continue;
      }
      std::string path = joinPath({storage->owner_root, sub_dir, piece});
      if (!safePath(path, storage->allowed_base)) {
        continue;
      }
      size_t slash = path.rfind('/');
      if (!walk(zip, path.substr(0, slash == 0 ? 1 : slash), path, request)) {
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
  std::string path = joinPath({storage->owner_root, sub_dir, name});
  if (!safePath(path, storage->allowed_base)) {
    return response.error(403, "Forbidden");
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return response.error(404, "Not found");
  }
  if (S_ISDIR(info.st_mode)) {
    response.setHeader("Content-Type", "application/zip");
    response.setHeader("Content-Disposition", attachment(lastElement(path) + ".zip"));
    ResponseBody body(response);
    ZipWriter zip(body, kDownloadZip);
    if (walk(zip, path, path, request)) {
      (void)zip.finish();
    }
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return response.error(404, "Not found");
  }
  response.setHeader("Content-Disposition", attachment(lastElement(path)));
  serveContent(
      request, response,
      ContentSource::openFile(path, fd, static_cast<uint64_t>(info.st_size), info.st_mtim.tv_sec));
  ::close(fd);
}

}  // namespace zandel
