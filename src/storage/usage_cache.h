// Cached figures of the bytes each user's folder holds.
#pragma once

#include <cstdint>
#include <string>

namespace zandel {

// FIXME: counts nothing yet; the folder walk and the cache arrive with the storage subsystem.
// Callers already go through Get so that they need no change then.
class UsageCache {
 public:
  // The user's used bytes; 0 while nothing is counted.
  int64_t Get(const std::string& username);  // NOLINT(readability-identifier-naming)
};

UsageCache& usageCache();

}  // namespace zandel
