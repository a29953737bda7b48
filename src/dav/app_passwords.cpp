/*
 * Creates, lists, revokes and checks app passwords, which are kept as digests in the app_passwords
 * table. A check first asks a process-wide cache; on a miss it reads the cache's generation,
 * queries the database and stores a hit under that generation, so an answer overtaken by a change
 * is not kept. A recognised password, cached or freshly read, also has its time of use noted,
 * throttled in memory. The request handlers work on the rows of the current user and write an
 * audit entry after a creation or a revocation.
 */
#include "dav/app_passwords.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "base/crypto.h"
#include "base/log.h"
#include "db/database.h"
#include "http/json_io.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "server/state.h"

namespace zandel {
namespace {

// Counted in bytes, not letters: a name in Cyrillic, at two UTF-8 bytes a letter, fits 50 letters.
constexpr size_t kMaxNameBytes = 100;
constexpr auto kLastUseStep = std::chrono::seconds(60);

struct AppPasswordCreateReq {
  std::string name;
};
[[maybe_unused]] void describeJson(JsonFields& f, AppPasswordCreateReq& r) { f("name", r.name); }

struct AppPasswordRevokeReq {
  int64_t id = 0;
};
[[maybe_unused]] void describeJson(JsonFields& f, AppPasswordRevokeReq& r) { f("id", r.id); }

struct AppPasswordInfo {
  int64_t id = 0;
  std::string name;
  std::string created_at;
  std::string last_used_at;  // "" when never used
};
[[maybe_unused]] void writeJson(JsonWriter& w, const AppPasswordInfo& info) {
  w.beginObject();
  w.field("id", info.id);
  w.field("name", info.name);
  w.field("created_at", info.created_at);
  w.field("last_used_at", info.last_used_at);
  w.endObject();
}

// The one answer that carries the token itself; the table keeps its digest, so the text cannot be
// read back later.
struct AppPasswordCreateResp {
  int64_t id = 0;
  std::string name;
  std::string password;
};
[[maybe_unused]] void writeJson(JsonWriter& w, const AppPasswordCreateResp& r) {
  w.beginObject();
  w.field("id", r.id);
  w.field("name", r.name);
  w.field("password", r.password);
  w.endObject();
}

// Checked passwords by the digest of "user:token", dropped whole when the database changes (a
// revocation, a role change or a deleted user then applies at the next request).
class CheckedPasswords {
 public:
  // dropIfChanged() takes mutex_ itself and std::mutex is not recursive, so it has to run before
  // the lock, here and in generation().
  std::optional<AppPasswordUser> find(const std::string& key) {
    dropIfChanged();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      return std::nullopt;
    }
    return found->second;
  }
  // Take this before querying the database: store() compares it to tell whether a drop happened in
  // between.
  uint64_t generation() {
    dropIfChanged();
    std::lock_guard lock(mutex_);
    return generation_;
  }
  void store(const std::string& key, const AppPasswordUser& user, uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
      return;  // read before a change that the drop was meant to cover
    }
    // A full cache is emptied rather than trimmed; the cost is one database lookup for each
    // password used again.
    if (entries_.size() >= kMaxEntries) {
      entries_.clear();
    }
    entries_[key] = user;
  }
  // Whether the use of `id` is worth writing now: the first time, then once per step.
  bool dueForLastUse(int64_t id) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // With a 60 second step, uses at 0, 30 and 61 seconds give true, false, true. A refusal leaves
    // the stored time alone, so steady traffic cannot push the next write away.
    auto [at, inserted] = last_written_.try_emplace(id, now);
    if (!inserted && now - at->second < kLastUseStep) {
      return false;
    }
    at->second = now;
    return true;
  }

 private:
  static constexpr size_t kMaxEntries = 10000;
  void dropIfChanged() {
    if (watcher_.changed()) {
      std::lock_guard lock(mutex_);
      entries_.clear();
      ++generation_;
    }
  }
  ChangeWatcher watcher_{appDatabase().path()};
  std::mutex mutex_;
  std::unordered_map<std::string, AppPasswordUser> entries_;
  // Survives a drop of entries_, so a database change does not reset the once-per-step limit.
  std::unordered_map<int64_t, std::chrono::steady_clock::time_point> last_written_;
  uint64_t generation_ = 0;
};

CheckedPasswords& checkedPasswords() {
  static CheckedPasswords cache;
  return cache;
}

