/*
 * Writes audit rows through the background pool and reads the latest ones back for the admin
 * route. The insert may run after logAction has returned, so a listing requested right after an
 * action may not show it yet. The two functions share nothing but the audit_logs table.
 */
#include "server/audit_log.h"

#include <vector>

#include "base/log.h"
#include "base/worker_pool.h"
#include "http/json_io.h"
#include "server/state.h"

namespace zandel {
namespace {

struct AuditLogEntry {
  int64_t id = 0;
  std::string timestamp;
  std::string username;
  std::string action;
  std::string details;
};

void writeJson(JsonWriter& w, const AuditLogEntry& e) {
  w.beginObject();
  w.field("id", e.id);
  w.field("timestamp", e.timestamp);
  w.field("username", e.username);
  w.field("action", e.action);
  w.field("details", e.details);
  w.endObject();
}

}  // namespace

void logAction(std::string username, std::string action, std::string details) {
  // The job owns the three strings by move, since it can run after the caller's variables are
  // gone.
  backgroundPool().submit([username = std::move(username), action = std::move(action),
                           details = std::move(details)] {
    // The insert names no id or timestamp, so the table's definition has to supply both.
    auto inserted =
        appDatabase().exec("INSERT INTO audit_logs (username, action, details) VALUES (?, ?, ?)",
                           {username, action, details});
    if (!inserted.ok()) {
      logLine("[AUDIT] %s - %s: %s", username.c_str(), action.c_str(),
              inserted.error().message().c_str());
    }
  });
}

void handleAdminListLogs(Request& /*request*/, Response& response) {
  std::vector<AuditLogEntry> entries;
  // Newest is judged by id, not by timestamp.
  Status listed = appDatabase().query(
      "SELECT id, timestamp, username, action, details FROM audit_logs ORDER BY id DESC LIMIT 100",
      {}, [&](const Row& row) {
        entries.push_back(AuditLogEntry{
            .id = row.int64(0),
            .timestamp = sqlTimeToRfc3339(row.text(1)),
            .username = row.text(2),
            .action = row.text(3),
            .details = row.text(4),
        });
      });
  if (!listed.ok()) {
    return response.error(500, listed.error().message());
  }
  sendJson(response, entries);
}

}  // namespace zandel
