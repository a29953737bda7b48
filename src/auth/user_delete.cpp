/*
 * Deletes an account in a fixed order: files first, then the rows that refer to the user, then the
 * users row, and last what is held in memory, such as cached usage and device links. A failure
 * while removing files therefore leaves the database untouched, and the request can be sent again.
 * File systems mounted inside the folder survive; their paths travel from removeUserTree through
 * `preserved` to the log and the JSON answer.
 */
#include "auth/user_delete.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/session.h"
#include "auth/accounts.h"
#include "base/log.h"
#include "http/json_io.h"
#include "platform/beneath.h"
#include "platform/mounts.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "server/state.h"
#include "storage/paths.h"
#include "storage/resolve.h"
#include "storage/usage_cache.h"

namespace zandel {
namespace {

struct DeleteUserRequest {
  std::string username;
};

[[maybe_unused]] void describeJson(JsonFields& f, DeleteUserRequest& r) {
  f("username", r.username);
}

struct DeleteUserResponse {
  // Left unset, rather than set to an empty list, when no mount was spared.
  std::optional<std::vector<std::string>> preserved_mounts;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const DeleteUserResponse& r) {
  w.beginObject();
  w.field("message", "OK");
  w.field("preserved_mounts", r.preserved_mounts);
  w.endObject();
}

// Removes the user's folder with everything in it but the file systems mounted inside, whose
// paths are appended to `preserved`. The folder is reached beneath the storage root, whose
// absence means there is nothing to remove.
Status removeUserTree(const std::string& username, std::vector<std::string>& preserved) {
  auto root = RootDir::open(storageRoot());
  if (!root.ok()) {
    return root.error().is(errNotFound) ? okStatus() : Status(root.error());
  }
  return root->removeTree(username, preserved);
}

}  // namespace

void handleAdminDeleteUser(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<DeleteUserRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  // The name is used as a folder name further down, so it must match the pattern before any path
  // is built from it.
  const std::string& name = body->username;
  if (!usernamePattern.matches(name)) {
    return response.error(400, "Invalid username");
  }
  std::string admin = currentUsername(request);
  if (name == admin) {
    return response.error(400, "Cannot delete self");
  }
  int64_t count = 0;
  (void)appDatabase().queryRow("SELECT COUNT(*) FROM users WHERE username = ?", {name},
                               [&](const Row& r) { count = r.int64(0); });
  if (count == 0) {
    return response.error(404, "User not found");
  }
  std::string folder = userRoot(name);
  std::set<std::string> mounts = mountPoints();
  // Only a mount on the folder itself stops the deletion. With a user folder /srv/ann, a mount at
  // /srv/ann is answered with 409, while one at /srv/ann/disk lets the deletion go on and is
  // preserved.
  if (mounts.contains(cleanPath(folder))) {
    return response.error(409,
                          "Каталог пользователя является точкой монтирования; удаление отменено");
  }
  std::vector<std::string> preserved;
  if (Status removed = removeUserTree(name, preserved); !removed.ok()) {
    logLine("[DELETE_USER] remove files user=%s dir=%s: %s", name.c_str(), folder.c_str(),
            removed.error().message().c_str());
    return response.error(500,
                          "Не удалось удалить каталог пользователя: " + removed.error().message());
  }
  // The user's devices go with the rows: their links are closed, not left serving a user
  // who no longer exists.
  std::vector<std::string> device_tokens;
  (void)appDatabase().query("SELECT token FROM agents WHERE username = ?", {name},
                            [&](const Row& r) { device_tokens.push_back(r.text(0)); });
  // The device tokens had to be read before this loop, which deletes the agents rows that hold
  // them.
  for (const char* statement : {
           "DELETE FROM sessions WHERE username = ?",
           "DELETE FROM notes WHERE username = ?",
           "DELETE FROM note_topics WHERE username = ?",
           "DELETE FROM note_vaults WHERE username = ?",
           "DELETE FROM agents WHERE username = ?",
           "DELETE FROM office_dirs WHERE username = ?",
           // A later account of the same name must not inherit these.
           "DELETE FROM app_passwords WHERE username = ?",
           "DELETE FROM dav_properties WHERE owner = ?",
       }) {
    (void)appDatabase().exec(statement, {name});
  }
  (void)appDatabase().exec("DELETE FROM grants WHERE grantee = ? OR owner = ?", {name, name});
  // The users row goes last: as long as it exists, the lookup above still finds the name, so a
  // deletion that failed here can be repeated.
  auto deleted = appDatabase().exec("DELETE FROM users WHERE username = ?", {name});
  if (!deleted.ok()) {
    logLine("[DELETE_USER] db delete user=%s: %s", name.c_str(), deleted.error().message().c_str());
    return response.error(500, "Internal error");
  }
  usageCache().Invalidate(name);
  notifyCredentialsRevoked(name);
  // Reached only once the account is gone; if deleting the users row fails, the handler returns
  // earlier and the links stay open.
  for (const std::string& token : device_tokens) {
    agentRegistry().closeToken(token);
  }
  if (!preserved.empty()) {
    std::string joined;
    for (const std::string& path : preserved) {
      joined += (joined.empty() ? "" : ", ") + path;
    }
    logLine("[DELETE_USER] user=%s: preserved mounts: %s", name.c_str(), joined.c_str());
  }
  logAction(admin, "DELETE_USER",
            "Deleted user " + name + " with all files (" + std::to_string(preserved.size()) +
                " mount(s) preserved)");
  DeleteUserResponse answer;
  // The list is moved into the answer only now, because the log line and the mount count in the
  // audit entry still read it above.
  if (!preserved.empty()) {
    answer.preserved_mounts = std::move(preserved);
  }
  sendJson(response, answer);
}

}  // namespace zandel
