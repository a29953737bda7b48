/*
 * Lets users change their own password and lets an administrator list, create and edit accounts.
 * The handlers that change something follow one path: refuse methods other than POST, parse the
 * JSON body, validate it, write to the users table, record the action in the audit log and answer.
 * The first check that fails sends its error and returns, so nothing is stored for a refused
 * request. Both password handlers also end the user's sessions and fire the credentials hook, but
 * only once the new hash is stored.
 */
#include "auth/user_admin.h"

#include <vector>

#include "auth/accounts.h"
#include "auth/password.h"
#include "auth/rate_limiter.h"
#include "http/json_io.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "server/state.h"
#include "storage/usage_cache.h"

namespace zandel {
namespace {

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};

[[maybe_unused]] void describeJson(JsonFields& f, ChangePasswordRequest& r) {
  f("current_password", r.current_password);
  f("new_password", r.new_password);
}

struct SetPasswordRequest {
  std::string username;
  std::string password;
};

[[maybe_unused]] void describeJson(JsonFields& f, SetPasswordRequest& r) {
  f("username", r.username);
  f("password", r.password);
}

struct CreateUserRequest {
  std::string username;
  std::string email;
  std::string password;
  std::string fullname;
  std::string bio;
  std::string role;
  // In megabytes; zero or a negative number selects the configured default quota.
  int64_t quota_mb = 0;
};

[[maybe_unused]] void describeJson(JsonFields& f, CreateUserRequest& r) {
  f("username", r.username);
  f("email", r.email);
  f("password", r.password);
  f("fullname", r.fullname);
  f("bio", r.bio);
  f("role", r.role);
  f("quota_mb", r.quota_mb);
}

struct UpdateUserRequest {
  std::string username;
  std::string email;
  std::string fullname;
  std::string bio;
};

[[maybe_unused]] void describeJson(JsonFields& f, UpdateUserRequest& r) {
  f("username", r.username);
  f("email", r.email);
  f("fullname", r.fullname);
  f("bio", r.bio);
}

struct SetRoleRequest {
  std::string username;
  std::string role;
};

[[maybe_unused]] void describeJson(JsonFields& f, SetRoleRequest& r) {
  f("username", r.username);
  f("role", r.role);
}

bool isRole(const std::string& role) { return role == "admin" || role == "user"; }

}  // namespace

// The sessions table holds token digests, so the cookie's token is digested before it is compared.
// Without a session cookie there is nothing to spare and every session of the user ends. The
// cookie may belong to somebody other than `username`: its digest then matches none of that user's
// rows, and all of them are deleted.
void revokeOtherSessions(const std::string& username, const Request& request) {
  std::optional<std::string> token = request.cookie(kSessionCookie);
  if (token && !token->empty()) {
    (void)appDatabase().exec("DELETE FROM sessions WHERE username = ? AND token != ?",
                             {username, sessionTokenDigest(*token)});
  } else {
    (void)appDatabase().exec("DELETE FROM sessions WHERE username = ?", {username});
  }
}

void handleChangePassword(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  // Counted before the body is read, so malformed requests and successful changes use up attempts
  // as well. The eleventh admitted-or-not request from one address within 60 seconds is answered
  // with 429, before any bcrypt work.
  if (!passwordLimiter().Allow(getClientIP(request))) {
    return response.error(429, "Too many attempts");
  }
  auto body = readJsonBody<ChangePasswordRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  // size() counts bytes, not characters: three Cyrillic letters take six bytes in UTF-8 and pass.
  if (body->new_password.size() < 6) {
    return response.error(400, "Password min 6 chars");
  }
  std::string username = currentUsername(request);
  std::string hash;
  auto found = appDatabase().queryRow("SELECT password FROM users WHERE username = ?", {username},
                                      [&](const Row& r) { hash = r.text(0); });
  // The name comes from the request's session, not from the body, so a missing row is treated as
  // an internal error and not as a 404.
  if (!found.ok() || !*found) {
    return response.error(500, "Internal error");
  }
  if (!passwordMatches(body->current_password, hash)) {
    return response.error(403, "Invalid current password");
  }
  auto new_hash = hashPassword(body->new_password);
  if (!new_hash.ok()) {
    return response.error(500, "Internal error");
  }
  auto updated =
      appDatabase().exec("UPDATE users SET password = ? WHERE username = ?", {*new_hash, username});
  if (!updated.ok()) {
    return response.error(500, updated.error().message());
  }
  // Runs only after the update has succeeded, so a failed change logs nobody out. The session that
  // made the change stays valid, while the user's other sessions must log in again with the new
  // password.
  revokeOtherSessions(username, request);
  notifyCredentialsRevoked(username);
  logAction(username, "CHANGE_PASSWORD", "Password changed");
  response.send("");
}

void handleAdminListUsers(Request& /*request*/, Response& response) {
  std::vector<UserInfo> users;
  Status listed = appDatabase().query(
      "SELECT username, email, fullname, bio, role, quota_bytes FROM users", {}, [&](const Row& r) {
        users.push_back(UserInfo{.username = r.text(0),
                                 .email = r.text(1),
                                 .fullname = r.text(2),
                                 .bio = r.text(3),
                                 .role = r.text(4),
                                 .quota_bytes = r.int64(5)});
      });
  if (!listed.ok()) {
    return response.error(500, listed.error().message());
  }
  // Usage is not a column of the query; it is filled in after the rows have been read, so the
  // cache is not called from inside the row callback.
  for (UserInfo& user : users) {
    user.used_bytes = usageCache().Get(user.username);
  }
  sendJson(response, users);
}

