// The SQLite database behind a small pool.
//
// Every connection waits up to 10 s on a locked database and runs in write-ahead-log mode. At
// most `max_open` connections exist; a caller that finds none free waits for one. Connections
// idle for longer than `idle_timeout` are closed. Each connection keeps its prepared statements,
// keyed by SQL text, so a statement is compiled once per connection. Statements take positional
// "?" parameters; rows are read through typed getters. Thread-safe.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zandel {

// Bytes bound as a BLOB (a string_view binds as TEXT).
struct SqlBlob {
  std::string_view bytes;
};

// One "?" argument.
class SqlValue {
 public:
  SqlValue(std::nullptr_t) : value_(nullptr) {}                          // NOLINT: implicit
  SqlValue(std::string_view text) : value_(text) {}                      // NOLINT: implicit
  SqlValue(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT: implicit
  SqlValue(const char* text) : value_(std::string_view(text)) {}         // NOLINT: implicit
  SqlValue(int64_t number) : value_(number) {}                           // NOLINT: implicit
  SqlValue(int number) : value_(int64_t{number}) {}                      // NOLINT: implicit
  SqlValue(bool flag) : value_(int64_t{flag ? 1 : 0}) {}                 // NOLINT: implicit
  SqlValue(double number) : value_(number) {}                            // NOLINT: implicit
  SqlValue(SqlBlob blob) : value_(blob) {}                               // NOLINT: implicit

  int bind(sqlite3_stmt* statement, int index) const;

 private:
  std::variant<std::nullptr_t, std::string_view, int64_t, double, SqlBlob> value_;
};

using SqlArgs = std::initializer_list<SqlValue>;

// The current row of a query.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
  [[nodiscard]] bool isNull(int column) const;
  [[nodiscard]] int64_t int64(int column) const;
  [[nodiscard]] double real(int column) const;
  // TEXT (or the bytes of a BLOB); "" for NULL.
  [[nodiscard]] std::string text(int column) const;
  [[nodiscard]] std::string blob(int column) const { return text(column); }

 private:
  sqlite3_stmt* statement_;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class Database {
 public:
  struct PoolOptions {
    int max_open = 16;
    int max_idle = 16;
    std::chrono::seconds idle_timeout = std::chrono::minutes(5);
    int busy_timeout_ms = 10000;
  };

  // Opens the pool; no connection is made until first use (or ping()).
  static Result<std::unique_ptr<Database>> open(std::string path, PoolOptions options);
  static Result<std::unique_ptr<Database>> open(std::string path) {
    return open(std::move(path), {});
  }
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Makes sure a connection can be made and used.
  Status ping();

  Result<ExecResult> exec(std::string_view sql, SqlArgs args = {});
  // Calls `on_row` for every row.
  Status query(std::string_view sql, SqlArgs args, const std::function<void(const Row&)>& on_row);
  // The same for statements whose arguments are assembled at run time.
  Status query(std::string_view sql, const std::vector<SqlValue>& args,
               const std::function<void(const Row&)>& on_row);
  // Calls `on_row` for the first row only; the result says whether there was one.
  Result<bool> queryRow(std::string_view sql, SqlArgs args,
                        const std::function<void(const Row&)>& on_row);
  Result<bool> queryRow(std::string_view sql, const std::vector<SqlValue>& args,
                        const std::function<void(const Row&)>& on_row);
  // Runs statements without parameters, separated by ";" (schema work).
  Status execScript(std::string_view sql);

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT on one connection, rolling back when it fails.
  // Statements inside go through the `Database&` passed to `body`, which is bound to that
  // connection. A statement sent to this Database itself from inside `body` (on the same
  // thread) fails at once instead of waiting for a second connection.
  Status transaction(const std::function<Status(Database&)>& body);

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  struct Connection;
  class Lease;
  Database(std::string path, PoolOptions options);
  explicit Database(Connection* pinned);

  Status query(std::string_view sql, std::span<const SqlValue> args,
               const std::function<void(const Row&)>& on_row);
  Result<bool> queryRow(std::string_view sql, std::span<const SqlValue> args,
                        const std::function<void(const Row&)>& on_row);
  Result<Lease> acquire();
  void release(std::unique_ptr<Connection> connection);
  Result<std::unique_ptr<Connection>> connect();

  std::string path_;
  PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  Connection* pinned_ = nullptr;  // set inside transaction()
};

// Tells whether the database file changed since the last look: any commit by any connection
// (this process's pool or another process) counts. It keeps a connection of its own, whose
// "PRAGMA data_version" moves when another connection commits; the look reads the shared WAL
// index and takes no lock that waits, so it is cheap enough to run on every request.
// Thread-safe.
class ChangeWatcher {
 public:
  // No connection is made until the first look.
  explicit ChangeWatcher(std::string path) : path_(std::move(path)) {}
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // True when something was committed since the previous call. The first call, and any call
  // that cannot read the version (the database busy or gone), also answer true: a caller that
  // caches what it read treats "cannot tell" as "changed".
  bool changed();

 private:
  std::string path_;
  std::mutex mutex_;
  sqlite3* handle_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  int64_t version_ = 0;
  bool known_ = false;
};

// "2026-11-12 08:09:35" (UTC, as the database stores times) as "2026-11-12T08:09:35Z".
std::string sqlTimeToRfc3339(std::string_view stored);

// The database refused a row because a UNIQUE constraint failed.
bool isUniqueViolation(const Error& error);

}  // namespace zandel