// A failed update is only logged, since the password itself was right. The step has been recorded
// by then, so the next attempt comes at least 60 seconds later.
void noteUse(int64_t id) {
  if (!checkedPasswords().dueForLastUse(id)) {
    return;
  }
  auto updated = appDatabase().exec(
      "UPDATE app_passwords SET last_used_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
  if (!updated.ok()) {
    logLine("[WARN] app password last use: %s", updated.error().message().c_str());
  }
}

void listAppPasswords(const std::string& username, Response& response) {
  std::vector<AppPasswordInfo> list;
  Status listed = appDatabase().query(
      "SELECT id, name, created_at, last_used_at FROM app_passwords WHERE username = ? ORDER BY "
      "id",
      {username}, [&](const Row& row) {
        list.push_back({row.int64(0), row.text(1), sqlTimeToRfc3339(row.text(2)),
                        row.isNull(3) ? std::string() : sqlTimeToRfc3339(row.text(3))});
      });
  if (!listed.ok()) {
    return response.error(500, listed.error().message());
  }
  sendJson(response, list);
}

void createAppPassword(Request& request, const std::string& username, Response& response) {
  auto body = readJsonBody<AppPasswordCreateReq>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  std::string name = body->name.empty() ? "WebDAV" : body->name;
  bool control = false;
  // Read as unsigned char because UTF-8 bytes from 0x80 up would be negative in a signed char and
  // count as below 0x20.
  for (unsigned char c : name) {
    control = control || c < 0x20 || c == 0x7f;
  }
  if (name.size() > kMaxNameBytes || control) {
    return response.error(400, "Недопустимое имя");
  }
  auto token = generateSecureToken();
  if (!token.ok()) {
    return response.error(500, token.error().message());
  }
  auto inserted =
      appDatabase().exec("INSERT INTO app_passwords (username, name, digest) VALUES (?, ?, ?)",
                         {username, name, sha256Hex(*token)});
  if (!inserted.ok()) {
    return response.error(500, inserted.error().message());
  }
  logAction(username, "CREATE_APP_PASSWORD", name);
  sendJson(response, AppPasswordCreateResp{inserted->last_insert_id, name, *token});
}

}  // namespace

Result<std::optional<AppPasswordUser>> checkAppPassword(const std::string& username,
                                                        const std::string& token) {
  std::string digest = sha256Hex(token);
  // Keyed by a digest so that the cache does not hold tokens in plain text.
  std::string key = sha256Hex(username + ":" + token);
  CheckedPasswords& cache = checkedPasswords();
  if (std::optional<AppPasswordUser> known = cache.find(key)) {
    noteUse(known->id);
    return known;
  }
  // If another thread drops the cache while the query runs, the number no longer matches and
  // store() discards this row; if nobody has noticed the change yet, the next find() drops it with
  // the rest.
  uint64_t generation = cache.generation();
  std::optional<AppPasswordUser> user;
  auto found = appDatabase().queryRow(
      "SELECT a.id, u.role FROM app_passwords a JOIN users u ON u.username = a.username WHERE "
      "a.username = ? AND a.digest = ?",
      {username, digest}, [&](const Row& row) {
        user = AppPasswordUser{username, row.isNull(1) ? std::string("user") : row.text(1),
                               row.int64(0)};
      });
  if (!found.ok()) {
    logLine("app password lookup failed: %s", found.error().message().c_str());
    return std::move(found).error();
  }
  // Refusals are not cached, so a wrong token costs a query each time.
  if (user) {
    cache.store(key, *user, generation);
    noteUse(user->id);
  }
  return user;
}

void handleAppPasswords(Request& request, Response& response) {
  std::string username = currentUsername(request);
  if (request.method() == "GET") {
    return listAppPasswords(username, response);
  }
  if (request.method() == "POST") {
    return createAppPassword(request, username, response);
  }
  response.error(405, "Method not allowed");
}

void handleAppPasswordRevoke(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<AppPasswordRevokeReq>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  std::string username = currentUsername(request);
  std::string name;
  // The name is read first because the audit entry needs it after the row is gone. The user name
  // in both statements makes another user's id answer 404 like an unknown one.
  auto found =
      appDatabase().queryRow("SELECT name FROM app_passwords WHERE id = ? AND username = ?",
                             {body->id, username}, [&](const Row& row) { name = row.text(0); });
  if (!found.ok()) {
    return response.error(500, found.error().message());
  }
  if (!*found) {
    return response.error(404, "Not found");
  }
  auto removed = appDatabase().exec("DELETE FROM app_passwords WHERE id = ? AND username = ?",
                                    {body->id, username});
  if (!removed.ok()) {
    return response.error(500, removed.error().message());
  }
  logAction(username, "REVOKE_APP_PASSWORD", name);
  response.send("");
}

}  // namespace zandel
