// Summing the sizes of a folder tree, fast: directory entries are read in large batches and
// sizes taken relative to the open folder, links never followed.
#pragma once

#include <cstdint>
#include <string>

namespace zandel {

// What a walk does with the temporary files of replacements (isReplacementTempName) that were
// last changed before this process started: such a file belongs to a write that died with an
// earlier process. Temporary files are never counted, stale or not.
enum class StaleTemporaries { keep, remove };

// The sum of the sizes of every entry below `root` that is not a folder (files, and symbolic
// links by their own size), skipping the folder `skip` (an absolute path; "" for none) with its
// content. Unreadable entries and folders are skipped; a missing root gives 0, and a root that
// is not a folder (a file, or a link, which is not followed either) gives its own size. Both
// paths are compared after lexical cleaning. Thread-safe; holds at most 32 descriptors.
int64_t treeFileBytes(const std::string& root, const std::string& skip,
                      StaleTemporaries stale = StaleTemporaries::keep);
// The same below the open folder `folder_fd` (left open), without a skipped folder.
int64_t treeFileBytesAt(int folder_fd, StaleTemporaries stale = StaleTemporaries::keep);

}  // namespace zandel
