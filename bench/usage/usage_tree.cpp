// usage_tree make ROOT FILES PER_FOLDER SEED   builds a tree, prints the bytes of its files
// usage_tree walk ROOT                          prints treeFileBytes(ROOT, "")
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/tree_size.h"
#include "tree_common.h"

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "make") == 0) {
    int64_t bytes =
        zandel::bench::makeTree(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                                static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)));
    if (bytes < 0) {
      std::perror("make");
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(bytes));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "walk") == 0) {
    std::printf("%lld\n", static_cast<long long>(zandel::treeFileBytes(argv[2], "")));
    return 0;
  }
  std::fprintf(stderr, "usage: %s make ROOT FILES PER_FOLDER SEED | walk ROOT\n", argv[0]);
  return 2;
}
