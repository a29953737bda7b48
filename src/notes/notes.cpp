/*
 * Lists, searches, creates, updates, deletes and moves a user's notes, reading and writing them
 * through the application database. Notes in a vault topic are stored with title and content
 * encrypted, so a handler that reads or writes their text first needs the caller's unlocked key
 * and answers 403 without it. Plain notes are searched in SQL, while vault notes have to be
 * decrypted and compared in memory. The note queries carry the user name, so another user's note
 * looks the same as a missing one. The stored vault flag must agree with the form of the stored
 * text, and handlers change them together.
 */
#include "notes/notes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "db/database.h"
#include "http/json_io.h"
#include "notes/common.h"
#include "server/audit_log.h"
#include "server/state.h"

namespace zandel {
namespace {

// One row of the notes table. While vault is set, title and content hold encrypted text until
// noteDecryptFields replaces them.
struct Note {
  int64_t id = 0;
  std::string title;
  std::string content;
  int64_t topic_id = 0;
  bool vault = false;
  std::string created_at;
  std::string updated_at;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const Note& n) {
  w.beginObject();
  w.field("id", n.id);
  w.field("title", n.title);
  w.field("content", n.content);
  w.field("topic_id", n.topic_id);
  w.field("vault", n.vault);
  w.field("created_at", n.created_at);
  w.field("updated_at", n.updated_at);
  w.endObject();
}

// A page of notes with counts for the whole result: total is the number of matches before paging,
// and page counts from 0. A request for a single note is answered in this shape too.
struct NoteListResponse {
  std::vector<Note> notes;
  int64_t total = 0;
  int64_t page = 0;
  int64_t pages = 0;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const NoteListResponse& r) {
  w.beginObject();
  w.field("notes", r.notes);
  w.field("total", r.total);
  w.field("page", r.page);
  w.field("pages", r.pages);
  w.endObject();
}

// The body of create, update and delete, each using only part of it: create ignores id, update
// ignores topic_id, and delete reads id alone.
struct NoteRequest {
  int64_t id = 0;
  std::string title;
  std::string content;
  std::optional<int64_t> topic_id;
};

[[maybe_unused]] void describeJson(JsonFields& f, NoteRequest& r) {
  f("id", r.id);
  f("title", r.title);
  f("content", r.content);
  f("topic_id", r.topic_id);
}

struct NoteMoveRequest {
  int64_t id = 0;
  // Empty when the client sent no topic, which keeps the note where it is; 0 is a real target, the
  // root.
  std::optional<int64_t> topic_id;
};

[[maybe_unused]] void describeJson(JsonFields& f, NoteMoveRequest& r) {
  f("id", r.id);
  f("topic_id", r.topic_id);
}

struct NoteIdResponse {
  int64_t id = 0;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const NoteIdResponse& r) {
  w.beginObject();
  w.field("id", r.id);
  w.endObject();
}

struct NoteMoveResponse {
  bool ok = true;
  int64_t topic_id = 0;
  bool vault = false;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const NoteMoveResponse& r) {
  w.beginObject();
  w.field("ok", r.ok);
  w.field("topic_id", r.topic_id);
  w.field("vault", r.vault);
  w.endObject();
}

// Ends in WHERE, so a condition must follow. The column order is fixed by the positions
// noteFromRow reads; change both together.
constexpr std::string_view kNoteColumns =
    "SELECT id, title, content, topic_id, vault, created_at, updated_at FROM notes WHERE ";
// CURRENT_TIMESTAMP counts whole seconds, so notes often tie; the id settles their order and keeps
// a note from showing up on two pages.
constexpr std::string_view kNoteOrder = " ORDER BY updated_at DESC, id DESC";

Note noteFromRow(const Row& row) {
  return Note{.id = row.int64(0),
              .title = row.text(1),
              .content = row.text(2),
              .topic_id = row.int64(3),
              .vault = row.int64(4) == 1,
              .created_at = sqlTimeToRfc3339(row.text(5)),
              .updated_at = sqlTimeToRfc3339(row.text(6))};
}

// Decrypts the title, then the content; on the first failure the note is left unchanged.
Status noteDecryptFields(const VaultKey& key, Note& note) {
  ASSIGN_OR_RETURN(std::string title, vaultDecrypt(key, note.title));
  ASSIGN_OR_RETURN(std::string content, vaultDecrypt(key, note.content));
  note.title = std::move(title);
  note.content = std::move(content);
  return okStatus();
}

// A failed read counts as not owned, so the delete handler answers 404 then.
bool noteOwner(const std::string& username, int64_t id) {
  int64_t count = 0;
  auto read = appDatabase().queryRow("SELECT COUNT(*) FROM notes WHERE id = ? AND username = ?",
                                     {id, username}, [&](const Row& row) { count = row.int64(0); });
  return read.ok() && count > 0;
}

// Encrypts title and content in place.
Status encryptFields(const VaultKey& key, std::string& title, std::string& content) {
  // Both texts are sealed into locals before either is replaced, so a failure on the content
  // cannot leave an encrypted title beside plain content.
  ASSIGN_OR_RETURN(std::string sealed_title, vaultEncrypt(key, title));
  ASSIGN_OR_RETURN(std::string sealed_content, vaultEncrypt(key, content));
  title = std::move(sealed_title);
  content = std::move(sealed_content);
  return okStatus();
}

// Whether the trigram index of plain notes exists (start-up makes it; a build of SQLite without
// FTS5 would leave it out, and searches then scan).
bool noteSearchIndexed() {
  // Asked once, at the first search, and kept for the life of the process; the index has to exist
  // by then.
  static const bool indexed = [] {
    int64_t count = 0;
    auto read =
        appDatabase().queryRow("SELECT COUNT(*) FROM sqlite_master WHERE name = 'notes_search'", {},
                               [&](const Row& row) { count = row.int64(0); });
    return read.ok() && count > 0;
  }();
  return indexed;
}

// The index's query for notes holding `search` as a substring in either text, when it can
// answer one: at least three characters (its unit) and no LIKE wildcard. Its case folding is
// Unicode's, wider than LIKE's ASCII folding, so it yields candidates the LIKE then decides on.
std::optional<std::string> noteSearchPhrase(std::string_view search) {
  // A wildcard means different things to the two searches: LIKE lets "a_b" match "axb", but the
  // phrase would look for a literal underscore and drop that note before LIKE saw it.
  if (!noteSearchIndexed() || codePointCount(search) < 3 ||
      search.find_first_of("%_") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string phrase = "\"";
  for (char c : search) {
    phrase += c;
    // Inside a quoted FTS5 string a quote is written twice: the search say"hi becomes "say""hi".
    // The quoting also keeps words such as AND or OR from being read as operators.
    if (c == '"') {
      phrase += '"';
    }
  }
  phrase += '"';
  return phrase;
}

// Absent and malformed numbers both become 0, which handleNotes turns into the default limit or
// the first page.
int64_t parseOrZero(std::string_view text) { return parseDecimal(text).value_or(0); }

// Rounds up: with 20 notes to a page, 40 notes give 59 / 20 = 2 pages and 41 give 60 / 20 = 3. The
// size must be at least 1.
int64_t pageCount(int64_t total, int64_t size) {
  return total == 0 ? 0 : (total + size - 1) / size;
}

// A page of the vault topic's newest 500 notes whose decrypted title or content holds `search`.
void answerVaultSearch(const std::string& filter, const std::vector<SqlValue>& args,
                       const VaultKey& key, std::string_view search, int64_t limit, int64_t page,
                       Response& response) {
  std::vector<Note> rows;
  // The stored text is encrypted, so SQL can only narrow by user and topic. The cap bounds how
  // many notes one search decrypts, and the totals below count matches among those 500 only.
  std::string sql = std::string(kNoteColumns) + filter + std::string(kNoteOrder) + " LIMIT 500";
  Status read =
      appDatabase().query(sql, args, [&](const Row& row) { rows.push_back(noteFromRow(row)); });
  if (!read.ok()) {
    return response.error(500, read.error().message());
  }
  // Both sides go through the same lower-casing, so the match ignores case for Cyrillic as well as
  // for ASCII.
  const std::string needle = unicodeLower(search);
  std::vector<Note> kept;
  for (Note& note : rows) {
    if (!noteDecryptFields(key, note).ok()) {
      // A note this key cannot open is passed over, so it does not fail the whole search.
      continue;
    }
    if (unicodeLower(note.title).find(needle) != std::string::npos ||
        unicodeLower(note.content).find(needle) != std::string::npos) {
      kept.push_back(std::move(note));
    }
  }
  NoteListResponse answer;
  const auto n = static_cast<int64_t>(kept.size());
  answer.total = n;
  answer.pages = pageCount(n, limit);
  answer.page = page;
  // Both ends are held to n: with 45 matches and a limit of 20, page 2 gives 40 to 45, and page 3
  // gives 45 to 45, an empty list.
  const int64_t from = std::min(n, limit * page);
  const int64_t to = std::min(n, limit * page + limit);
  for (int64_t i = from; i < to; ++i) {
    answer.notes.push_back(std::move(kept[static_cast<size_t>(i)]));
  }
  sendJson(response, answer);
}

}  // namespace

// Answers a single note when an id is given, otherwise a page of a list or search. The topic is
// settled first, even for a single note, because it decides the filter and whether a key is
// needed; a bad or locked topic therefore ends the request before any note is read.
void handleNotes(Request& request, Response& response) {
  const NotesCaller caller = notesCaller(request);
  const std::string search(trimUnicodeSpace(request.queryValue("search")));
  const std::string topic(trimUnicodeSpace(request.queryValue("topic")));
  const std::string id_text(trimUnicodeSpace(request.queryValue("id")));
  int64_t limit = parseOrZero(request.queryValue("limit"));
  // A limit out of range falls back to 20 and is not cut to the nearest bound: 500 gives 20, not
  // 100.
  if (limit < 1 || limit > 100) {
    limit = 20;
  }
  // Far past any real page; keeps limit * page inside 64 bits.
  const int64_t page = std::clamp<int64_t>(parseOrZero(request.queryValue("page")), 0, INT32_MAX);

  std::string condition;
  std::optional<int64_t> topic_id;
  std::optional<VaultKey> key;
  bool vault_topic = false;
  if (topic.empty() || topic == "all") {
    // Listings across topics leave vault notes out, as no key has been looked up on this path.
    condition = " AND vault = 0";
  } else if (topic == "0") {
    condition = " AND topic_id = 0 AND vault = 0";
  } else {
    std::optional<int64_t> parsed = parseDecimal(topic);
    if (!parsed || *parsed < 1) {
      return response.error(400, "Bad topic");
    }
    // Read here and not through topicVaultFlag, which returns an error in both cases: a failed
    // read answers 500 and an unknown topic 400.
    int64_t flag = 0;
    auto found = appDatabase().queryRow(
        "SELECT vault FROM note_topics WHERE id = ? AND username = ?", {*parsed, caller.username},
        [&](const Row& row) { flag = row.int64(0); });
    if (!found.ok()) {
      return response.error(500, found.error().message());
    }
    if (!*found) {
      return response.error(400, "Тема не найдена");
    }
    if (flag == 1) {
      // From here on a key is present exactly when vault_topic is set; the search and the row
      // callback below depend on that.
      key = callerVaultKey(caller);
      if (!key) {
        return response.error(403, kVaultLockedMessage);
      }
      vault_topic = true;
    }
    condition = " AND topic_id = ?";
    topic_id = *parsed;
  }

  if (!id_text.empty()) {
    std::optional<Note> note;
    // The topic and search filters do not apply to a lookup by id, so a note is found whichever
    // topic it is in.
    auto found = appDatabase().queryRow(std::string(kNoteColumns) + "id = ? AND username = ?",
                                        {parseOrZero(id_text), caller.username},
                                        [&](const Row& row) { note = noteFromRow(row); });
    if (!found.ok()) {
      return response.error(500, found.error().message());
    }
    if (!*found) {
      return response.error(404, "Not found");
    }
    if (note->vault) {
      // The key found for a vault topic opens this note too, since keys belong to the user and
      // session, not to a topic. Without one, it is looked up now.
      std::optional<VaultKey> note_key = key ? key : callerVaultKey(caller);
      if (!note_key) {
        return response.error(403, kVaultLockedMessage);
      }
      if (Status opened = noteDecryptFields(*note_key, *note); !opened.ok()) {
        return response.error(500, opened.error().message());
      }
    }
    NoteListResponse answer;
    answer.notes.push_back(std::move(*note));
    answer.total = 1;
    answer.pages = 1;
    return sendJson(response, answer);
  }

  // The values in args must follow the order of the placeholders: the user name, then the topic,
  // then whatever is appended below.
  std::string filter = "username = ?" + condition;
  std::vector<SqlValue> args = {SqlValue(caller.username)};
  if (topic_id) {
    args.emplace_back(*topic_id);
  }
  // Has to come before the SQL search, where LIKE would compare the search text with encrypted
  // text.
  if (vault_topic && !search.empty()) {
    return answerVaultSearch(filter, args, *key, search, limit, page, response);
  }
  const std::string pattern = "%" + search + "%";
  const std::optional<std::string> phrase =
      search.empty() ? std::nullopt : noteSearchPhrase(search);
  // With the index, two shapes of the same filter: driven by the index's candidates (the
  // count, and pages of rare texts: "+username" keeps the planner from walking the user's
  // notes, which it would, knowing no row counts), or walking the page order and asking the
  // candidates for each note (pages of texts many notes hold, found within a few rows).
  std::string filter_by_candidates;
  std::vector<SqlValue> args_by_candidates;
  if (phrase) {
    const std::string candidates =
        "id IN (SELECT rowid FROM notes_search WHERE notes_search MATCH ?)";
    // The plus sign lands on "username" only because filter begins with that column; keep it
    // first. This is built before filter gets its own copy of the candidates condition below.
    filter_by_candidates = candidates + " AND +" + filter + " AND (title LIKE ? OR content LIKE ?)";
    args_by_candidates = args;
    // In this shape the candidates condition comes first, so its phrase goes in front of the user
    // name; in the other shape it follows the name and topic.
    args_by_candidates.insert(args_by_candidates.begin(), SqlValue(*phrase));
    args_by_candidates.emplace_back(pattern);
    args_by_candidates.emplace_back(pattern);
    filter += " AND " + candidates;
    args.emplace_back(*phrase);
  }
  // Added with or without the index: the index only proposes notes, and LIKE decides, so both ways
  // return the same matches.
  if (!search.empty()) {
    filter += " AND (title LIKE ? OR content LIKE ?)";
    args.emplace_back(pattern);
    args.emplace_back(pattern);
  }
  int64_t total = 0;
  auto counted =
      phrase ? appDatabase().queryRow("SELECT COUNT(*) FROM notes WHERE " + filter_by_candidates,
                                      args_by_candidates, [&](const Row& r) { total = r.int64(0); })
             : appDatabase().queryRow("SELECT COUNT(*) FROM notes WHERE " + filter, args,
                                      [&](const Row& r) { total = r.int64(0); });
  if (!counted.ok()) {
    return response.error(500, counted.error().message());
  }
  NoteListResponse answer;
  answer.total = total;
  answer.page = page;
  answer.pages = pageCount(total, limit);
  constexpr int64_t kFewMatches = 200;
  // Both shapes select the same notes, so the count already made holds for either. With 37 matches
  // the page is taken from the candidates; with 5000 the page order is walked. Filter and args are
  // swapped together because their placeholder orders differ.
  if (phrase && total <= kFewMatches) {
    filter = std::move(filter_by_candidates);
    args = std::move(args_by_candidates);
  }
  const std::string list_sql =
      std::string(kNoteColumns) + filter + std::string(kNoteOrder) + " LIMIT ? OFFSET ?";
  // Appended after the choice of shape, since LIMIT and OFFSET are the last placeholders in both.
  // The offset stays small enough: at most 100 times INT32_MAX, about 2.1e11.
  args.emplace_back(limit);
  args.emplace_back(limit * page);
  auto on_row = [&](const Row& row) {
    Note note = noteFromRow(row);
    if (note.vault && key) {
      if (!noteDecryptFields(*key, note).ok()) {
        return;
      }
    }
    answer.notes.push_back(std::move(note));
  };
  Status listed = appDatabase().query(list_sql, args, on_row);
  if (!listed.ok()) {
    return response.error(500, listed.error().message());
  }
  sendJson(response, answer);
}

// Checks the request, then the topic, and encrypts before the insert, so a note for a vault topic
// does not reach the table in plain form. A locked vault answers 403 and stores nothing.
void handleNoteCreate(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<NoteRequest>(request, kNoteWriteBodyCap);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  const NotesCaller caller = notesCaller(request);
  std::string title = cleanNoteTitle(body->title);
  std::string content = std::move(body->content);
  // The limit is in bytes of the text as sent, before encryption can change its length.
  if (content.size() > kNoteContentLimit) {
    return response.error(400, "Note too big");
  }
  const int64_t topic_id = body->topic_id.value_or(0);
  if (!topicOwned(caller.username, topic_id)) {
    return response.error(400, "Тема не найдена");
  }
  bool vault = false;
  // Notes at the root are plain; only a real topic can carry the vault flag.
  if (topic_id >= 1) {
    int64_t flag = 0;
    auto found = appDatabase().queryRow(
        "SELECT vault FROM note_topics WHERE id = ? AND username = ?", {topic_id, caller.username},
        [&](const Row& row) { flag = row.int64(0); });
    if (!found.ok()) {
      return response.error(500, found.error().message());
    }
    if (flag == 1) {
      std::optional<VaultKey> key = callerVaultKey(caller);
      if (!key) {
        return response.error(403, kVaultLockedMessage);
      }
      // Replaces title and content in place, so from here on both hold the encrypted text that the
      // insert stores.
      if (Status sealed = encryptFields(*key, title, content); !sealed.ok()) {
        return response.error(500, sealed.error().message());
      }
      vault = true;
    }
  }
  auto inserted = appDatabase().exec(
      "INSERT INTO notes (username, title, content, topic_id, vault) VALUES (?, ?, ?, ?, ?)",
      {caller.username, title, content, topic_id, vault});
  if (!inserted.ok()) {
    return response.error(500, inserted.error().message());
  }
  // For a vault note the log names only the topic, so nothing of the note's text is recorded, not
  // even its sealed title.
  logAction(caller.username, "CREATE_NOTE",
            vault ? "Created note in encrypted topic " + std::to_string(topic_id)
                  : "Created note: " + title);
  sendJson(response, NoteIdResponse{.id = inserted->last_insert_id});
}

// Replaces title and content and leaves the topic alone. Whether to encrypt follows from the
// stored note's flag, not from the request, so the new text keeps the form the row is marked with.
void handleNoteUpdate(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<NoteRequest>(request, kNoteWriteBodyCap);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  if (body->id <= 0) {
    return response.error(400, "Bad note id");
  }
  if (body->content.size() > kNoteContentLimit) {
    return response.error(400, "Note too big");
  }
  const NotesCaller caller = notesCaller(request);
  std::string title = cleanNoteTitle(body->title);
  std::string content = std::move(body->content);
  int64_t flag = 0;
  // This read comes before the write because it tells a missing note (404) from a failed read
  // (500) and supplies the flag that decides on encryption.
  auto found = appDatabase().queryRow("SELECT vault FROM notes WHERE id = ? AND username = ?",
                                      {body->id, caller.username},
                                      [&](const Row& row) { flag = row.int64(0); });
  if (!found.ok()) {
    return response.error(500, found.error().message());
  }
  if (!*found) {
    return response.error(404, "Not found");
  }
  const bool vault = flag == 1;
  if (vault) {
    std::optional<VaultKey> key = callerVaultKey(caller);
    if (!key) {
      return response.error(403, kVaultLockedMessage);
    }
    if (Status sealed = encryptFields(*key, title, content); !sealed.ok()) {
      return response.error(500, sealed.error().message());
    }
  }
  // The new updated_at also moves the note to the front of listings, which are sorted by it.
  auto updated = appDatabase().exec(
      "UPDATE notes SET title = ?, content = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND "
      "username = ?",
      {title, content, body->id, caller.username});
  if (!updated.ok()) {
    return response.error(500, updated.error().message());
  }
  logAction(caller.username, "UPDATE_NOTE",
            vault ? "Updated note in encrypted topic" : "Updated note: " + title);
  response.send("");
}

// Needs no vault key, as the text is neither read nor written: a note can be deleted while its
// topic is locked.
void handleNoteDelete(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<NoteRequest>(request, kNoteSmallBodyCap);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  if (body->id <= 0) {
    return response.error(400, "Bad note id");
  }
  const NotesCaller caller = notesCaller(request);
  // A DELETE that matches no row still succeeds, so the note is looked up first to be able to
  // answer 404.
  if (!noteOwner(caller.username, body->id)) {
    return response.error(404, "Not found");
  }
  auto deleted = appDatabase().exec("DELETE FROM notes WHERE id = ? AND username = ?",
                                    {body->id, caller.username});
  if (!deleted.ok()) {
    return response.error(500, deleted.error().message());
  }
  logAction(caller.username, "DELETE_NOTE", "Deleted note " + std::to_string(body->id));
  response.send("");
}

// Moves a note to another topic and converts its text when only one side is a vault. The current
// text is read with the flag, as it may have to be encrypted or decrypted on the way.
void handleNoteMove(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<NoteMoveRequest>(request, kNoteSmallBodyCap);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  if (body->id <= 0) {
    return response.error(400, "Bad note id");
  }
  const NotesCaller caller = notesCaller(request);
  bool note_vault = false;
  int64_t current_topic = 0;
  std::string title;
  std::string content;
  auto found = appDatabase().queryRow(
      "SELECT vault, topic_id, title, content FROM notes WHERE id = ? AND username = ?",
      {body->id, caller.username}, [&](const Row& row) {
        note_vault = row.int64(0) == 1;
        current_topic = row.int64(1);
        title = row.text(2);
        content = row.text(3);
      });
  if (!found.ok()) {
    return response.error(500, found.error().message());
  }
  if (!*found) {
    return response.error(404, "Not found");
  }
  // Without a topic in the body the note stays in its own topic; the row is still written, which
  // renews updated_at.
  const int64_t target = body->topic_id.value_or(current_topic);
  auto target_vault = topicVaultFlag(caller.username, target);
  if (!target_vault.ok()) {
    return response.error(400, "Тема не найдена");
  }
  // Plain to vault encrypts, and vault to plain decrypts. Between two plain topics or two vault
  // topics the stored text is written back unchanged, and no key is needed, since the user's vault
  // topics share one key.
  if (note_vault != *target_vault) {
    std::optional<VaultKey> key = callerVaultKey(caller);
    if (!key) {
      return response.error(403, kVaultLockedMessage);
    }
    if (*target_vault) {
      if (Status sealed = encryptFields(*key, title, content); !sealed.ok()) {
        return response.error(500, sealed.error().message());
      }
    } else {
      // Both texts must open before either is replaced. A failure returns before the update, so
      // the stored note stays encrypted in its old topic.
      auto plain_title = vaultDecrypt(*key, title);
      if (!plain_title.ok()) {
        return response.error(500, plain_title.error().message());
      }
      auto plain_content = vaultDecrypt(*key, content);
      if (!plain_content.ok()) {
        return response.error(500, plain_content.error().message());
      }
      title = std::move(plain_title).value();
      content = std::move(plain_content).value();
    }
  }
  // Text, topic and flag change in one statement, so a failure cannot leave encrypted text marked
  // as plain, or the reverse.
  auto updated = appDatabase().exec(
      "UPDATE notes SET title = ?, content = ?, topic_id = ?, vault = ?, updated_at = "
      "CURRENT_TIMESTAMP WHERE id = ? AND username = ?",
      {title, content, target, *target_vault, body->id, caller.username});
  if (!updated.ok()) {
    return response.error(500, updated.error().message());
  }
  // Only ids and the flag are logged, as the title may have just come out of the vault.
  logAction(caller.username, "MOVE_NOTE",
            "Moved note " + std::to_string(body->id) + " to topic " + std::to_string(target) +
                " (vault=" + (*target_vault ? "true" : "false") + ")");
  sendJson(response, NoteMoveResponse{.ok = true, .topic_id = target, .vault = *target_vault});
}

}  // namespace zandel
