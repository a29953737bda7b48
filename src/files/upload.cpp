#include "files/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/json_io.h"
#include "http/multipart.h"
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

constexpr size_t kUploadCheckLimit = size_t{8} << 20;
constexpr size_t kPendingPathLimit = 65536;

struct uploadCheckReq {  // NOLINT(readability-identifier-naming): the documented name
  std::string sub_dir;
  std::vector<std::string> paths;
};

[[maybe_unused]] void describeJson(JsonFields& f, uploadCheckReq& r) {
  f("sub_dir", r.sub_dir);
  f("paths", r.paths);
}

struct uploadCheckResp {  // NOLINT(readability-identifier-naming): the documented name
  std::vector<std::string> existing;
  std::map<std::string, std::vector<std::string>> dirs;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const uploadCheckResp& r) {
  w.beginObject();
  w.field("existing", r.existing);
  w.field("dirs", r.dirs);
  w.endObject();
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string lastElement(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The request body as the multipart reader's input.
class RequestBody final : public MultipartSource {
 public:
  explicit RequestBody(Request& request) : request_(request) {}
  Result<size_t> read(char* buffer, size_t size) override {
    return request_.readSome(buffer, size);
  }

 private:
  Request& request_;
};

// Reads a part to its end, keeping at most `limit` bytes.
Result<std::string> readPartText(MultipartReader& reader, size_t limit) {
  std::string text;
  char buffer[16384];
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, reader.read(buffer, sizeof buffer));
    if (n == 0) {
      return text;
    }
    if (text.size() < limit) {
      text.append(buffer, std::min(n, limit - text.size()));
    }
  }
}

Status skipPart(MultipartReader& reader) {
  return readPartText(reader, 0).ok() ? okStatus() : Error("skip");
}

// How a file's limit came about, for the answer when it is broken.
enum class LimitRule { userQuota, diskQuota, freeSpace };

struct FileOutcome {
  int status = 0;  // 0: written
  std::string message;
  int64_t written = 0;
};

// Writes a file in chunks on a helper thread while the caller receives the next chunk, so that
// taking bytes off the socket and putting them into the page cache overlap instead of taking
// turns on one core. The first kInlineBytes are written by the caller itself: small files,
// the most of all, cost no thread. Two buffers: the caller fills one while the other is written.
class OverlappedWriter {
 public:
  static constexpr size_t kChunkBytes = size_t{1} << 20;
  static constexpr int64_t kInlineBytes = int64_t{1} << 20;

  explicit OverlappedWriter(int fd) : fd_(fd) {}
  OverlappedWriter(const OverlappedWriter&) = delete;
  OverlappedWriter& operator=(const OverlappedWriter&) = delete;
  ~OverlappedWriter() { (void)finish(); }

  // The buffer to fill next, kChunkBytes long.
  char* buffer() {
    std::vector<char>& chosen = buffers_[filling_];
    if (chosen.empty()) {
      chosen.resize(kChunkBytes);
    }
    return chosen.data();
  }
  // Writes the first `size` bytes of buffer(); the errno of this write or of an earlier one
  // that failed, 0 when none did yet. Afterwards buffer() is the other buffer.
  int write(size_t size) {
    if (!thread_.joinable() && inline_bytes_ < kInlineBytes) {
      inline_bytes_ += static_cast<int64_t>(size);
      return writeFully(buffers_[filling_].data(), size);
    }
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    if (error_ != 0) {
      return error_;
    }
    pending_ = true;
    pending_index_ = filling_;
    pending_size_ = size;
    filling_ ^= 1;
    changed_.notify_all();
    return 0;
  }
  // Waits for the writes handed over and ends the helper; the errno of a failed write or 0.
  int finish() {
    if (thread_.joinable()) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !pending_; });
        stopping_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    return error_;
  }

 private:
  int writeFully(const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno;
      }
      done += static_cast<size_t>(n);
    }
    return 0;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_ || stopping_; });
      if (!pending_) {
        return;
      }
      const char* data = buffers_[pending_index_].data();
      size_t size = pending_size_;
      lock.unlock();
      int failed = error_ == 0 ? writeFully(data, size) : 0;
      lock.lock();
      if (failed != 0) {
        error_ = failed;
      }
      pending_ = false;
      changed_.notify_all();
    }
  }

  int fd_;
  std::array<std::vector<char>, 2> buffers_;
  size_t filling_ = 0;
  int64_t inline_bytes_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;  // buffers_[pending_index_] is handed over and not written yet
  size_t pending_index_ = 0;
  size_t pending_size_ = 0;
  bool stopping_ = false;
  int error_ = 0;  // read and written under mutex_ once the helper runs
};

