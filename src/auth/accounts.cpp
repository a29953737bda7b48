/*
 * Registers accounts, opens and closes login sessions and reports the current user. Registration
 * and login first pass one shared rate limiter keyed by client address, then parse and check the
 * body before touching the database. A login creates a random token: the browser gets it in a
 * cookie, while the sessions table holds only its digest, so logout has to digest the cookie
 * before looking it up. Other parts of the server join in through the provisioning callback and
 * the event hooks, which must be installed before requests are served because nothing locks them.
 */
#include "auth/accounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "auth/password.h"
#include "auth/rate_limiter.h"
#include "base/crypto.h"
#include "base/log.h"
#include "db/database.h"
#include "http/json_io.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "server/state.h"
#include "storage/usage_cache.h"

namespace zandel {
namespace {

// Set once at start-up, before any request, and only read afterwards.
NewUserProvisioning& newUserProvisioning() {
  static NewUserProvisioning provisioning;
  return provisioning;
}

// Set once at start-up, before any request, and only read afterwards.
AccountEventHooks& accountEventHooks() {
  static AccountEventHooks hooks;
  return hooks;
}

struct UserRegReq {
  std::string username;
  std::string email;
  std::string password;
  std::string fullname;
  std::string bio;
};

[[maybe_unused]] void describeJson(JsonFields& f, UserRegReq& r) {
  f("username", r.username);
  f("email", r.email);
  f("password", r.password);
  f("fullname", r.fullname);
  f("bio", r.bio);
}

struct UserLoginReq {
  std::string username;
  std::string password;
};

[[maybe_unused]] void describeJson(JsonFields& f, UserLoginReq& r) {
  f("username", r.username);
  f("password", r.password);
}

// Drops one leading dot from the configured domain, so ".example.com" yields ";
// Domain=example.com". With no domain the attribute is left out, and the browser then returns the
// cookie only to the host that set it.
std::string cookieDomainAttribute() {
  std::string domain = appConfig().CookieDomain;
  if (!domain.empty() && domain.front() == '.') {
    domain.erase(0, 1);
  }
  return domain.empty() ? std::string() : "; Domain=" + domain;
}

// Max-Age is in seconds, so 30 days become 2592000. HttpOnly hides the token from page scripts,
// and Secure is added only under HTTPS because a browser would not send such a cookie over plain
// HTTP.
std::string sessionCookie(const std::string& token) {
  std::string cookie =
      std::string(kSessionCookie) + "=" + token + "; Path=/" + cookieDomainAttribute() +
      "; Max-Age=" + std::to_string(appConfig().SessionTTLDays * 86400) + "; HttpOnly";
  if (appConfig().UseHTTPS) {
    cookie += "; Secure";
  }
  return cookie + "; SameSite=Lax";
}

// Browsers match cookies by name, domain and path, so Path and Domain must stay equal to those in
// sessionCookie; otherwise the old cookie would survive logout. Max-Age=0 makes it expire at once.
std::string erasingCookie() {
  return std::string(kSessionCookie) + "=; Path=/" + cookieDomainAttribute() +
         "; Max-Age=0; HttpOnly";
}

// The body goes to sendStatic as a view, and callers here pass string literals, which live as long
// as the program. Keep to that instead of passing a temporary string.
void sendJsonError(Response& response, int status, std::string_view body) {
  response.setStatus(status);
  response.setHeader("Content-Type", "application/json");
  response.sendStatic(body);
}

// The host part of "host:port" or "[v6]:port".
std::string hostOf(const std::string& address) {
  // An IPv6 address contains colons itself, so the brackets delimit it: "[::1]:80" gives "::1".
  // Without a closing bracket the text is returned unchanged.
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

}  // namespace

void writeJson(JsonWriter& w, const UserInfo& u) {
  w.beginObject();
  w.field("username", u.username);
  w.field("email", u.email);
  w.field("fullname", u.fullname);
  w.field("bio", u.bio);
  w.field("role", u.role);
  w.field("quota_bytes", u.quota_bytes);
  w.field("used_bytes", u.used_bytes);
  w.endObject();
}

// Forwarding headers count only when the direct peer lies in a trusted proxy range, since any
// client can send them. Otherwise, or when both headers are empty, the peer's own address without
// its port is the result.
std::string getClientIP(const Request& request) {
  std::string peer = hostOf(request.remoteAddress());
  const auto& trusted = trustedProxies();
  bool from_proxy = std::any_of(trusted.begin(), trusted.end(),
                                [&](const IpRange& range) { return range.contains(peer); });
  if (from_proxy) {
    std::string_view forwarded = request.header("X-Forwarded-For");
    if (!forwarded.empty()) {
      return std::string(forwarded.substr(0, forwarded.find(',')));
    }
    std::string_view real_ip = request.header("X-Real-IP");
    if (!real_ip.empty()) {
      return std::string(real_ip);
    }
  }
  return peer;
}

// Hashes a random token on the first call and keeps the result for the life of the process;
// initialising a local static is thread-safe, so concurrent first logins share one hash. A failure
// is logged once and leaves an empty string, which is not retried.
const std::string& unknownUserHash() {
  static const std::string hash = [] {
    auto password = generateSecureToken();
    auto made = password.ok() ? hashPassword(*password) : Result<std::string>(password.error());
    if (!made.ok()) {
      logLine("[ERROR] login: no hash for unknown names: %s", made.error().message().c_str());
      return std::string();
    }
    return std::move(made).value();
  }();
  return hash;
}

void cleanupExpiredSessions() {
  // A zero or negative setting falls back to 30 days, giving the modifier "-30 days". Without
  // this, 0 would delete nearly every session. Age counts from created_at, so using a session does
  // not prolong it.
  int64_t days = appConfig().SessionTTLDays > 0 ? appConfig().SessionTTLDays : 30;
  auto purged = appDatabase().exec("DELETE FROM sessions WHERE created_at < datetime('now', ?)",
                                   {"-" + std::to_string(days) + " days"});
  if (!purged.ok()) {
    logLine("[ERROR] cleanup sessions: %s", purged.error().message().c_str());
  }
}

void answerAccountInsertFailure(const Error& error, std::string_view log_tag,
                                const std::string& username, Response& response) {
  // The database's unique constraint is what detects a taken account, so a duplicate is an
  // expected answer and is not logged as an error.
  if (isUniqueViolation(error)) {
    return sendJsonError(response, 409, R"({"error":"User exists"})");
  }
  // The tag is a string_view that need not end in a null byte, so its length is passed along with
  // the pointer.
  logLine("[%.*s] insert user=%s: %s", static_cast<int>(log_tag.size()), log_tag.data(),
          username.c_str(), error.message().c_str());
  response.error(500, "Internal error");
}

void setNewUserProvisioning(NewUserProvisioning provisioning) {
  newUserProvisioning() = std::move(provisioning);
}

void setAccountEventHooks(AccountEventHooks hooks) { accountEventHooks() = std::move(hooks); }

// An unset hook is skipped. The session argument is the stored digest, not the token from the
// cookie.
void notifySessionEnded(const std::string& username, const std::string& session) {
  if (accountEventHooks().session_ended) {
    accountEventHooks().session_ended(username, session);
  }
}

void notifyCredentialsRevoked(const std::string& username) {
  if (accountEventHooks().credentials_revoked) {
    accountEventHooks().credentials_revoked(username);
  }
}

// Call this only once the account row is stored. The folder is created before the provisioning
// callback runs, so the callback can put files there, and the 201 is sent last.
void finishAccountCreation(const std::string& username, const Request& request,
                           const std::string& audit_user, std::string audit_action,
                           std::string audit_details, Response& response) {
  createUserFolder(username);
  if (newUserProvisioning()) {
    newUserProvisioning()(username, request);
  }
  logAction(audit_user, std::move(audit_action), std::move(audit_details));
  response.setStatus(201);
  response.sendStatic(R"({"message":"OK"})");
}

// An existing folder is fine, and other failures are ignored too, so the account stands even
// without its folder. The name must already be validated: with std::filesystem an absolute path on
// the right of "/" would replace the storage root.
void createUserFolder(const std::string& username) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(storageRoot()) / username, ignored);
}

