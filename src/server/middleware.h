// The authentication wrappers and the readers of what they put into the request.
//
// The session cookie carries a random token; the database keeps only its SHA-256, so a copy of
// the database holds no usable sessions. Every request looks the session up again together with
// the user's current role, so a role change or a deletion takes effect on the next request.
#pragma once

#include <optional>
#include <string>

#include "http/handler.h"

namespace zandel {

inline constexpr std::string_view kSessionCookie = "session_token";

struct SessionUser {
  std::string username;
  std::string role;
};

// The user behind a session token, when the session exists, is younger than the configured
// lifetime and its user still exists. Database failures count as "no session".
std::optional<SessionUser> lookupSession(const std::string& token);
// The value stored in sessions.token for a cookie token.
std::string sessionTokenDigest(std::string_view token);

// Admits only requests with a valid session (401 "Unauthorized" otherwise) and sets "username",
// "role" and "session".
Handler authMiddleware(Handler next);
// Inside authMiddleware: admits only the role "admin" (403 "Forbidden" otherwise).
Handler adminOnly(Handler next);
// Sets "username" and "role" when the request has a valid session; never refuses.
Handler optionalAuth(Handler next);

// The context's "username" or "".
std::string currentUsername(const Request& request);
// The context's "session" or "".
std::string sessionTokenFrom(const Request& request);

}  // namespace zandel
