#include "files/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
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

// Bytes gathered from the socket before each write: large writes, and reads straight from the
// socket into the buffer.
constexpr size_t kChunkBytes = size_t{1} << 20;

// Streams the current part into a temporary file beside `target` and renames it into place.
// The file is written by this thread between reads: on this kind of machine, handing chunks
// to a writer thread cost more in wake-ups than the overlap gained (bench/files.sh).
FileOutcome receiveFile(MultipartReader& reader, Request& request, const std::string& target,
                        int64_t limit, LimitRule rule) {
  auto file = ReplacementFile::create(target, "upload");
  if (!file.ok()) {
    (void)skipPart(reader);
    return {500, file.error().message(), 0};
  }
  std::vector<char> chunk(kChunkBytes);
  int64_t total = 0;
  for (bool part_ended = false; !part_ended;) {
    if (request.cancelled()) {
      return {500, "client went away", total};
    }
    // Nearly whole chunks: fewer, larger writes. The last quarter is not topped up with a small
    // read: large reads go straight from the socket into the chunk, small ones through the
    // reader's window, one copy more.
    size_t filled = 0;
    while (filled < kChunkBytes * 3 / 4) {
      auto got = reader.read(chunk.data() + filled, kChunkBytes - filled);
      if (!got.ok()) {
        return {500, got.error().message(), total};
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
      if (Status written = file->write(std::string_view(chunk.data(), keep)); !written.ok()) {
        (void)skipPart(reader);
        if (written.error().is(errDiskFull)) {
          return {507, "Not enough disk space", total};
        }
        return {500, written.error().message(), total};
      }
    }
    total += static_cast<int64_t>(keep);
    if (filled > keep) {
      (void)skipPart(reader);
      switch (rule) {
        case LimitRule::diskQuota:
          return {403, "Quota exceeded (disk)", total};
        case LimitRule::freeSpace:
          return {507, "Not enough disk space", total};
        case LimitRule::userQuota:
          return {403, "Quota exceeded", total};
      }
    }
  }
  if (Status committed = file->commit(Durability::cached); !committed.ok()) {
    return {500, committed.error().message(), total};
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
    if (!safePath(path, storage->allowed_base) || !existsNoFollow(path)) {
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
