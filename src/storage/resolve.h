// Storage resolution: which user's storage a request works on, where that storage lies on disk
// and inside which folder the request may act, given the caller's role and grants.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"

namespace zandel {

// Extra rights an operation needs on top of reading.
enum class NeedWrite { no, yes };
enum class NeedDownload { no, yes };

struct StorageTarget {
  std::string owner;
  std::string owner_root;    // storageRoot()/owner
  std::string allowed_base;  // owner_root, or the folder of the grant that admits the caller
};

// Resolves the query parameters "user_dir" and "sub_dir" of an authenticated request. Errors:
// "invalid username" (a malformed user_dir) and "forbidden" (no grant covers sub_dir).
Result<StorageTarget> resolveStorage(const Request& request, NeedWrite need_write,
                                     NeedDownload need_download);

// The longest grant path of `owner` that admits `grantee` to `rel` (already cleanRel form)
// with the needed rights; a grant to the user wins over one to "*" of equal length.
std::optional<std::string> matchGrant(const std::string& grantee, const std::string& owner,
                                      const std::string& rel, NeedWrite need_write,
                                      NeedDownload need_download);
// Whether `grantee` may read anything at all of `owner`'s storage.
bool hasAnyGrant(const std::string& grantee, const std::string& owner);

// The containment check. A folder: owner_root joined with sub_dir, when inside the allowed
// base. An entry: the same with a valid entry name appended. nullopt means refuse.
std::optional<std::string> folderInStorage(const StorageTarget& target, std::string_view sub_dir);
std::optional<std::string> entryInStorage(const StorageTarget& target, std::string_view sub_dir,
                                          std::string_view name);

// storageRoot()/username.
std::string userRoot(const std::string& username);

}  // namespace zandel
