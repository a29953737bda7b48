// What extraction and archive creation share: the process-wide limit on running archive jobs,
// the password error and the byte limit. The reader that stops when the client leaves is
// http/request.h's ctxReader; the writer that refuses to pass a byte limit is storage's
// limitWriter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "archive/formats/io.h"
#include "base/error.h"
#include "http/request.h"
#include "platform/beneath.h"
#include "storage/limit_writer.h"

namespace zandel {

// The archive is encrypted and the password is missing or wrong.
extern const Error errArchivePassword;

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

// Free bytes an archive job never uses.
inline constexpr int64_t kArchiveSpaceReserve = 536870912;

// The bytes an archive job may write at `rel` beneath `base` for `owner`, `existing` of which it
// replaces: the write limits with the owner's own quota only and the reserve kept on the free
// space, which counts as none when it cannot be read. Never negative.
int64_t archiveByteLimit(const std::string& owner, const RootDir& base, std::string_view rel,
                         int64_t existing);

}  // namespace zandel
