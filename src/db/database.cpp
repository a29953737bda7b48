/*
 * Hands SQLite connections out one call at a time and runs statements on them. A call takes a
 * Lease from acquire(), gets a compiled statement from that connection's cache, binds and steps
 * it, and on the way out resets the statement before release() takes the connection back.
 * transaction() keeps one lease for its whole length and wraps the connection in a second, pinned
 * Database, so the same methods work inside it without going through the pool. mutex_ guards idle_
 * and open_; a leased connection needs no lock because it has left idle_. ChangeWatcher works
 * apart from the pool, on a handle of its own.
 */
#include "db/database.h"

#include <span>
#include <utility>

namespace zandel {

struct Database::Connection {
  sqlite3* handle = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements;
  std::chrono::steady_clock::time_point last_used;

  // Statements go first: sqlite3_close_v2 keeps a connection alive until its last statement is
  // finalized. Closing a null handle does nothing, so a connection that never opened can be
  // destroyed too.
  ~Connection() {
    for (auto& [sql, statement] : statements) {
      sqlite3_finalize(statement);
    }
    sqlite3_close_v2(handle);
  }

  [[nodiscard]] Error lastError() const { return Error(sqlite3_errmsg(handle)); }

  // The cache key is the exact SQL text and entries stay until the connection closes, so varying
  // values belong in "?" arguments; spliced into the text, each would add an entry. Only the first
  // statement of `sql` is compiled. The connection keeps ownership of the result, and a failed
  // compile is not cached.
  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    auto it = statements.find(std::string(sql));
    if (it != statements.end()) {
      return it->second;
    }
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v3(handle, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) {
      return lastError();
    }
    statements.emplace(std::string(sql), statement);
    return statement;
  }
};

// A connection taken from the pool for one call; goes back on destruction.
class Database::Lease {
 public:
  // Pooled lease: it owns the connection and gives it back to `owner`.
  Lease(Database* owner, std::unique_ptr<Connection> connection)
      : owner_(owner), owned_(std::move(connection)), connection_(owned_.get()) {}
  // Pinned lease: owner_ stays null, so destroying it leaves the connection with the transaction
  // that holds it.
  explicit Lease(Connection* pinned) : connection_(pinned) {}
  // Clearing the source's owner_ makes sure the connection is released once, by the lease it was
  // moved to.
  Lease(Lease&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        owned_(std::move(other.owned_)),
        connection_(other.connection_) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (owner_ != nullptr && owned_) {
      owner_->release(std::move(owned_));
    }
  }
  Connection* operator->() const { return connection_; }

 private:
  Database* owner_ = nullptr;
  std::unique_ptr<Connection> owned_;
  Connection* connection_;
};

namespace {

// Resets a cached statement when a call is done with it, whatever path it leaves by.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  [[nodiscard]] sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

}  // namespace