void handleRegister(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  // Runs before the body is read, so refused clients cost neither parsing nor password hashing.
  if (!loginLimiter().Allow(getClientIP(request))) {
    return response.error(429, "Too many attempts");
  }
  auto body = readJsonBody<UserRegReq>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  const UserRegReq& req = *body;
  if (!usernamePattern.matches(req.username)) {
    return response.error(400, "Username: 3-32 chars, a-z 0-9 _ -");
  }
  if (req.password.size() < 6) {
    return response.error(400, "Password min 6 chars");
  }
  if (req.email.empty()) {
    return response.error(400, "Email required");
  }
  // Hashing is deliberately slow work, so it is done before the write transaction opens and does
  // not keep other writers waiting.
  auto hash = hashPassword(req.password);
  if (!hash.ok()) {
    return response.error(500, "Internal error");
  }
  // Counting and inserting in one write transaction: two registrations on an empty database
  // cannot both see zero users and both become administrators.
  std::string role = "user";
  Status inserted = appDatabase().transaction([&](Database& tx) -> Status {
    // Only a successful count of exactly 0 grants the admin role; if the query fails, the account
    // is created as an ordinary user.
    int64_t users = -1;
    if (tx.queryRow("SELECT COUNT(*) FROM users", {}, [&](const Row& r) { users = r.int64(0); })
            .ok() &&
        users == 0) {
      role = "admin";
    }
    // A failed insert leaves the lambda as an error status, which reaches
    // answerAccountInsertFailure and becomes 409 or 500.
    RETURN_IF_ERROR(tx.exec(
        "INSERT INTO users (username, email, password, fullname, bio, role, quota_bytes) VALUES "
        "(?, ?, ?, ?, ?, ?, ?)",
        {req.username, req.email, *hash, req.fullname, req.bio, role,
         defaultUserQuotaBytes(appConfig())}));
    return okStatus();
  });
  if (!inserted.ok()) {
    return answerAccountInsertFailure(inserted.error(), "REGISTER", req.username, response);
  }
  finishAccountCreation(req.username, request, req.username, "REGISTER", "New account", response);
}

