// Grants: one user (or every user, "*") let into a folder of another user's storage with the
// rights read, download and write. These routes make, list and revoke grants and list what was
// shared with the caller; storage resolution (storage/resolve.h) is what honours a grant.
#pragma once

#include <cstdint>
#include <string>

#include "http/handler.h"
#include "http/json_writer.h"

namespace zandel {

// One grant as listed. "id" is 0 where the listing does not select it.
struct Grant {
  int64_t id = 0;
  std::string grantee;
  std::string owner;
  std::string path;
  bool can_read = false;
  bool can_download = false;
  bool can_write = false;
};
void writeJson(JsonWriter& w, const Grant& grant);

// "/api/admin/grants": GET lists the grants on the caller's folders (every grant for the
// administrator unless "mine=1"); POST creates or replaces one. Behind authMiddleware only: a
// plain user always shares their own folders, whatever owner the body names.
void handleAdminGrants(Request& request, Response& response);
// "/api/admin/revoke-grant": deletes one grant; a plain user only those on their own folders.
void handleAdminRevokeGrant(Request& request, Response& response);
// "/api/users/list": every user name but the caller's, to pick a grantee.
void handleUsersList(Request& request, Response& response);
// "/api/shared": the readable grants that let the caller into other users' folders.
void handleSharedList(Request& request, Response& response);

}  // namespace zandel
