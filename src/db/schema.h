// The schema: tables and indexes created when missing, then the column migrations that bring
// databases of older releases up to the current columns. Safe to run on every start: an
// up-to-date database is left unchanged and nothing is printed.
#pragma once

#include <string_view>

#include "db/database.h"

namespace zandel {

// Creates the tables and indexes (the first failure is returned), runs the column migrations
// and the index that needs a migrated column (their failures are only logged).
Status initSchema(Database& db);

// Creates the trigram index of plain notes' texts (table notes_search) with the triggers that
// keep it current, and fills it from the existing notes, when it is missing.
Status ensureNoteSearchIndex(Database& db);

// Adds `column` to `table` unless a column of exactly that name exists. Logs failures; prints
// "[MIGRATION] added table.column" on success. Table and column are program constants.
void ensureColumn(Database& db, std::string_view table, std::string_view column,
                  std::string_view definition);

}  // namespace zandel