void handleLogin(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  if (!loginLimiter().Allow(getClientIP(request))) {
    return response.error(429, "Too many attempts");
  }
  auto body = readJsonBody<UserLoginReq>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  const UserLoginReq& req = *body;
  constexpr std::string_view kInvalid = R"({"error":"Invalid credentials"})";
  // A malformed name gets the same 401 as a wrong password, without a database query.
  if (!usernamePattern.matches(req.username)) {
    return sendJsonError(response, 401, kInvalid);
  }
  std::string hash;
  std::string role;
  auto found = appDatabase().queryRow("SELECT password, role FROM users WHERE username = ?",
                                      {req.username}, [&](const Row& r) {
                                        hash = r.text(0);
                                        role = r.text(1);
                                      });
  // A failed query and a missing row are separate cases: the first is a 500, while the second
  // leaves *found false and is handled below.
  if (!found.ok()) {
    logLine("[LOGIN] db error user=%s: %s", req.username.c_str(), found.error().message().c_str());
    return response.error(500, "Internal error");
  }
  // An unknown name still goes through a password comparison whose result is dropped. Without it
  // the quicker answer would reveal which names exist; the body is the same for both cases.
  if (!*found) {
    (void)passwordMatches(req.password, unknownUserHash());
    return sendJsonError(response, 401, kInvalid);
  }
  if (!passwordMatches(req.password, hash)) {
    return sendJsonError(response, 401, kInvalid);
  }
  auto token = generateSecureToken();
  if (!token.ok()) {
    return response.error(500, "Internal error");
  }
  // The role is copied into the session row next to the digest. The cookie is set only after this
  // insert succeeds, so a browser never receives a token that was not stored.
  auto stored = appDatabase().exec("INSERT INTO sessions (token, username, role) VALUES (?, ?, ?)",
                                   {sessionTokenDigest(*token), req.username, role});
  if (!stored.ok()) {
    return response.error(500, "Session error");
  }
  response.addHeader("Set-Cookie", sessionCookie(*token));
  logAction(req.username, "LOGIN", "Login success");
  response.send("");
}

void handleLogout(Request& request, Response& response) {
  if (std::optional<std::string> token = request.cookie(kSessionCookie)) {
    std::string digest = sessionTokenDigest(*token);
    std::string username;
    // The name has to be read before the row is deleted, as both the audit entry and the hook need
    // it.
    auto found = appDatabase().queryRow("SELECT username FROM sessions WHERE token = ?", {digest},
                                        [&](const Row& r) { username = r.text(0); });
    if (found.ok() && *found) {
      logAction(username, "LOGOUT", "Logout");
    }
    (void)appDatabase().exec("DELETE FROM sessions WHERE token = ?", {digest});
    // The hook runs after the DELETE, and only for a session that was found, so a stale or
    // invented cookie triggers nothing.
    if (found.ok() && *found) {
      notifySessionEnded(username, digest);
    }
  }
  // Sent even without a cookie or a matching session, so logging out repeatedly gives the same
  // answer.
  response.addHeader("Set-Cookie", erasingCookie());
  response.send("");
}

void handleMe(Request& request, Response& response) {
  bool retry = false;
  Result<std::optional<SessionUser>> looked = requestSession(request, response, retry);
  // When retry is set this run must end without answering, so it is tested before the lookup
  // result is examined.
  if (retry) {
    return;
  }
  if (!looked.ok()) {
    return response.error(500, "Internal Server Error");
  }
  std::optional<SessionUser> user = std::move(looked).value();
  if (!user) {
    return response.error(401, "Unauthorized");
  }
  // Takes the cached figure when there is one. Otherwise the request is handed to a worker if
  // possible, and only when retryOnWorker() returns false is the usage counted right here.
  std::optional<int64_t> used = usageCache().GetIfKnown(user->username);
  if (!used) {
    if (response.retryOnWorker()) {
      return;  // the first count walks the folder
    }
    used = usageCache().Get(user->username);
  }
  UserInfo info;
  info.username = user->username;
  info.email = user->email;
  info.fullname = user->fullname;
  info.bio = user->bio;
  info.role = user->role;
  info.quota_bytes = user->quota_bytes;
  info.used_bytes = *used;
  sendJson(response, info);
}

}  // namespace zandel
