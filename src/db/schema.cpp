/*
 * Brings a new or older database up to the current tables, columns and indexes, and can be run
 * again at every start. initSchema() works in a fixed order: the tables in one transaction, then
 * columns that older databases lack, then the indexes that use those columns, and last the note
 * search. Only a failure in the first step is returned to the caller; later ones are logged and
 * the start goes on.
 */
#include "db/schema.h"

#include <array>
#include <string>

#include "base/log.h"

namespace zandel {
namespace {

// Each entry must be a single statement, because exec() compiles only the first one in its text,
// and an index must follow its table. IF NOT EXISTS skips a table that is already there without
// comparing columns, so a column added here reaches older databases only through kColumnMigrations
// as well. Keep the array size equal to the number of entries: a larger one leaves empty strings
// at the end.
constexpr std::array<std::string_view, 19> kCreateStatements = {
    "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE "
    "NOT NULL, email TEXT NOT NULL, password TEXT NOT NULL, fullname TEXT, bio TEXT, role TEXT "
    "DEFAULT 'user');",
    "CREATE TABLE IF NOT EXISTS sessions (token TEXT PRIMARY KEY, username TEXT NOT NULL, role "
    "TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);",
    "CREATE TABLE IF NOT EXISTS audit_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp "
    "DATETIME DEFAULT CURRENT_TIMESTAMP, username TEXT NOT NULL, action TEXT NOT NULL, details "
    "TEXT);",
    "CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT "
    "NULL, title TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', topic_id INTEGER NOT NULL "
    "DEFAULT 0, vault INTEGER NOT NULL DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);",
    "CREATE INDEX IF NOT EXISTS idx_notes_user ON notes(username, updated_at DESC);",
    "CREATE TABLE IF NOT EXISTS note_topics (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT "
    "NOT NULL, parent_id INTEGER NOT NULL DEFAULT 0, name TEXT NOT NULL, created_at DATETIME "
    "DEFAULT CURRENT_TIMESTAMP);",
    "CREATE INDEX IF NOT EXISTS idx_note_topics_user ON note_topics(username);",
    "CREATE TABLE IF NOT EXISTS note_vaults (username TEXT PRIMARY KEY, salt BLOB NOT NULL, "
    "verifier BLOB NOT NULL, iterations INTEGER NOT NULL DEFAULT 200000, created_at DATETIME "
    "DEFAULT CURRENT_TIMESTAMP);",
    "CREATE TABLE IF NOT EXISTS grants (id INTEGER PRIMARY KEY AUTOINCREMENT, grantee TEXT NOT "
    "NULL, owner TEXT NOT NULL, path TEXT NOT NULL DEFAULT '', can_read INTEGER NOT NULL DEFAULT "
    "1, can_download INTEGER NOT NULL DEFAULT 1, can_write INTEGER NOT NULL DEFAULT 0, created_at "
    "DATETIME DEFAULT CURRENT_TIMESTAMP, UNIQUE(grantee, owner, path));",
    "CREATE INDEX IF NOT EXISTS idx_grants_grantee ON grants(grantee);",
    "CREATE INDEX IF NOT EXISTS idx_grants_owner ON grants(owner);",
    "CREATE TABLE IF NOT EXISTS office_dirs (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT "
    "NOT NULL, owner TEXT NOT NULL, path TEXT NOT NULL DEFAULT '', created_at DATETIME DEFAULT "
    "CURRENT_TIMESTAMP, UNIQUE(username, owner, path));",
    "CREATE INDEX IF NOT EXISTS idx_office_dirs_user ON office_dirs(username);",
    "CREATE TABLE IF NOT EXISTS disk_quotas (path TEXT PRIMARY KEY, quota_bytes INTEGER NOT NULL "
    "DEFAULT 0);",
    "CREATE TABLE IF NOT EXISTS agents (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT "
    "NULL, token TEXT UNIQUE NOT NULL, name TEXT NOT NULL, description TEXT, last_seen DATETIME, "
    "created_at DATETIME DEFAULT CURRENT_TIMESTAMP);",
    "CREATE INDEX IF NOT EXISTS idx_agents_user ON agents(username);",
    // Tokens of programs that mount or sync the storage: only their SHA-256 is kept.
    "CREATE TABLE IF NOT EXISTS app_passwords (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT "
    "NOT NULL, name TEXT NOT NULL, digest TEXT UNIQUE NOT NULL, created_at DATETIME DEFAULT "
    "CURRENT_TIMESTAMP, last_used_at DATETIME);",
    // Properties clients attach to files and folders, by the owner's path of the entry.
    "CREATE TABLE IF NOT EXISTS dav_properties (owner TEXT NOT NULL, path TEXT NOT NULL, "
    "namespace TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(owner, path, "
    "namespace, name));",
    "CREATE INDEX IF NOT EXISTS idx_app_passwords_user ON app_passwords(username);",
};

// One column to add if its table lacks it. `definition` is what follows the column name in ALTER
// TABLE; SQLite accepts NOT NULL there only together with a default that is not NULL, which the
// existing rows then take.
struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// users.quota_bytes and note_topics.vault are absent from the CREATE statements above, so new
// databases get them from this list too; removing those entries would break more than old
// databases. The other three matter only for tables created before the column was.
constexpr std::array<ColumnMigration, 5> kColumnMigrations = {{
    {"users", "quota_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"grants", "can_download", "INTEGER NOT NULL DEFAULT 1"},
    {"notes", "topic_id", "INTEGER NOT NULL DEFAULT 0"},
    {"notes", "vault", "INTEGER NOT NULL DEFAULT 0"},
    {"note_topics", "vault", "INTEGER NOT NULL DEFAULT 0"},
}};

// The substring search of plain notes: a trigram index over their titles and contents that the
// LIKE search asks for candidates (LIKE '%text%' cannot use an ordinary index). Vault notes are
// left out: their texts are ciphertext, searched after decryption. The triggers keep it equal
// to the plain rows; an update removes the old texts before adding the new ones, which an FTS
// table of external content needs in that order.
constexpr std::string_view kNoteSearchStatements[] = {
    "CREATE VIRTUAL TABLE notes_search USING fts5(title, content, content='notes', "
    "content_rowid='id', tokenize='trigram')",
    "CREATE TRIGGER IF NOT EXISTS notes_search_insert AFTER INSERT ON notes WHEN new.vault = 0 "
    "BEGIN INSERT INTO notes_search(rowid, title, content) VALUES (new.id, new.title, "
    "new.content); END",
    "CREATE TRIGGER IF NOT EXISTS notes_search_delete AFTER DELETE ON notes WHEN old.vault = 0 "
    "BEGIN INSERT INTO notes_search(notes_search, rowid, title, content) VALUES ('delete', "
    "old.id, old.title, old.content); END",
    "CREATE TRIGGER IF NOT EXISTS notes_search_update AFTER UPDATE OF title, content, vault ON "
    "notes BEGIN INSERT INTO notes_search(notes_search, rowid, title, content) SELECT 'delete', "
    "old.id, old.title, old.content WHERE old.vault = 0; INSERT INTO notes_search(rowid, title, "
    "content) SELECT new.id, new.title, new.content WHERE new.vault = 0; END",
    "INSERT INTO notes_search(rowid, title, content) SELECT id, title, content FROM notes WHERE "
    "vault = 0",
};

}  // namespace

// Builds the search table, its triggers and the first filling together or not at all, so finding
// the table means that the rest was made with it. It needs notes.vault, which the triggers and the
// filling read, and so runs after the column migrations.
Status ensureNoteSearchIndex(Database& db) {
  int64_t present = 0;
  // The exact name counts the table alone, not the triggers or FTS5's own helper tables, whose
  // names merely begin with it.
  RETURN_IF_ERROR(db.queryRow("SELECT COUNT(*) FROM sqlite_master WHERE name = 'notes_search'", {},
                              [&](const Row& row) { present = row.int64(0); }));
  if (present > 0) {
    return okStatus();
  }
  // The CREATE VIRTUAL TABLE has no IF NOT EXISTS, which is why the check above is needed. The
  // last statement copies in the plain notes that existed before the triggers; a failure at any
  // statement rolls everything back, and the next start tries again.
  return db.transaction([](Database& tx) -> Status {
    for (std::string_view statement : kNoteSearchStatements) {
      RETURN_IF_ERROR(tx.exec(statement));
    }
    return okStatus();
  });
}

// Adds the column when the table's listing does not show it. Errors are logged and not returned,
// so one failed migration does not keep the others from running. The three strings are spliced
// into SQL, as identifiers cannot be bound to "?", so they must come from constants in the code.
void ensureColumn(Database& db, std::string_view table, std::string_view column,
                  std::string_view definition) {
  bool present = false;
  // Column 1 of a table_info row is the column's name. A table that does not exist yields no rows
  // and no error; the ALTER below is then what fails.
  Status listed = db.query("PRAGMA table_info(" + std::string(table) + ")", {},
                           [&](const Row& row) { present = present || row.text(1) == column; });
  if (!listed.ok()) {
    logLine("[MIGRATION] table_info %.*s: %s", static_cast<int>(table.size()), table.data(),
            listed.error().message().c_str());
    return;
  }
  if (present) {
    return;
  }
  // For the notes vault entry this gives "ALTER TABLE notes ADD COLUMN vault INTEGER NOT NULL
  // DEFAULT 0".
  std::string alter = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) +
                      " " + std::string(definition);
  auto added = db.exec(alter);
  std::string name = std::string(table) + "." + std::string(column);
  if (!added.ok()) {
    logLine("[MIGRATION] add %s: %s", name.c_str(), added.error().message().c_str());
    return;
  }
  printStdout("[MIGRATION] added %s\n", name.c_str());
}

Status initSchema(Database& db) {
  // One transaction: a new database is then created with one sync instead of one per table.
  RETURN_IF_ERROR(db.transaction([](Database& tx) -> Status {
    for (std::string_view statement : kCreateStatements) {
      RETURN_IF_ERROR(tx.exec(statement));
    }
    return okStatus();
  }));
  // Runs after the commit, each column on its own: a failure here leaves the tables and the
  // columns already added in place.
  for (const ColumnMigration& migration : kColumnMigrations) {
    ensureColumn(db, migration.table, migration.column, migration.definition);
  }
  // This index cannot move into kCreateStatements: an older notes table has no topic_id until the
  // loop above has run, and the error would roll back the whole first transaction.
  auto indexed =
      db.exec("CREATE INDEX IF NOT EXISTS idx_notes_user_topic ON notes(username, topic_id)");
  if (!indexed.ok()) {
    logLine("index notes(topic_id): %s", indexed.error().message().c_str());
  }
  // The note lists page in the order of these (the "all" list by the vault flag, a topic's list
  // by its id), so a page is read from the index without sorting the user's notes.
  for (const char* statement : {
           "CREATE INDEX IF NOT EXISTS idx_notes_user_vault_updated ON notes(username, vault, "
           "updated_at DESC, id DESC)",
           "CREATE INDEX IF NOT EXISTS idx_notes_user_topic_updated ON notes(username, topic_id, "
           "updated_at DESC, id DESC)",
       }) {
    // A missing index costs speed, not correctness, so the loop logs the error and goes on to the
    // next one.
    if (auto made = db.exec(statement); !made.ok()) {
      logLine("index notes: %s", made.error().message().c_str());
    }
  }
  // On failure the transaction inside has removed its partial work, so notes can still be written
  // without triggers pointing at a missing search table.
  if (Status indexed_search = ensureNoteSearchIndex(db); !indexed_search.ok()) {
    logLine("index notes search: %s", indexed_search.error().message().c_str());
  }
  return okStatus();
}

}  // namespace zandel
