/*
 * Reads a volume's free and total space with statvfs, by path or by open descriptor; both entry
 * points convert the result through the same helper, so they agree on units and limits, and a
 * failed call yields the default, unknown value.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <limits>

namespace zandel {
namespace {

int64_t blocksToBytes(uint64_t blocks, uint64_t block_size) {
  uint64_t bytes = 0;
  // A product that overflows uint64_t or merely exceeds the signed range is capped at the int64_t
  // maximum, so no size turns negative.
  if (__builtin_mul_overflow(blocks, block_size, &bytes) ||
      bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(bytes);
}

DiskSpace fromFigures(const struct statvfs& figures) {
  // f_bavail, not f_bfree: the blocks that the file system keeps for root are left out.
  return {blocksToBytes(figures.f_bavail, figures.f_frsize),
          blocksToBytes(figures.f_blocks, figures.f_frsize), true};
}

}  // namespace

DiskSpace diskSpaceBytes(const std::string& path) {
  struct statvfs figures {};
  if (path.empty() || ::statvfs(path.c_str(), &figures) != 0) {
    return {};
  }
  return fromFigures(figures);
}

DiskSpace diskSpaceOf(int fd) {
  struct statvfs figures {};
  if (fd < 0 || ::fstatvfs(fd, &figures) != 0) {
    return {};
  }
  return fromFigures(figures);
}

}  // namespace zandel
