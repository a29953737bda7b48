// Password changes and the administrator's user management (deletion is separate).
#pragma once

#include <string>

#include "http/handler.h"

namespace zandel {

void handleChangePassword(Request& request, Response& response);
void handleAdminListUsers(Request& request, Response& response);
void handleAdminCreateUser(Request& request, Response& response);
void handleAdminUpdateUser(Request& request, Response& response);
void handleAdminSetPassword(Request& request, Response& response);
void handleAdminSetRole(Request& request, Response& response);

// Ends every session of `username` except the one the request's own cookie names.
void revokeOtherSessions(const std::string& username, const Request& request);

}  // namespace zandel
