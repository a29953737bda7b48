// The writer that keeps a job within the bytes its owner may still write, and its error.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"

namespace zandel {

// Writing would pass the byte limit of the job.
extern const Error errQuotaExceeded;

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

}  // namespace zandel
