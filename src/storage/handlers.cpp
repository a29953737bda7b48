/*
 * Serves the usage figure of a user and lets quotas be set for users and disks. The setters share
 * one order: method, JSON body, clamping of negative quotas, the database write, then the log
 * entry, so a refused or failed request logs nothing. Quotas live in the database, while usage is
 * read through a cache shared by the handlers.
 */
#include "storage/handlers.h"

#include "http/json_io.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "server/state.h"
#include "storage/paths.h"
#include "storage/quota.h"
#include "storage/resolve.h"
#include "storage/usage_cache.h"

namespace zandel {
namespace {

struct UsageInfo {
  int64_t used_bytes = 0;
  int64_t quota_bytes = 0;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const UsageInfo& u) {
  w.beginObject();
  w.field("used_bytes", u.used_bytes);
  w.field("quota_bytes", u.quota_bytes);
  w.endObject();
}

struct SetQuotaRequest {
  std::string username;
  int64_t quota_bytes = 0;
};

[[maybe_unused]] void describeJson(JsonFields& f, SetQuotaRequest& r) {
  f("username", r.username);
  f("quota_bytes", r.quota_bytes);
}

struct DiskQuotaRequest {
  std::string path;
  int64_t quota_bytes = 0;
};

[[maybe_unused]] void describeJson(JsonFields& f, DiskQuotaRequest& r) {
  f("path", r.path);
  f("quota_bytes", r.quota_bytes);
}

// Gives a view into `text`, valid only as long as the caller's string. For " /mnt " the first kept
// index is 1 and the last is 4, so the length is 4 - 1 + 1 = 4.
std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

}  // namespace

void handleUsage(Request& request, Response& response) {
  std::string caller = currentUsername(request);
  std::string user_dir = request.queryValue("user_dir");
  std::string subject = caller;
  // An empty "user_dir" or the caller's own name skips the checks below and reports on the caller.
  if (!user_dir.empty() && user_dir != caller) {
    if (!usernamePattern.matches(user_dir)) {
      return response.error(400, "Bad request");
    }
    // A request without a role in its context counts as non-admin and needs a grant.
    const std::string* role = request.context(contextKey::role);
    bool admin = role != nullptr && *role == "admin";
    if (!admin && !hasAnyGrant(caller, user_dir)) {
      return response.error(403, "Forbidden");
    }
    subject = user_dir;
  }
  sendJson(response, UsageInfo{usageCache().Get(subject), effectiveQuotaBytes(subject)});
}

void handleAdminSetQuota(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<SetQuotaRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  SetQuotaRequest& req = *body;
  if (!usernamePattern.matches(req.username)) {
    return response.error(400, "Invalid username");
  }
  // A negative quota is stored as 0, and the log shows the clamped figure.
  req.quota_bytes = std::max<int64_t>(req.quota_bytes, 0);
  auto updated = appDatabase().exec("UPDATE users SET quota_bytes = ? WHERE username = ?",
                                    {req.quota_bytes, req.username});
  if (!updated.ok()) {
    return response.error(500, updated.error().message());
  }
  // The UPDATE creates no user: an unknown name changes no row, and the handler leaves before
  // touching the cache or the log.
  if (updated->rows_affected == 0) {
    return response.error(404, "User not found");
  }
  usageCache().Invalidate(req.username);
  logAction(currentUsername(request), "SET_QUOTA",
            req.username + " -> " + std::to_string(req.quota_bytes) + " bytes");
  response.send("");
}

void handleAdminDisks(Request& request, Response& response) {
  if (request.method() != "GET") {
    return response.error(405, "Method not allowed");
  }
  sendJson(response, listStorageDisks());
}

void handleAdminSetDiskQuota(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<DiskQuotaRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  DiskQuotaRequest& req = *body;
  req.quota_bytes = std::max<int64_t>(req.quota_bytes, 0);
  // Trimmed and cleaned because the lookup compares whole strings. A result of "." becomes empty,
  // so it can match a disk listed with an empty path.
  std::string path = cleanPath(trimSpace(req.path));
  if (path == ".") {
    path.clear();
  }
  std::vector<DiskInfo> disks = listStorageDisks();
  auto disk =
      std::find_if(disks.begin(), disks.end(), [&](const DiskInfo& d) { return d.path == path; });
  if (disk == disks.end()) {
    return response.error(404, "Disk not found");
  }
  // The row is stored under the disk's `key`, not the path the request gave, and setting a quota
  // again overwrites that row.
  auto stored = appDatabase().exec(
      "INSERT INTO disk_quotas (path, quota_bytes) VALUES (?, ?) ON CONFLICT(path) DO UPDATE SET "
      "quota_bytes = excluded.quota_bytes",
      {disk->key, req.quota_bytes});
  if (!stored.ok()) {
    return response.error(500, stored.error().message());
  }
  logAction(currentUsername(request), "SET_DISK_QUOTA",
            path + " -> " + std::to_string(req.quota_bytes) + " bytes");
  response.send("");
}

}  // namespace zandel
