/*
 * Keeps the grants table and answers the grantee picker and the list of folders shared with the
 * caller. A change is checked, written in one statement and then handed to the audit log; the
 * handlers share no memory, only the database. Caller and role come from the request context,
 * which authMiddleware has to fill first. Paths go through cleanRel both when a grant is stored
 * and when it is revoked, so that both requests address the same row.
 */
#include "sharing/grants.h"

#include <sys/stat.h>

#include <vector>

#include "http/json_io.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "server/state.h"
#include "storage/containment.h"
#include "storage/paths.h"
#include "storage/resolve.h"

namespace zandel {

void writeJson(JsonWriter& w, const Grant& grant) {
  w.beginObject();
  w.field("id", grant.id);
  w.field("grantee", grant.grantee);
  w.field("owner", grant.owner);
  w.field("path", grant.path);
  w.field("can_read", grant.can_read);
  w.field("can_download", grant.can_download);
  w.field("can_write", grant.can_write);
  w.endObject();
}

namespace {

// A right missing from the body stays false, so replacing a grant withdraws the download or write
// right that the new body leaves out.
struct GrantRequest {
  std::string grantee;
  std::string owner;
  std::string path;
  bool can_read = false;
  bool can_download = false;
  bool can_write = false;
};

[[maybe_unused]] void describeJson(JsonFields& f, GrantRequest& r) {
  f("grantee", r.grantee);
  f("owner", r.owner);
  f("path", r.path);
  f("can_read", r.can_read);
  f("can_download", r.can_download);
  f("can_write", r.can_write);
}

struct RevokeGrantRequest {
  std::string grantee;
  std::string owner;
  std::string path;
};

[[maybe_unused]] void describeJson(JsonFields& f, RevokeGrantRequest& r) {
  f("grantee", r.grantee);
  f("owner", r.owner);
  f("path", r.path);
}

// A request without a role in its context counts as a plain user.
bool callerIsAdmin(const Request& request) {
  const std::string* role = request.context(contextKey::role);
  return role != nullptr && *role == "admin";
}

// A failed read counts as no such user: the grant is refused either way.
bool userExists(const std::string& username) {
  int64_t count = 0;
  auto read = appDatabase().queryRow("SELECT COUNT(*) FROM users WHERE username = ?", {username},
                                     [&](const Row& row) { count = row.int64(0); });
  return read.ok() && count > 0;
}

// Whether `rel` (cleanRel form) names a folder of `owner`'s storage. The folder is opened
// beneath the owner's root like every request path, so a link in it cannot point the grant
// at something outside that storage.
bool isOwnerFolder(const std::string& owner, const std::string& rel) {
  std::string root = userRoot(owner);
  // The storage root is given twice: as the root and as the allowed folder. The whole storage of
  // the owner is therefore open to this check, with no grant narrowing it.
  auto folder = folderInStorage(StorageTarget{owner, root, root}, rel);
  if (!folder.ok()) {
    return false;
  }
  // A regular file opens no grant: only a folder passes.
  auto info = folder->base.stat(folder->rel);
  return info.ok() && S_ISDIR(info->st_mode);
}

const char* flagText(bool flag) { return flag ? "true" : "false"; }

void listGrants(Request& request, Response& response) {
  std::string caller = currentUsername(request);
  std::vector<Grant> grants;
  // Columns are read by position, so both SELECT lists below must keep the order of Grant's
  // fields.
  auto add = [&](const Row& row) {
    grants.push_back({row.int64(0), row.text(1), row.text(2), row.text(3), row.int64(4) != 0,
                      row.int64(5) != 0, row.int64(6) != 0});
  };
  Status listed =
      !callerIsAdmin(request) || request.queryValue("mine") == "1"
          ? appDatabase().query(
                "SELECT id, grantee, owner, path, can_read, can_download, can_write FROM grants "
                "WHERE owner = ? ORDER BY path, grantee",
                {caller}, add)
          : appDatabase().query(
                "SELECT id, grantee, owner, path, can_read, can_download, can_write FROM grants "
                "ORDER BY owner, path, grantee",
                {}, add);
  if (!listed.ok()) {
    return response.error(500, listed.error().message());
  }
  sendJson(response, grants);
}

// Runs the checks from cheap to costly: role and name patterns, then the users table, then the
// disk. The upsert needs a unique key on grantee, owner and path; a second grant for the same
// three replaces the rights instead of adding a row.
void createGrant(Request& request, Response& response) {
  auto body = readJsonBody<GrantRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  GrantRequest& req = *body;
  std::string caller = currentUsername(request);
  bool admin = callerIsAdmin(request);
  // Done before the checks below, so that they test the owner that will be stored.
  if (!admin) {
    req.owner = caller;
  }
  // "*" is no user name, so it skips the name pattern and the user lookup. Only an administrator
  // may use it.
  bool everyone = req.grantee == "*";
  if (everyone && !admin) {
    return response.error(403, "Forbidden");
  }
  if ((!everyone && !usernamePattern.matches(req.grantee)) || !usernamePattern.matches(req.owner)) {
    return response.error(400, "Invalid username");
  }
  // Reached also by a plain user who names themselves as grantee, since the owner is already the
  // caller here.
  if (req.grantee == req.owner) {
    return response.error(400, "Нельзя выдать доступ к своему же каталогу");
  }
  std::string path = cleanRel(req.path);
  if (!everyone && !userExists(req.grantee)) {
    return response.error(400, "Пользователь-получатель не найден");
  }
  if (!userExists(req.owner)) {
    return response.error(400, "Пользователь-владелец не найден");
  }
  // userRoot turns the owner's name into a path, so the name has to pass the pattern first.
  // safePath then tests the joined path against the root before isOwnerFolder opens anything.
  std::string root = userRoot(req.owner);
  if (!safePath(joinPath({root, path}), root)) {
    return response.error(400, "Недопустимый путь");
  }
  if (!isOwnerFolder(req.owner, path)) {
    return response.error(400, "Каталог не существует");
  }
  // Tested on the request's own flags: write alone is enough, and is stored as read and write
  // without download.
  if (!req.can_read && !req.can_download && !req.can_write) {
    return response.error(400, "Нужно выбрать хотя бы одно право");
  }
  // Read is implied by either other right, so every stored grant is readable.
  auto stored = appDatabase().exec(
      "INSERT INTO grants (grantee, owner, path, can_read, can_download, can_write) VALUES (?, ?, "
      "?, ?, ?, ?)\n         ON CONFLICT(grantee, owner, path) DO UPDATE SET can_read = "
      "excluded.can_read, can_download = excluded.can_download, can_write = excluded.can_write",
      {req.grantee, req.owner, path, req.can_read || req.can_download || req.can_write,
       req.can_download, req.can_write});
  if (!stored.ok()) {
    return response.error(500, stored.error().message());
  }
  // The text carries the rights as requested: a download-only grant is stored with can_read = 1
  // but logged as read=false.
  logAction(caller, "GRANT_ACCESS",
            req.grantee + " -> " + req.owner + ":" + path + " (read=" + flagText(req.can_read) +
                " download=" + flagText(req.can_download) + " write=" + flagText(req.can_write) +
                ")");
  response.send(R"({"message":"OK"})");
}

}  // namespace

void handleAdminGrants(Request& request, Response& response) {
  if (request.method() == "GET") {
    return listGrants(request, response);
  }
  if (request.method() == "POST") {
    return createGrant(request, response);
  }
  response.error(405, "Method not allowed");
}

// Unlike createGrant, a plain user who names another owner is refused, not switched to their own
// name. Neither the users nor the folder have to exist, so a grant outliving any of them can still
// be deleted.
void handleAdminRevokeGrant(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<RevokeGrantRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  const RevokeGrantRequest& req = *body;
  if ((req.grantee != "*" && !usernamePattern.matches(req.grantee)) ||
      !usernamePattern.matches(req.owner)) {
    return response.error(400, "Invalid username");
  }
  std::string caller = currentUsername(request);
  if (!callerIsAdmin(request) && req.owner != caller) {
    return response.error(403, "Forbidden");
  }
  std::string path = cleanRel(req.path);
  auto deleted =
      appDatabase().exec("DELETE FROM grants WHERE grantee = ? AND owner = ? AND path = ?",
                         {req.grantee, req.owner, path});
  // Deleting no row is not an error: revoking a grant that is not there is logged and answered
  // like any other.
  if (!deleted.ok()) {
    return response.error(500, deleted.error().message());
  }
  logAction(caller, "REVOKE_ACCESS", req.grantee + " <- " + req.owner + ":" + path);
  response.send("");
}

void handleUsersList(Request& request, Response& response) {
  std::vector<std::string> names;
  Status listed = appDatabase().query(
      "SELECT username FROM users WHERE username != ? ORDER BY username",
      {currentUsername(request)}, [&](const Row& row) { names.push_back(row.text(0)); });
  if (!listed.ok()) {
    return response.error(500, listed.error().message());
  }
  sendJson(response, names);
}

// A personal and an everyone grant on one folder are listed as two entries here. The owner test is
// needed because "*" also matches everyone grants on the caller's own folders.
void handleSharedList(Request& request, Response& response) {
  std::string caller = currentUsername(request);
  std::vector<Grant> grants;
  Status listed = appDatabase().query(
      "SELECT grantee, owner, path, can_read, can_download, can_write FROM grants WHERE grantee "
      "IN (?, ?) AND can_read = 1 AND owner != ? ORDER BY owner, path",
      {caller, "*", caller}, [&](const Row& row) {
        // No id is selected, so each column sits one place lower than in listGrants and the id is
        // set to 0.
        grants.push_back({0, row.text(0), row.text(1), row.text(2), row.int64(3) != 0,
                          row.int64(4) != 0, row.int64(5) != 0});
      });
  if (!listed.ok()) {
    return response.error(500, listed.error().message());
  }
  sendJson(response, grants);
}

}  // namespace zandel