void handleAdminCreateUser(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<CreateUserRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  CreateUserRequest& req = *body;
  if (!usernamePattern.matches(req.username)) {
    return response.error(400, "Username: 3-32 chars, a-z 0-9 _ -");
  }
  if (req.password.size() < 6) {
    return response.error(400, "Password min 6 chars");
  }
  if (req.email.empty()) {
    return response.error(400, "Email required");
  }
  // The default is filled in before the check, so an omitted role passes as "user" while an
  // unknown one is refused.
  if (req.role.empty()) {
    req.role = "user";
  }
  if (!isRole(req.role)) {
    return response.error(400, "Invalid role");
  }
  auto hash = hashPassword(req.password);
  if (!hash.ok()) {
    return response.error(500, "Internal error");
  }
  // A quota beyond what 64 bits of bytes can hold saturates instead of wrapping.
  constexpr int64_t kMaxQuotaMb = INT64_MAX >> 20;
  // Shifting left by 20 turns megabytes into bytes: 5 becomes 5242880. The cap is applied before
  // the shift, because afterwards an overflow could no longer be detected.
  int64_t quota = req.quota_mb > 0 ? std::min(req.quota_mb, kMaxQuotaMb) << 20
                                   : defaultUserQuotaBytes(appConfig());
  auto inserted = appDatabase().exec(
      "INSERT INTO users (username, email, password, fullname, bio, role, quota_bytes) VALUES "
      "(?, ?, ?, ?, ?, ?, ?)",
      {req.username, req.email, *hash, req.fullname, req.bio, req.role, quota});
  // No lookup precedes the insert. A taken name shows up as the insert's own error, so two
  // simultaneous requests for one name are settled by the database.
  if (!inserted.ok()) {
    return answerAccountInsertFailure(inserted.error(), "CREATE_USER", req.username, response);
  }
  // The audit entry is made under the name of the requesting administrator, not of the new user.
  finishAccountCreation(req.username, request, currentUsername(request), "CREATE_USER",
                        "Created user " + req.username + " (" + req.role + ")", response);
}

void handleAdminUpdateUser(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<UpdateUserRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  const UpdateUserRequest& req = *body;
  if (!usernamePattern.matches(req.username)) {
    return response.error(400, "Invalid username");
  }
  if (req.email.empty()) {
    return response.error(400, "Email required");
  }
  // The three profile columns are written together, so an empty fullname or bio replaces the
  // stored text; only the email must be filled in. Password, role and quota are left alone.
  auto updated =
      appDatabase().exec("UPDATE users SET email = ?, fullname = ?, bio = ? WHERE username = ?",
                         {req.email, req.fullname, req.bio, req.username});
  if (!updated.ok()) {
    return response.error(500, updated.error().message());
  }
  // An update that touches no row is how an unknown name shows here, as no lookup was made first.
  if (updated->rows_affected == 0) {
    return response.error(404, "User not found");
  }
  logAction(currentUsername(request), "UPDATE_USER", "Profile updated: " + req.username);
  response.send("");
}

void handleAdminSetPassword(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<SetPasswordRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  const SetPasswordRequest& req = *body;
  if (!usernamePattern.matches(req.username)) {
    return response.error(400, "Invalid username");
  }
  if (req.password.size() < 6) {
    return response.error(400, "Password min 6 chars");
  }
  // The name is looked up before the password is hashed, so an unknown one is answered without the
  // cost of bcrypt.
  int64_t count = 0;
  (void)appDatabase().queryRow("SELECT COUNT(*) FROM users WHERE username = ?", {req.username},
                               [&](const Row& r) { count = r.int64(0); });
  if (count == 0) {
    return response.error(404, "User not found");
  }
  auto hash = hashPassword(req.password);
  if (!hash.ok()) {
    return response.error(500, "Internal error");
  }
  auto updated =
      appDatabase().exec("UPDATE users SET password = ? WHERE username = ?", {*hash, req.username});
  if (!updated.ok()) {
    return response.error(500, updated.error().message());
  }
  // The cookie here is the administrator's, so resetting another user's password ends all of that
  // user's sessions. Administrators who reset their own password this way keep the session they
  // are using.
  revokeOtherSessions(req.username, request);
  notifyCredentialsRevoked(req.username);
  logAction(currentUsername(request), "SET_PASSWORD", "Password reset for " + req.username);
  response.send("");
}

void handleAdminSetRole(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  // Read without a cap of its own beyond the usual JSON limit.
  auto body = readJsonBody<SetRoleRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  const SetRoleRequest& req = *body;
  if (!usernamePattern.matches(req.username) || !isRole(req.role)) {
    return response.error(400, "Invalid data");
  }
  // Compared with the session's user, so an administrator cannot give up the role by accident and
  // lose access to these routes.
  if (req.username == currentUsername(request)) {
    return response.error(400, "Cannot change own role");
  }
  auto updated =
      appDatabase().exec("UPDATE users SET role = ? WHERE username = ?", {req.role, req.username});
  if (!updated.ok()) {
    return response.error(500, updated.error().message());
  }
  if (updated->rows_affected == 0) {
    return response.error(404, "User not found");
  }
  // Reached only when a row was updated. The user's sessions are not deleted, as the password has
  // not changed.
  logAction(currentUsername(request), "SET_ROLE", req.username + " -> " + req.role);
  response.send("");
}

}  // namespace zandel
