// Free and total bytes of a volume.
#pragma once

#include <cstdint>
#include <string>

namespace zandel {

struct DiskSpace {
  int64_t free = 0;   // bytes available to this process
  int64_t total = 0;  // size of the volume
};

// The figures of the volume holding `path`; {0, 0} when they cannot be read.
DiskSpace diskSpaceBytes(const std::string& path);

}  // namespace zandel
