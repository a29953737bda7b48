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

// The answer for a broken limit.
struct WriteRefusal {
  int status;
  std::string_view message;  // "Quota exceeded", "Quota exceeded (disk)", "Not enough disk space"
};

// How many bytes `owner` may still add at `target` (a path in the storage that need not exist
// yet), and the refusal that belongs to that tightest limit. nullopt limit: nothing applies.
struct WriteAllowance {
  std::optional<int64_t> limit;
  WriteRefusal refusal{0, ""};
};
WriteAllowance writeAllowance(const std::string& owner, const std::string& target,
                              QuotaFigure figure);
// The write checks in their order (user quota, disk quota, free space) for `bytes` new bytes;
// nullopt when the write may go ahead.
std::optional<WriteRefusal> checkWrite(const std::string& owner, const std::string& target,
                                       int64_t bytes, QuotaFigure figure);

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