// Streams the current part into a temporary file beside `target` and renames it into place.
FileOutcome receiveFile(MultipartReader& reader, Request& request, const std::string& target,
                        int64_t limit, LimitRule rule) {
  std::string temp = parentPath(target) + "/.zandel-upload-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0 || ::fchmod(fd, 0644) != 0) {
    Error error = systemError("open " + target, errno);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
    }
    (void)skipPart(reader);
    return {500, error.message(), 0};
  }
  OverlappedWriter writer(fd);
  auto discard = [&](FileOutcome outcome) {
    (void)writer.finish();
    ::close(fd);
    ::unlink(temp.c_str());
    return outcome;
  };
  auto write_failed = [&](int error_number, int64_t total) {
    (void)skipPart(reader);
    if (error_number == ENOSPC) {
      return discard({507, "Not enough disk space", total});
    }
    return discard({500, systemError("write " + target, error_number).message(), total});
  };
  int64_t total = 0;
  for (bool part_ended = false; !part_ended;) {
    if (request.cancelled()) {
      return discard({500, "client went away", total});
    }
    // Nearly whole chunks: fewer hand-overs to the writer and fewer, larger writes. The
    // last quarter is not topped up with a small read: large reads go straight from the
    // socket into the chunk, small ones through the reader's window, one copy more.
    char* chunk = writer.buffer();
    size_t filled = 0;
    while (filled < OverlappedWriter::kChunkBytes * 3 / 4) {
      auto got = reader.read(chunk + filled, OverlappedWriter::kChunkBytes - filled);
      if (!got.ok()) {
        return discard({500, got.error().message(), total});
      }
      if (*got == 0) {
        part_ended = true;
        break;
      }
      filled += *got;
    }
    // Nothing beyond the limit reaches the disk; one byte more arriving is enough to know.
    size_t keep =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(filled), limit - total));
    if (keep > 0) {
      if (int error_number = writer.write(keep); error_number != 0) {
        return write_failed(error_number, total);
      }
    }
    total += static_cast<int64_t>(keep);
    if (filled > keep) {
      (void)skipPart(reader);
      switch (rule) {
        case LimitRule::diskQuota:
          return discard({403, "Quota exceeded (disk)", total});
        case LimitRule::freeSpace:
          return discard({507, "Not enough disk space", total});
        case LimitRule::userQuota:
          return discard({403, "Quota exceeded", total});
      }
    }
  }
  if (int error_number = writer.finish(); error_number != 0) {
    return write_failed(error_number, total);
  }
  if (::close(fd) != 0) {
    Error error = systemError("close " + target, errno);
    ::unlink(temp.c_str());
    return {500, error.message(), total};
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Error error = systemError("rename " + target, errno);
    ::unlink(temp.c_str());
    return {500, error.message(), total};
  }
  return {0, "", total};
}

}  // namespace

void handleUploadCheck(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto storage = resolveStorage(request, NeedWrite::yes, NeedDownload::no);
  if (!storage.ok()) {
    return response.error(403, "Forbidden");
  }
  auto body = readJsonBody<uploadCheckReq>(request, kUploadCheckLimit);
  if (!body.ok()) {
    return response.error(400, body.error().message());
  }
  std::string folder_rel = cleanRel(body->sub_dir);
  if (folder_rel.empty()) {
    folder_rel = cleanRel(request.queryValue("sub_dir"));
  }
  std::string folder = joinPath({storage->owner_root, folder_rel});
  uploadCheckResp answer;
  for (const std::string& planned : body->paths) {
    std::string rel = cleanRel(planned);
    if (rel.empty()) {
      continue;
    }
    std::string path = joinPath({folder, rel});
    if (!safePath(path, storage->allowed_base) || !exists(path)) {
      continue;
    }
    answer.existing.push_back(rel);
    size_t slash = rel.rfind('/');
    std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    if (!answer.dirs.contains(parent)) {
      answer.dirs[parent] = sortedFolderNames(joinPath({folder, parent}));
    }
  }
  sendJson(response, answer);
}

