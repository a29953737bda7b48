// Building the benchmark trees: `files` files of small random sizes spread over folders of
// `per_folder` files each, written with plain POSIX calls so that building stays quick.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zandel::bench {

// Returns the sum of the file sizes written; -1 when a folder or file cannot be made.
inline int64_t makeTree(const std::string& root, int files, int per_folder, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<char> bytes(4096, 'x');
  int64_t total = 0;
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    return -1;
  }
  std::string folder;
  for (int i = 0; i < files; ++i) {
    if (i % per_folder == 0) {
      // Two levels, so that the walk meets nesting as well as wide folders.
      folder = root + "/g" + std::to_string(i / per_folder % 10);
      ::mkdir(folder.c_str(), 0755);
      folder += "/d" + std::to_string(i / per_folder);
      if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return -1;
      }
    }
    std::string path = folder + "/file-" + std::to_string(i) + ".dat";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return -1;
    }
    size_t size = random() % bytes.size();
    if (size > 0 && ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) {
      ::close(fd);
      return -1;
    }
    ::close(fd);
    total += static_cast<int64_t>(size);
  }
  return total;
}

}  // namespace zandel::bench
