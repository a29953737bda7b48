#include "server/middleware.h"

#include "base/crypto.h"
#include "server/state.h"

namespace zandel {

std::string sessionTokenDigest(std::string_view token) { return sha256Hex(token); }

std::optional<SessionUser> lookupSession(const std::string& token) {
  std::string age = "-" + std::to_string(appConfig().SessionTTLDays) + " days";
  std::optional<SessionUser> user;
  auto found = appDatabase().queryRow(
      "SELECT s.username, u.role FROM sessions s JOIN users u ON u.username = s.username "
      "WHERE s.token = ? AND s.created_at > datetime('now', ?)",
      {sessionTokenDigest(token), age}, [&](const Row& row) {
        if (!row.isNull(1)) {
          user = SessionUser{row.text(0), row.text(1)};
        }
      });
  if (!found.ok()) {
    return std::nullopt;
  }
  return user;
}

Handler authMiddleware(Handler next) {
  return [next = std::move(next)](Request& request, Response& response) {
    std::optional<std::string> token = request.cookie(kSessionCookie);
    if (!token) {
      return response.error(401, "Unauthorized");
    }
    std::optional<SessionUser> user = lookupSession(*token);
    if (!user) {
      return response.error(401, "Unauthorized");
    }
    request.setContext(contextKey::username, std::move(user->username));
    request.setContext(contextKey::role, std::move(user->role));
    request.setContext(contextKey::session, std::move(*token));
    next(request, response);
  };
}

Handler adminOnly(Handler next) {
  return [next = std::move(next)](Request& request, Response& response) {
    const std::string* role = request.context(contextKey::role);
    if (role == nullptr || *role != "admin") {
      return response.error(403, "Forbidden");
    }
    next(request, response);
  };
}

Handler optionalAuth(Handler next) {
  return [next = std::move(next)](Request& request, Response& response) {
    if (std::optional<std::string> token = request.cookie(kSessionCookie)) {
      if (std::optional<SessionUser> user = lookupSession(*token)) {
        request.setContext(contextKey::username, std::move(user->username));
        request.setContext(contextKey::role, std::move(user->role));
      }
    }
    next(request, response);
  };
}

std::string currentUsername(const Request& request) {
  const std::string* name = request.context(contextKey::username);
  return name == nullptr ? std::string() : *name;
}

std::string sessionTokenFrom(const Request& request) {
  const std::string* token = request.context(contextKey::session);
  return token == nullptr ? std::string() : *token;
}

}  // namespace zandel
