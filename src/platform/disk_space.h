// Free and total bytes of a volume.
#pragma once

#include <cstdint>
#include <string>

namespace zandel {

struct DiskSpace {
  int64_t free = 0;    // bytes available to this process
  int64_t total = 0;   // size of the volume
  bool known = false;  // whether the figures could be read; a full disk is known with free 0
};

// The figures of the volume holding `path`; unknown ({0, 0, false}) when they cannot be read.
DiskSpace diskSpaceBytes(const std::string& path);
// The same for the volume holding the open file or folder `fd`.
DiskSpace diskSpaceOf(int fd);

}  // namespace zandel
