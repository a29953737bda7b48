// What extraction and archive creation share: the process-wide limit on running archive jobs,
// their two fixed errors, the writer that refuses to pass a byte limit, and the byte limit
// itself. The reader that stops when the client leaves is http/request.h's ctxReader.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "archive/formats/io.h"
#include "base/error.h"
#include "http/request.h"
#include "platform/beneath.h"

namespace zandel {

// The archive is encrypted and the password is missing or wrong.
extern const Error errArchivePassword;
// Writing would pass the byte limit of the job.
extern const Error errQuotaExceeded;

// A counting semaphore taken without waiting: at most kArchiveJobSlots extractions and
// creations run at once in the whole process.
inline constexpr int kArchiveJobSlots = 3;

class ArchiveSlots {
 public:
  // A taken slot, given back when it goes out of scope; empty when none was free.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(ArchiveSlots* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (owner_ != nullptr) {
        owner_->free_.fetch_add(1);
      }
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    ArchiveSlots* owner_ = nullptr;
  };

  Slot tryAcquire();

 private:
  std::atomic<int> free_{kArchiveJobSlots};
};

ArchiveSlots& archiveSlots();

// A sink over another that refuses a write whole, with errQuotaExceeded, when it would bring the
// count of bytes passed on above `max` (negative: no limit).
class limitWriter final : public ByteSink {  // NOLINT(readability-identifier-naming)
 public:
  limitWriter(ByteSink& inner, int64_t max) : inner_(inner), max_(max) {}
  Status write(std::string_view data) override;
  [[nodiscard]] int64_t written() const { return n_; }

 private:
  ByteSink& inner_;
  int64_t max_;
  int64_t n_ = 0;
};

// Free bytes an archive job never uses.
inline constexpr int64_t kArchiveSpaceReserve = 536870912;

// The bytes an archive job may write at `rel` beneath `base` for `owner`: the tighter of the
// owner's own quota (only when one is set) and the disk quota of the target's disk, both counted
// from `existing` bytes that the job will replace, and the free space of the target's nearest
// existing folder less the reserve. Never negative.
int64_t archiveByteLimit(const std::string& owner, const RootDir& base, std::string_view rel,
                         int64_t existing);

}  // namespace zandel