// SQLITE_TRANSIENT makes SQLite copy text and blobs, so the caller's bytes need not outlive the
// call. A view whose data pointer is null binds as NULL, while "" binds as empty text; the
// difference matters for NOT NULL columns.
int SqlValue::bind(sqlite3_stmt* statement, int index) const {
  struct Binder {
    sqlite3_stmt* statement;
    int index;
    int operator()(std::nullptr_t) const { return sqlite3_bind_null(statement, index); }
    int operator()(std::string_view text) const {
      return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
    int operator()(int64_t number) const { return sqlite3_bind_int64(statement, index, number); }
    int operator()(double number) const { return sqlite3_bind_double(statement, index, number); }
    int operator()(SqlBlob blob) const {
      return sqlite3_bind_blob64(statement, index, blob.bytes.data(), blob.bytes.size(),
                                 SQLITE_TRANSIENT);
    }
  };
  return std::visit(Binder{statement, index}, value_);
}

bool Row::isNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// NULL reads as 0 here and in real(); isNull() tells the two apart.
int64_t Row::int64(int column) const { return sqlite3_column_int64(statement_, column); }

double Row::real(int column) const { return sqlite3_column_double(statement_, column); }

// The blob call comes before the size call, because it may convert the value (a number becomes its
// text) and the size must be that of the result. The bytes are copied since SQLite's pointer dies
// with the next step or reset; embedded zero bytes survive.
std::string Row::text(int column) const {
  const void* data = sqlite3_column_blob(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr || size <= 0) {
    return {};
  }
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

Database::Database(std::string path, PoolOptions options)
    : path_(std::move(path)), options_(options) {}

Database::Database(Connection* pinned) : pinned_(pinned) {}

// Defined here because destroying idle_ needs the complete Connection type.
Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::open(std::string path, PoolOptions options) {
  // SQLite would take an empty path as a private temporary database, a different one for each
  // connection.
  if (path.empty()) {
    return Error("empty database path");
  }
  return std::unique_ptr<Database>(new Database(std::move(path), options));
}

Result<std::unique_ptr<Database::Connection>> Database::connect() {
  auto connection = std::make_unique<Connection>();
  // NOMUTEX drops SQLite's own locking of the connection, which relies on a lease being used by
  // one thread at a time. On failure the handle may still be set; it supplies the message and is
  // closed by the Connection destructor.
  int rc =
      sqlite3_open_v2(path_.c_str(), &connection->handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text =
        connection->handle != nullptr ? sqlite3_errmsg(connection->handle) : sqlite3_errstr(rc);
    return Error("unable to open database file " + path_ + ": " + text);
  }
  sqlite3_extended_result_codes(connection->handle, 1);
  sqlite3_busy_timeout(connection->handle, options_.busy_timeout_ms);
  char* message = nullptr;
  rc = sqlite3_exec(connection->handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Error(text);
  }
  // Pages are read through a shared mapping instead of a read call each into every
  // connection's own cache: a search that touches a few thousand rows spent most of its time in
  // those calls. Only a speed-up, so a refusal is not an error.
  (void)sqlite3_exec(connection->handle, "PRAGMA mmap_size=268435456", nullptr, nullptr, nullptr);
  return connection;
}

namespace {
// The pool whose transaction the current thread is inside, if any. A statement sent to that
// pool instead of to the transaction's handle would take a second connection and then wait out
// the busy timeout behind the transaction's own write lock.
thread_local const Database* transaction_pool = nullptr;
}  // namespace

// open_ counts idle connections, leased ones and those still being opened. The newest idle
// connection is reused first, so surplus ones age at the front until the timeout closes them. With
// none idle and open_ at max_open, the caller waits without a time limit and checks everything
// again after each wake-up.
Result<Database::Lease> Database::acquire() {
  if (pinned_ != nullptr) {
    return Lease(pinned_);
  }
  if (transaction_pool == this) {
    return Error("database: statement sent to the pool inside its own transaction");
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Close connections that have been idle too long (oldest are at the front).
    while (!idle_.empty() && now - idle_.front()->last_used > options_.idle_timeout) {
      idle_.erase(idle_.begin());
      --open_;
    }
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(connection));
    }
    if (open_ < options_.max_open) {
      // The slot is reserved before unlocking, so opening the file does not block other callers
      // and they still cannot pass the limit: at 15 of 16, one caller takes the last slot and the
      // next one waits. A failed open returns the slot and wakes a waiter to try it.
      ++open_;
      lock.unlock();
      auto connection = connect();
      if (!connection.ok()) {
        lock.lock();
        --open_;
        available_.notify_one();
        return std::move(connection).error();
      }
      return Lease(this, std::move(connection).value());
    }
    available_.wait(lock);
  }
}

// Above max_idle the connection is not stored and closes when the parameter is destroyed, after
// the lock is gone. Either way one waiter can go on, with an idle connection or a free slot.
void Database::release(std::unique_ptr<Connection> connection) {
  connection->last_used = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (static_cast<int>(idle_.size()) >= options_.max_idle) {
    --open_;
  } else {
    idle_.push_back(std::move(connection));
  }
  available_.notify_one();
}

Status Database::ping() {
  return query("SELECT 1", {}, [](const Row&) {});
}

namespace {

// SQLite numbers parameters from 1. Too many arguments are an error; too few leave the remaining
// "?" as NULL.
Status bindAll(sqlite3_stmt* statement, std::span<const SqlValue> args, sqlite3* handle) {
  int index = 1;
  for (const SqlValue& value : args) {
    if (value.bind(statement, index++) != SQLITE_OK) {
      return Error(sqlite3_errmsg(handle));
    }
  }
  return okStatus();
}

}  // namespace

Result<ExecResult> Database::exec(std::string_view sql, SqlArgs args) {
  ASSIGN_OR_RETURN(Lease connection, acquire());
  ASSIGN_OR_RETURN(sqlite3_stmt * prepared, connection->prepare(sql));
  StatementUse statement(prepared);
  RETURN_IF_ERROR(bindAll(statement.get(), std::span<const SqlValue>(args.begin(), args.size()),
                          connection->handle));
  int rc;
  // Rows, such as those of a RETURNING clause, are stepped over and dropped; the statement has to
  // reach SQLITE_DONE to take full effect.
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    return connection->lastError();
  }
  // Both numbers are connection state: a statement that is not an INSERT, UPDATE or DELETE leaves
  // the change count of an earlier one.
  return ExecResult{sqlite3_changes64(connection->handle),
                    sqlite3_last_insert_rowid(connection->handle)};
}

Status Database::query(std::string_view sql, SqlArgs args,
                       const std::function<void(const Row&)>& on_row) {
  return query(sql, std::span<const SqlValue>(args.begin(), args.size()), on_row);
}

Status Database::query(std::string_view sql, const std::vector<SqlValue>& args,
                       const std::function<void(const Row&)>& on_row) {
  return query(sql, std::span<const SqlValue>(args), on_row);
}

