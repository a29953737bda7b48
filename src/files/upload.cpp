#include "files/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <vector>

#include "base/log.h"
#include "http/json_io.h"
#include "http/multipart.h"
#include "http/request.h"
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

// Whether every folder element of the lexically clean `path` (all but the last) is a valid
// entry name; ".." elements are the containment check's to judge.
bool foldersAreValidNames(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return true;
  }
  std::string_view folders = path.substr(0, slash);
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find('/', start);
    if (end == std::string_view::npos) {
      end = folders.size();
    }
    std::string_view element = folders.substr(start, end - start);
    if (element != ".." && !validateFilename(element)) {
      return false;
    }
    start = end + 1;
  }
  return true;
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

struct FileOutcome {
  int status = 0;  // 0: written
  std::string message;
  int64_t written = 0;
};

// Bytes gathered from the socket before each write: large writes, and reads straight from the
// socket into the buffer.
constexpr size_t kChunkBytes = size_t{1} << 20;

// Streams the current part into a temporary file beside the target (in its folder `parent`)
// and renames it into place. The file is written by this thread between reads: on this kind of
// machine, handing chunks to a writer thread cost more in wake-ups than the overlap gained
// (bench/files.sh).
FileOutcome receiveFile(MultipartReader& reader, Request& request, ParentAndName parent,
                        const std::string& target, int64_t limit, WriteLimit rule) {
  auto file = ReplacementFile::create(std::move(parent), target, "upload");
  if (!file.ok()) {
    (void)skipPart(reader);
    return {500, file.error().message(), 0};
  }
  std::vector<char> chunk(kChunkBytes);
  int64_t total = 0;
  for (bool part_ended = false; !part_ended;) {
    if (Status alive = requestAlive(request); !alive.ok()) {
      return {500, alive.error().message(), total};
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
      WriteRefusal refusal = writeRefusal(rule);
      return {refusal.status, std::string(refusal.message), total};
    }
  }
  Durability durability = appConfig().SyncWrites ? Durability::synced : Durability::cached;
  if (Status committed = file->commit(durability); !committed.ok()) {
    if (committed.error().is(errDiskFull)) {
      return {507, "Not enough disk space", total};
    }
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
  uploadCheckResp answer;
  // A base that cannot be opened holds nothing that exists.
  auto base = openAllowedBase(*storage, MissingBase::fail);
  for (const std::string& planned : body->paths) {
    std::string rel = cleanRel(planned);
    if (rel.empty() || !base.ok()) {
      continue;
    }
    auto inside = relativeToBase(*storage, {folder_rel, rel});
    if (!inside.ok() || !base->existsNoFollow(*inside)) {
      continue;
    }
    answer.existing.push_back(rel);
    size_t slash = rel.rfind('/');
    std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    if (answer.dirs.contains(parent)) {
      continue;
    }
    std::vector<std::string>& names = answer.dirs[parent];
    // The folder holding an entry at the allowed base itself lies outside it: left empty.
    if (auto folder = relativeToBase(*storage, {folder_rel, parent}); folder.ok()) {
      auto listed = base->readFolderNames(*folder);
      if (listed.ok()) {
        for (std::string& listed_name : *listed) {
          if (!isReplacementTempName(listed_name)) {
            names.push_back(std::move(listed_name));
          }
        }
      }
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
  // The usage and the quota are those of the start of the body, with what this request added.
  WriteBudget budget(owner, WriteRules{.figure = QuotaFigure::effective});
  int64_t added = 0;
  int files = 0;
  std::optional<std::string> pending;
  // Opened (and made, when missing) at the first file that is written.
  std::optional<RootDir> base;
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
    // Every folder of the path too: a folder named with a line end could not be renamed or
    // deleted afterwards. ".." elements are left to the containment check below.
    if (!validateFilename(name) || !foldersAreValidNames(clean_pending)) {
      logLine("[UPLOAD] skip bad name: %s", part.filename.c_str());
      (void)skipPart(reader);
      continue;
    }
    std::string_view target_rel = clean_pending.empty() ? std::string_view(name) : clean_pending;
    auto rel = relativeToBase(*storage, {sub_dir, target_rel});
    if (!rel.ok() || rel->empty()) {
      std::string target = joinPath({storage->owner_root, sub_dir, target_rel});
      logLine("[UPLOAD] path traversal: %s", target.c_str());
      (void)skipPart(reader);
      continue;
    }
    if (!base) {
      auto made_base = openAllowedBase(*storage, MissingBase::create);
      if (!made_base.ok()) {
        logLine("[UPLOAD] mkdir %s: %s", storage->allowed_base.c_str(),
                made_base.error().message().c_str());
        (void)skipPart(reader);
        return response.error(500, "Cannot create directory");
      }
      base.emplace(std::move(made_base).value());
    }
    std::string target = base->nameOf(*rel);
    size_t slash = rel->rfind('/');
    std::string_view parent_rel =
        slash == std::string::npos ? std::string_view() : std::string_view(*rel).substr(0, slash);
    Status made = base->makeFolders(parent_rel);
    auto parent = made.ok() ? base->openParent(*rel) : Result<ParentAndName>(made.error());
    if (!parent.ok()) {
      logLine("[UPLOAD] mkdir %s: %s", base->pathOf(parent_rel).c_str(),
              parent.error().message().c_str());
      (void)skipPart(reader);
      return response.error(500, "Cannot create directory");
    }
    // The entry is replaced, not written through: a link there counts by its own size.
    auto info = base->lstat(*rel);
    int64_t existing = info.ok() && !S_ISDIR(info->st_mode) ? info->st_size : 0;
    // A replacement no larger than the old file always fits.
    std::optional<WriteRoom> room = budget.room({*base, *rel}, existing);
    int64_t limit =
        room ? existing + std::max<int64_t>(room->bytes, 0) : std::numeric_limits<int64_t>::max();
    WriteLimit rule = room ? room->limit : WriteLimit::userQuota;
    FileOutcome outcome =
        receiveFile(reader, request, std::move(parent).value(), target, limit, rule);
    if (outcome.status != 0) {
      return response.error(outcome.status, outcome.message);
    }
    added += outcome.written - existing;
    budget.add(outcome.written - existing);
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
