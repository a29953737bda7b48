// The containment check and the opening of a request's paths: from the folders that storage
// resolution gives (the owner's root and the allowed base) and the request's sub_dir and names,
// the allowed base opened as a RootDir and the path inside it. Depends on no server state.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/beneath.h"

namespace zandel {

struct StorageTarget {
  std::string owner;
  std::string owner_root;    // storageRoot()/owner: the storage root joined with the owner
  std::string allowed_base;  // owner_root, or the folder of the grant that admits the caller
};

// The containment check failed: the path lies outside the allowed base (routes answer 403).
extern const Error errOutsideBase;
// An entry name that validateFilename refuses (routes answer 400).
extern const Error errInvalidName;

// What opening the allowed base does when the folder is missing.
enum class MissingBase { fail, create };

// A request's folder or entry, ready for the file system. `base` is the allowed base, opened
// beneath the owner's root, which is opened beneath the storage root: a link in a grant path
// cannot lead out of the owner's storage, and no path given to `base` can leave it, so a
// grantee cannot step out of the shared folder through a link either. `rel` is the path inside
// the base in cleanRel form ("" for the base itself).
struct StoragePath {
  RootDir base;
  std::string rel;
  // The absolute path, for logs and the mount-table lookups of the quota checks; never for an
  // answer.
  [[nodiscard]] std::string path() const { return base.pathOf(rel); }
  // The path as the request names it, from the owner's root: for the errors routes answer with.
  [[nodiscard]] std::string name() const { return base.nameOf(rel); }
};

// The containment check: owner_root joined with `elements` (the join cleans them) must pass
// safePath against the allowed base. The result is that path relative to the allowed base;
// errOutsideBase otherwise (also for any NUL byte).
Result<std::string> relativeToBase(const StorageTarget& target,
                                   std::initializer_list<std::string_view> elements);
// Opens the allowed base as above. MissingBase::create first makes the owner's root and the
// grant's folder where they are missing (mode 0755, like every folder a write makes). The base
// is named for its errors by its path from the owner's root ("" for the root itself), so they
// name entries as the request does and never hold the storage's place on the server.
Result<RootDir> openAllowedBase(const StorageTarget& target, MissingBase missing);

// The folder form of the containment check, then the base opened.
Result<StoragePath> folderInStorage(const StorageTarget& target, std::string_view sub_dir,
                                    MissingBase missing = MissingBase::fail);
// The entry form: `name` must pass validateFilename (errInvalidName), then the containment
// check of sub_dir/name, then the base opened.
Result<StoragePath> entryInStorage(const StorageTarget& target, std::string_view sub_dir,
                                   std::string_view name, MissingBase missing = MissingBase::fail);
// The containment check of sub_dir/rel alone, for a last part that is not one name (a viewed
// file's name, which may hold folders, an upload's relative path).
Result<StoragePath> pathInStorage(const StorageTarget& target, std::string_view sub_dir,
                                  std::string_view rel, MissingBase missing = MissingBase::fail);

}  // namespace zandel
