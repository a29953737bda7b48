#include "archive/jobs.h"

#include <algorithm>
#include <optional>

#include "platform/disk_space.h"
#include "storage/quota.h"
#include "storage/usage_cache.h"

namespace zandel {

const Error errArchivePassword = Error::sentinel("archive password required or incorrect");
const Error errQuotaExceeded = Error::sentinel("quota exceeded");

ArchiveSlots::Slot ArchiveSlots::tryAcquire() {
  int free = free_.load();
  while (free > 0) {
    if (free_.compare_exchange_weak(free, free - 1)) {
      return Slot(this);
    }
  }
  return Slot();
}

ArchiveSlots& archiveSlots() {
  static ArchiveSlots slots;
  return slots;
}

Status limitWriter::write(std::string_view data) {
  if (max_ >= 0 && static_cast<int64_t>(data.size()) > max_ - n_) {
    return errQuotaExceeded;
  }
  RETURN_IF_ERROR(inner_.write(data));
  n_ += static_cast<int64_t>(data.size());
  return okStatus();
}

int64_t archiveByteLimit(const std::string& owner, const RootDir& base, std::string_view rel,
                         int64_t existing) {
  std::optional<int64_t> quota_limit;
  if (int64_t quota = userQuotaBytes(owner); quota > 0) {
    quota_limit = std::max<int64_t>(quota + existing - usageCache().Get(owner), 0);
  }
  if (std::optional<int64_t> remaining = diskQuotaRemaining(base.pathOf(rel))) {
    int64_t disk_limit = existing + *remaining;
    if (!quota_limit || disk_limit < *quota_limit) {
      quota_limit = disk_limit;
    }
  }
  auto folder = base.openNearestFolder(rel);
  int64_t free = folder.ok() ? diskSpaceOf(folder->get()).free : 0;
  int64_t free_part = std::max<int64_t>(existing + free - kArchiveSpaceReserve, 0);
  return quota_limit ? std::min(free_part, *quota_limit) : free_part;
}

}  // namespace zandel
