/*
 * Hands out archive job slots without waiting, and turns an owner's write room into one byte
 * ceiling.
 */
#include "archive/jobs.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "storage/quota.h"

namespace zandel {

const Error errArchivePassword = Error::sentinel("archive password required or incorrect");

ArchiveSlots::Slot ArchiveSlots::tryAcquire() {
  int free = free_.load();
  while (free > 0) {
    // A failed exchange reloads `free`, so the loop retries with the current count and gives up at
    // 0.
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

int64_t archiveByteLimit(const std::string& owner, const RootDir& base, std::string_view rel,
                         int64_t existing) {
  WriteBudget budget(owner, WriteRules{.figure = QuotaFigure::ownOnly,
                                       .reserve = kArchiveSpaceReserve,
                                       .unknown_space_is_none = true});
  std::optional<WriteRoom> room = budget.room({base, rel}, existing);
  // With 100 existing bytes, a room of -300 gives 0, not -200; an absent room means no limit.
  return room ? std::max<int64_t>(existing + room->bytes, 0) : std::numeric_limits<int64_t>::max();
}

}  // namespace zandel