// `on_row` runs while the connection is leased and the statement is half-way through. Inside a
// transaction it must not run the same SQL text through the handle, as prepare() would return this
// very statement. If a later step fails, the rows before it have already been delivered.
Status Database::query(std::string_view sql, std::span<const SqlValue> args,
                       const std::function<void(const Row&)>& on_row) {
  ASSIGN_OR_RETURN(Lease connection, acquire());
  ASSIGN_OR_RETURN(sqlite3_stmt * prepared, connection->prepare(sql));
  StatementUse statement(prepared);
  RETURN_IF_ERROR(bindAll(statement.get(), args, connection->handle));
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    on_row(Row(statement.get()));
  }
  if (rc != SQLITE_DONE) {
    return connection->lastError();
  }
  return okStatus();
}

Result<bool> Database::queryRow(std::string_view sql, SqlArgs args,
                                const std::function<void(const Row&)>& on_row) {
  return queryRow(sql, std::span<const SqlValue>(args.begin(), args.size()), on_row);
}

Result<bool> Database::queryRow(std::string_view sql, const std::vector<SqlValue>& args,
                                const std::function<void(const Row&)>& on_row) {
  return queryRow(sql, std::span<const SqlValue>(args), on_row);
}

Result<bool> Database::queryRow(std::string_view sql, std::span<const SqlValue> args,
                                const std::function<void(const Row&)>& on_row) {
  ASSIGN_OR_RETURN(Lease connection, acquire());
  ASSIGN_OR_RETURN(sqlite3_stmt * prepared, connection->prepare(sql));
  StatementUse statement(prepared);
  RETURN_IF_ERROR(bindAll(statement.get(), args, connection->handle));
  // One step only; the destructor's reset abandons any further rows.
  int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW) {
    on_row(Row(statement.get()));
    return true;
  }
  if (rc != SQLITE_DONE) {
    return connection->lastError();
  }
  return false;
}

// Bypasses the statement cache. sqlite3_exec needs zero-terminated text, hence the copy, and it
// stops at the first error: outside a transaction, the statements before it stay in effect.
Status Database::execScript(std::string_view sql) {
  ASSIGN_OR_RETURN(Lease connection, acquire());
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(connection->handle, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Error(error);
  }
  return okStatus();
}

Status Database::transaction(const std::function<Status(Database&)>& body) {
  ASSIGN_OR_RETURN(Lease connection, acquire());
  Database bound(connection.operator->());
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at the
  // first write in the middle of `body`. Calling transaction() on the bound handle fails at this
  // line, since SQLite does not nest BEGIN.
  RETURN_IF_ERROR(bound.execScript("BEGIN IMMEDIATE"));
  // The previous value is put back afterwards, because `body` may itself run inside another pool's
  // transaction on this thread.
  const Database* outer = transaction_pool;
  transaction_pool = this;
  Status status = body(bound);
  transaction_pool = outer;
  if (!status.ok()) {
    (void)bound.execScript("ROLLBACK");
    return status;
  }
  // A COMMIT that fails, for example on a busy database, can leave the transaction open; the
  // rollback keeps it from travelling back to the pool with the connection.
  Status committed = bound.execScript("COMMIT");
  if (!committed.ok()) {
    (void)bound.execScript("ROLLBACK");
  }
  return committed;
}

ChangeWatcher::~ChangeWatcher() {
  sqlite3_finalize(statement_);
  sqlite3_close_v2(handle_);
}

// Each commit is reported once, to whichever caller looks first, so separate caches need separate
// watchers. If the version reads 5, 5, 6 on three calls, the answers are true, false, true.
bool ChangeWatcher::changed() {
  std::lock_guard lock(mutex_);
  if (handle_ == nullptr) {
    // Read-only and without a busy timeout: a look never writes and never waits.
    if (sqlite3_open_v2(path_.c_str(), &handle_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(handle_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT,
                           &statement_, nullptr) != SQLITE_OK) {
      // Both members return to null, so the next call starts over with a fresh open.
      sqlite3_finalize(statement_);
      statement_ = nullptr;
      sqlite3_close_v2(handle_);
      handle_ = nullptr;
      return true;
    }
  }
  bool read = sqlite3_step(statement_) == SQLITE_ROW;
  int64_t version = read ? sqlite3_column_int64(statement_, 0) : 0;
  sqlite3_reset(statement_);
  if (!read) {
    // Forgetting the version makes the next successful look answer true as well.
    known_ = false;
    return true;
  }
  bool moved = !known_ || version != version_;
  version_ = version;
  known_ = true;
  return moved;
}

// "2026-11-12 08:09:35+00:00" loses its offset and becomes "2026-11-12T08:09:35Z"; a fraction is
// kept. Text under 19 characters, including "" from a NULL column, comes back unchanged.
std::string sqlTimeToRfc3339(std::string_view stored) {
  // Stored as "YYYY-MM-DD HH:MM:SS[.fff]" in UTC; some writers add "T", "Z" or "+00:00".
  std::string text(stored);
  if (text.size() < 19) {
    return text;
  }
  text[10] = 'T';
  if (text.ends_with("+00:00")) {
    text.resize(text.size() - 6);
  }
  if (!text.ends_with('Z')) {
    text += 'Z';
  }
  return text;
}

// Matches SQLite's message text, as in "UNIQUE constraint failed: users.username". A duplicate in
// a text primary key is worded the same way.
bool isUniqueViolation(const Error& error) {
  return error.message().find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace zandel
