// The authentication of the file-access protocol: HTTP Basic with an app password.
//
// Programs that mount the storage send the user name and the password with every request, so
// the login password is not accepted here (it would sit in every such program's settings);
// only app passwords are (app_passwords.h). Failed attempts count against the login limiter of
// the client's address, and once it is exhausted no password is even checked until the window
// has moved on, so guessing costs as much as at the login form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace zandel {

struct BasicCredentials {
  std::string username;
  std::string password;
};

// The credentials of an "Authorization: Basic ..." value; nullopt when it is not one.
std::optional<BasicCredentials> parseBasicAuthorization(std::string_view value);

// Admits requests with a valid app password (401 with a Basic challenge otherwise, 429 once the
// limiter refuses) and sets "username" and "role" like authMiddleware.
Handler davAuth(Handler next);

}  // namespace zandel
