// Accounts and login sessions: registration, login, logout and the session status, plus the
// helpers other subsystems share (the user-name rule, the client address, tokens).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "http/json_writer.h"
#include "storage/paths.h"

namespace zandel {

// A user as the status route and the user list show it.
struct UserInfo {
  std::string username;
  std::string email;
  std::string fullname;
  std::string bio;
  std::string role;
  int64_t quota_bytes = 0;
  int64_t used_bytes = 0;
};
void writeJson(JsonWriter& w, const UserInfo& u);

// The client address used as a throttling key: the peer's host, or, when the peer is a trusted
// proxy, the first entry of "X-Forwarded-For" (else "X-Real-IP") as the proxy sent it.
std::string getClientIP(const Request& request);

// The bcrypt hash (cost 10) of a random password that logins with an unknown name are compared
// against; made on the first call (start-up calls it early, off the request path).
const std::string& unknownUserHash();

// Start-up purge of sessions older than the configured lifetime; failures are only logged.
void cleanupExpiredSessions();

void handleRegister(Request& request, Response& response);
// A name without an account is checked against a fixed bcrypt hash (unknownUserHash), so the
// answer takes as long as for a wrong password: the time tells nothing about which names exist.
void handleLogin(Request& request, Response& response);
void handleLogout(Request& request, Response& response);
void handleMe(Request& request, Response& response);

// Creates the user's storage folder (0777 before the umask); failures are ignored.
void createUserFolder(const std::string& username);

// The two ends of adding an account, shared by registration and the administrator's creation.
// A failed insert: 409 {"error":"User exists"} for a taken name, else a "[TAG] insert user=..."
// line and 500.
void answerAccountInsertFailure(const Error& error, std::string_view log_tag,
                                const std::string& username, Response& response);
// Prepares a new user's default remote device and agent kit; reports its failures only in the
// log. Start-up installs the agent subsystem's provisioning, which accounts cannot link: the
// agent code sits beside them and later needs the accounts' callers, not the other way round.
using NewUserProvisioning = std::function<void(const std::string& username, const Request&)>;
// Installs the provisioning that finishAccountCreation runs; called once, before the first
// request. Without it nothing is provisioned.
void setNewUserProvisioning(NewUserProvisioning provisioning);

// What other subsystems hold per session or per user and must forget when a session ends or a
// user's credentials stop being valid (the notes vault's unlocked keys). Start-up installs them;
// accounts cannot link the subsystems above them. `session` is the session's stored token
// digest.
struct AccountEventHooks {
  std::function<void(const std::string& username, const std::string& session)> session_ended;
  // A password change (by the user or an administrator) or the user's deletion.
  std::function<void(const std::string& username)> credentials_revoked;
};
// Installs the hooks; called once, before the first request. Without them nothing is called.
void setAccountEventHooks(AccountEventHooks hooks);
// Calls the installed hooks, if any.
void notifySessionEnded(const std::string& username, const std::string& session);
void notifyCredentialsRevoked(const std::string& username);

// A stored account: its folder and default device (the installed provisioning), the audit entry,
// and 201 {"message":"OK"}.
void finishAccountCreation(const std::string& username, const Request& request,
                           const std::string& audit_user, std::string audit_action,
                           std::string audit_details, Response& response);

}  // namespace zandel
