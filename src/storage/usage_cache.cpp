#include "storage/usage_cache.h"

namespace zandel {

int64_t UsageCache::Get(const std::string& /*username*/) { return 0; }

UsageCache& usageCache() {
  static UsageCache cache;
  return cache;
}

}  // namespace zandel
