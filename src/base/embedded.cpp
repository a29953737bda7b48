/*
 * Finds embedded files by binary search, which depends on the table being sorted by path.
 */
#include "base/embedded.h"

#include <algorithm>

namespace zandel {

const EmbeddedFile* findEmbeddedFile(std::string_view path) {
  const std::span<const EmbeddedFile> files = embeddedFiles();
  const auto found = std::lower_bound(
      files.begin(), files.end(), path,
      [](const EmbeddedFile& file, std::string_view wanted) { return file.path < wanted; });
  // A miss lands on the next greater path, hence the equality test.
  if (found == files.end() || found->path != path) {
    return nullptr;
  }
  return &*found;
}

}  // namespace zandel
