// Quotas, disks and free space: the three limits on writing (the user's quota, the disk's quota
// and the volume's free space), the storage disks the administrator sees, and the mount lookups
// that deletion and archive creation use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/json_writer.h"
#include "platform/beneath.h"

namespace zandel {

// Total minus free of the volume holding `path`; 0 when unknown.
int64_t diskUsedBytes(const std::string& path);
// The user's own quota as stored; 0 when none, unknown user or failed query.
int64_t userQuotaBytes(const std::string& username);
// The user's quota, else the size of the storage volume, else user_quota_mb MiB.
int64_t effectiveQuotaBytes(const std::string& username);
// The key of a disk's quota row: the source when it is a device path, else "type|mount point",
// else "mount|mount point".
std::string diskQuotaKey(std::string_view mount_point, std::string_view fs_type,
                         std::string_view source);
// The quota stored for a disk key; 0 when none.
int64_t diskQuotaForKey(const std::string& key);

struct DiskMount {
  std::string mount_point;  // as listed
  std::string key;
};
// The storage mount holding `path` (the deepest one), when the path lies in the storage.
std::optional<DiskMount> diskMountForPath(const std::string& path);
// Bytes that may still be added on the disk of `path`, when a disk quota applies there.
std::optional<int64_t> diskQuotaRemaining(const std::string& path);
// `path`, or its nearest ancestor that exists.
std::string nearestExistingDir(const std::string& path);

// Which quota figure a writing operation tests.
enum class QuotaFigure {
  effective,  // effectiveQuotaBytes: saving and upload
  ownOnly,    // userQuotaBytes, only when above 0: copy, extraction, archive creation
};

// The three limits on writing, in the order in which a single write tests them.
enum class WriteLimit { userQuota, diskQuota, freeSpace };

// The answer of saving, upload and copy for a broken limit: 403 "Quota exceeded", 403 "Quota
// exceeded (disk)" or 507 "Not enough disk space". The archive jobs answer with texts of their
// own.
struct WriteRefusal {
  int status;
  std::string_view message;
};
WriteRefusal writeRefusal(WriteLimit limit);

// How an operation counts its writes against the limits.
struct WriteRules {
  QuotaFigure figure = QuotaFigure::effective;
  // Whether the bytes a write replaces leave the owner's usage for the user quota. A copy adds
  // its whole size to the usage, so its quota test counts the whole size too.
  bool replaced_leaves_usage = true;
  // Free bytes the operation leaves to others.
  int64_t reserve = 0;
  // Free space that cannot be read: none at all (true), or no free-space limit (false).
  bool unknown_space_is_none = false;
};

// Where a write lands: the entry `rel` beneath `base`, a file or the folder an extraction fills,
// which need not exist yet. The disk quota is that of its path; the free space is read from the
// descriptor of its nearest existing folder, so a mount at the place itself counts.
struct WritePlace {
  const RootDir& base;
  std::string_view rel;
};

// The tightest limit at a place: how many bytes beyond those replaced a write may add (negative
// when the owner or the disk is past it already), and the limit that gave that figure.
struct WriteRoom {
  int64_t bytes;
  WriteLimit limit;
};

// The owner's quota figure and usage, read once when a writing operation starts, and the bytes
// the operation has added since then (which the usage cache learns only at its end). Asked once
// per file or job: the disk quota and the free space are read at every question.
class WriteBudget {
 public:
  WriteBudget(const std::string& owner, WriteRules rules);

  // The tightest limit at `place` for a write that replaces `replaced` bytes, the earlier
  // limit on a tie; nullopt when none applies.
  [[nodiscard]] std::optional<WriteRoom> room(WritePlace place, int64_t replaced) const;
  // The first limit, in their order, that writing `bytes` over `replaced` bytes at `place`
  // would break; nullopt when the write may go ahead.
  [[nodiscard]] std::optional<WriteLimit> check(WritePlace place, int64_t bytes,
                                                int64_t replaced) const;
  // Counts bytes this operation has added.
  void add(int64_t bytes) { added_ += bytes; }

 private:
  // The room of each limit that applies, in their order.
  [[nodiscard]] std::vector<WriteRoom> rooms(WritePlace place, int64_t replaced) const;

  WriteRules rules_;
  std::optional<int64_t> quota_room_;  // the quota figure less the usage, when it applies
  int64_t added_ = 0;
};

struct DiskInfo {
  std::string path;
  std::vector<std::string> paths;
  std::string mount_point;
  std::string fs_type;
  int64_t total_bytes = 0;
  int64_t used_bytes = 0;
  int64_t free_bytes = 0;
  int64_t quota_bytes = 0;
  std::string key;  // never written to JSON
};
void writeJson(JsonWriter& w, const DiskInfo& disk);

// The disks that hold parts of the storage, the main one first.
std::vector<DiskInfo> listStorageDisks();

}  // namespace zandel