void handleUploadFile(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto storage = resolveStorage(request, NeedWrite::yes, NeedDownload::no);
  if (!storage.ok()) {
    return response.error(403, "Forbidden");
  }
  RequestBody body(request);
  auto opened = MultipartReader::open(request.header("Content-Type"), &body);
  if (!opened.ok()) {
    return response.error(400, opened.error().message());
  }
  MultipartReader& reader = *opened;
  const std::string& owner = storage->owner;
  const std::string sub_dir = request.queryValue("sub_dir");
  const int64_t usage = usageCache().Get(owner);
  const int64_t quota = effectiveQuotaBytes(owner);
  int64_t added = 0;
  int files = 0;
  std::optional<std::string> pending;
  for (;;) {
    auto next = reader.nextPart();
    if (!next.ok()) {
      return response.error(400, next.error().message());
    }
    if (!next->has_value()) {
      break;
    }
    const MultipartReader::Part& part = **next;
    if (part.form_name.starts_with("paths_")) {
      auto text = readPartText(reader, kPendingPathLimit);
      if (!text.ok()) {
        return response.error(400, text.error().message());
      }
      pending = std::move(*text);
      continue;
    }
    if (part.form_name != "files") {
      if (!skipPart(reader).ok()) {
        return response.error(400, "multipart: NextPart: unexpected EOF");
      }
      continue;
    }
    std::string raw = part.raw_filename.empty() ? part.filename : part.raw_filename;
    if ((!pending || pending->empty()) && raw.find_first_of("/\\") != std::string::npos) {
      pending = raw;
    }
    // The pending path in slash form, cleaned lexically: ".." elements stay, so a path that
    // climbs out is seen as such below.
    std::string clean_pending;
    if (pending && !pending->empty()) {
      std::string slashed = *pending;
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      clean_pending = cleanPath(slashed);
      if (clean_pending == ".") {
        clean_pending.clear();
      }
    }
    pending.reset();
    std::string name = lastElement(clean_pending.empty() ? raw : clean_pending);
    if (!validateFilename(name)) {
      logLine("[UPLOAD] skip bad name: %s", part.filename.c_str());
      (void)skipPart(reader);
      continue;
    }
    std::string target = joinPath({storage->owner_root, sub_dir,
                                   clean_pending.empty() ? std::string_view(name) : clean_pending});
    if (!safePath(target, storage->allowed_base) || target == cleanPath(storage->allowed_base)) {
      logLine("[UPLOAD] path traversal: %s", target.c_str());
      (void)skipPart(reader);
      continue;
    }
    std::string parent = parentPath(target);
    if (Status made = makeFolders(parent); !made.ok()) {
      logLine("[UPLOAD] mkdir %s: %s", parent.c_str(), made.error().message().c_str());
      (void)skipPart(reader);
      return response.error(500, "Cannot create directory");
    }
    struct stat info {};
    int64_t existing =
        ::stat(target.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) ? info.st_size : 0;
    int64_t limit = existing + std::max<int64_t>(quota - usage - added, 0);
    LimitRule rule = LimitRule::userQuota;
    if (auto remaining = diskQuotaRemaining(target); remaining && existing + *remaining < limit) {
      limit = existing + *remaining;
      rule = LimitRule::diskQuota;
    }
    int64_t free = diskSpaceBytes(parent).free;
    if (free > 0 && existing + free < limit) {
      limit = existing + free;
      rule = LimitRule::freeSpace;
    }
    FileOutcome outcome = receiveFile(reader, request, target, limit, rule);
    if (outcome.status != 0) {
      return response.error(outcome.status, outcome.message);
    }
    added += outcome.written - existing;
    ++files;
  }
  if (added != 0) {
    usageCache().Adjust(owner, added);
  } else {
    usageCache().Invalidate(owner);
  }
  logAction(currentUsername(request), "UPLOAD",
            "Uploaded " + std::to_string(files) + " files to " + sub_dir);
  response.send("");
}

}  // namespace zandel
