// The authentication wrappers and the readers of what they put into the request.
//
// The session cookie carries a random token; the database keeps only its SHA-256, so a copy of
// the database holds no usable sessions. A session found in the database is kept in memory with
// its user's row until the database changes in any way (a commit by this process or another),
// so a logout, a password, role or profile change or a deletion takes effect on the next request
// while a session is checked without a query as long as nothing was written.
#pragma once

#include <optional>
#include <string>

#include "http/handler.h"

namespace zandel {

inline constexpr std::string_view kSessionCookie = "session_token";

// A session's user with the user's row as it was when the session was read.
struct SessionUser {
  std::string username;
  std::string role;
  std::string email;
  std::string fullname;
  std::string bio;
  int64_t quota_bytes = 0;
};

// The user behind a session token, when the session exists, is younger than the configured
// lifetime and its user still exists; an error when the database could not be asked (logged
// here), which callers answer 500: a failing database must not look like a logged-out user.
// May query the database.
Result<std::optional<SessionUser>> lookupSession(const std::string& token);
// Like lookupSession from memory only, never blocking: nullopt also when the session is not
// cached (then ask lookupSession).
std::optional<SessionUser> cachedSession(const std::string& token);
// Looks up the request's session from memory; when that cannot answer and the handler runs
// first on the I/O thread, asks for the worker and sets `retry`, else asks the database.
Result<std::optional<SessionUser>> requestSession(const Request& request, Response& response,
                                                  bool& retry);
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
