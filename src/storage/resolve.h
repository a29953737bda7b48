// Storage resolution: which user's storage a request works on, where that storage lies on disk
// and inside which folder the request may act, given the caller's role and grants.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"
#include "storage/containment.h"

namespace zandel {

// Extra rights an operation needs on top of reading.
enum class NeedWrite { no, yes };
enum class NeedDownload { no, yes };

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

// storageRoot()/username.
std::string userRoot(const std::string& username);

}  // namespace zandel
