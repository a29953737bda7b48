// Deleting a user with all files and rows, sparing file systems mounted inside the user's folder.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/handler.h"

namespace zandel {

// "/api/admin/delete-user".
void handleAdminDeleteUser(Request& request, Response& response);

// Removes the file or folder tree at `path` without descending into, or removing, any path of
// `mounts` (cleaned mount points). Links are removed as links. On success the result lists the
// mount points left in place, in walk order. A failure stops the walk; `preserved` then holds
// what was gathered so far.
Status removeTreeNoMount(const std::string& path, const std::set<std::string>& mounts,
                         std::vector<std::string>& preserved);

}  // namespace zandel
