// Deleting a user with all files and rows, sparing file systems mounted inside the user's folder.
#pragma once

#include "http/handler.h"

namespace zandel {

// "/api/admin/delete-user".
void handleAdminDeleteUser(Request& request, Response& response);

}  // namespace zandel
