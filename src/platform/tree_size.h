// Summing the sizes of a folder tree, fast: directory entries are read in large batches and
// sizes taken relative to the open folder, links never followed.
#pragma once

#include <cstdint>
#include <string>

namespace zandel {

// The sum of the sizes of every entry below `root` that is not a folder (files, and symbolic
// links by their own size), skipping the folder `skip` (an absolute path; "" for none) with its
// content. Unreadable entries and folders are skipped; a missing root gives 0, and a root that
// is not a folder (a file, or a link, which is not followed either) gives its own size. Both
// paths are compared after lexical cleaning. Thread-safe; holds at most 32 descriptors.
int64_t treeFileBytes(const std::string& root, const std::string& skip);

}  // namespace zandel
