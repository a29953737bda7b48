/*
 * Serves the caller's tree of note topics: listing it with note counts, creating, renaming and
 * deleting topics, and turning encryption on or off for a whole subtree. The tree exists only as
 * parent_id links, and a note with topic_id 0 belongs to no topic. The changing handlers check
 * method, body, ids and ownership before their first write. Where stored notes must change form,
 * the caller's vault key is also required, and each note is read, converted in memory and written
 * back together with its own vault flag. That flag, not the topic's, tells whether a note's text
 * is encrypted.
 */
#include "notes/topics.h"

#include <map>
#include <optional>
#include <utility>

#include "http/json_io.h"
#include "notes/common.h"
#include "notes/key_store.h"
#include "server/audit_log.h"
#include "server/state.h"

namespace zandel {
namespace {

// The list handler sets count to 0 here; the totals travel in the counts map of the response.
struct NoteTopic {
  int64_t id = 0;
  int64_t parent_id = 0;
  std::string name;
  bool vault = false;
  int64_t count = 0;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const NoteTopic& t) {
  w.beginObject();
  w.field("id", t.id);
  w.field("parent_id", t.parent_id);
  w.field("name", t.name);
  w.field("vault", t.vault);
  w.field("count", t.count);
  w.endObject();
}

// The keys of counts are topic ids as decimal text, since JSON object keys are strings. A topic
// without notes has no entry, so a reader must take a missing key as zero. untagged repeats the
// entry "0".
struct NoteTopicsResponse {
  std::vector<NoteTopic> topics;
  std::map<std::string, int64_t> counts;
  int64_t untagged = 0;
  bool password_exists = false;
  bool unlocked = false;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const NoteTopicsResponse& r) {
  w.beginObject();
  w.field("topics", r.topics);
  w.field("counts", r.counts);
  w.field("untagged", r.untagged);
  w.field("password_exists", r.password_exists);
  w.field("unlocked", r.unlocked);
  w.endObject();
}

// Shared by three routes that each read a part of it: create uses parent_id and name, rename uses
// id and name, delete uses id alone. Fields left out of the body keep their zero or empty
// defaults, which the handlers then check.
struct NoteTopicRequest {
  int64_t id = 0;
  int64_t parent_id = 0;
  std::string name;
};

[[maybe_unused]] void describeJson(JsonFields& f, NoteTopicRequest& r) {
  f("id", r.id);
  f("parent_id", r.parent_id);
  f("name", r.name);
}

// enable is optional so that a missing value can be told from an explicit false; missing means
// encrypt.
struct NoteTopicEncryptRequest {
  int64_t id = 0;
  std::optional<bool> enable;
};

[[maybe_unused]] void describeJson(JsonFields& f, NoteTopicEncryptRequest& r) {
  f("id", r.id);
  f("enable", r.enable);
}

struct TopicCreateResponse {
  int64_t id = 0;
  int64_t parent_id = 0;
  std::string name;
  bool vault = false;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const TopicCreateResponse& r) {
  w.beginObject();
  w.field("id", r.id);
  w.field("parent_id", r.parent_id);
  w.field("name", r.name);
  w.field("vault", r.vault);
  w.endObject();
}

struct TopicEncryptResponse {
  bool ok = true;
  bool enable = true;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const TopicEncryptResponse& r) {
  w.beginObject();
  w.field("ok", r.ok);
  w.field("enable", r.enable);
  w.endObject();
}

// title and content hold plain or encrypted text depending on the moment: convertNote replaces
// them in place, and nothing in the struct records which form they are in.
struct StoredNote {
  int64_t id = 0;
  std::string title;
  std::string content;
};

// Reads the rows completely (the result is closed) before the caller writes.
Result<std::vector<StoredNote>> readNotes(std::string_view sql, SqlArgs args) {
  std::vector<StoredNote> notes;
  RETURN_IF_ERROR(appDatabase().query(sql, args, [&](const Row& row) {
    // Columns are taken by position, so every statement passed in must select id, title and
    // content in this order.
    notes.push_back({.id = row.int64(0), .title = row.text(1), .content = row.text(2)});
  }));
  return notes;
}

// Encrypts (or decrypts) both fields of a note with the key.
Status convertNote(const VaultKey& key, bool encrypt, StoredNote& note) {
  // Both fields are converted into locals before the note is touched. If the second conversion
  // fails, the note keeps its old text instead of ending up half converted.
  if (encrypt) {
    ASSIGN_OR_RETURN(std::string title, vaultEncrypt(key, note.title));
    ASSIGN_OR_RETURN(std::string content, vaultEncrypt(key, note.content));
    note.title = std::move(title);
    note.content = std::move(content);
  } else {
    ASSIGN_OR_RETURN(std::string title, vaultDecrypt(key, note.title));
    ASSIGN_OR_RETURN(std::string content, vaultDecrypt(key, note.content));
    note.title = std::move(title);
    note.content = std::move(content);
  }
  return okStatus();
}

}  // namespace

// Returns topic_id itself plus all topics below it: with 7 and 8 under 5, and 9 under 7, asking
// for 5 yields 5, 7, 8 and 9. The starting id is taken without a lookup, so an unknown or foreign
// id still comes back as a single element; callers must check ownership first. The username
// condition applies to the descendants.
Result<std::vector<int64_t>> collectTopicSubtree(Database& db, const std::string& username,
                                                 int64_t topic_id) {
  // UNION (not UNION ALL) keeps each id once: a cycle in the parent links, which no route can
  // make but a damaged or hand-edited table may hold, then ends the recursion.
  std::vector<int64_t> ids;
  RETURN_IF_ERROR(db.query(R"(
      WITH RECURSIVE sub(id) AS (
         SELECT ?
         UNION
         SELECT t.id FROM note_topics t JOIN sub ON t.parent_id = sub.id WHERE t.username = ?
      ) SELECT id FROM sub)",
                           {topic_id, username},
                           [&](const Row& row) { ids.push_back(row.int64(0)); }));
  return ids;
}

void handleNoteTopics(Request& request, Response& response) {
  const NotesCaller caller = notesCaller(request);
  NoteTopicsResponse answer;
  // The topics go out as a flat list whose parent_id values carry the tree. NOCASE folds ASCII
  // letters only, so upper and lower case Cyrillic names sort apart.
  Status listed = appDatabase().query(
      "SELECT id, parent_id, name, vault FROM note_topics WHERE username = ? ORDER BY name COLLATE "
      "NOCASE",
      {caller.username}, [&](const Row& row) {
        answer.topics.push_back({.id = row.int64(0),
                                 .parent_id = row.int64(1),
                                 .name = row.text(2),
                                 .vault = row.int64(3) == 1,
                                 .count = 0});
      });
  if (!listed.ok()) {
    return response.error(500, listed.error().message());
  }
  // Counts only notes directly in a topic; notes of its subtopics are not added in.
  Status counted = appDatabase().query(
      "SELECT topic_id, COUNT(*) FROM notes WHERE username = ? GROUP BY topic_id",
      {caller.username},
      [&](const Row& row) { answer.counts[std::to_string(row.int64(0))] = row.int64(1); });
  if (!counted.ok()) {
    return response.error(500, counted.error().message());
  }
  // find is used because operator[] would add a "0" entry to the map that is about to be sent.
  if (auto untagged = answer.counts.find("0"); untagged != answer.counts.end()) {
    answer.untagged = untagged->second;
  }
  // A failure of this query does not fail the listing: vaults then stays 0 and password_exists is
  // reported as false.
  int64_t vaults = 0;
  (void)appDatabase().queryRow("SELECT COUNT(*) FROM note_vaults WHERE username = ?",
                               {caller.username}, [&](const Row& row) { vaults = row.int64(0); });
  answer.password_exists = vaults > 0;
  answer.unlocked = callerVaultKey(caller).has_value();
  sendJson(response, answer);
}

void handleNoteTopicCreate(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<NoteTopicRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  std::optional<std::string> name = validTopicName(body->name);
  if (!name) {
    return response.error(400, "Введите название темы");
  }
  // Zero passes here because it is the default of a request that names no parent.
  if (body->parent_id < 0) {
    return response.error(400, "Bad parent topic");
  }
  const NotesCaller caller = notesCaller(request);
  if (!topicOwned(caller.username, body->parent_id)) {
    return response.error(400, "Родительская тема не найдена");
  }
  // The new topic inherits the parent's vault flag inside the insert itself, so no separate read
  // can go stale between the two. COALESCE supplies 0 when the subselect finds no parent row. The
  // parent id is therefore bound twice, once as the stored value and once for the lookup.
  auto inserted = appDatabase().exec(
      R"(
      INSERT INTO note_topics (username, parent_id, name, vault)
      VALUES (?, ?, ?, COALESCE((SELECT vault FROM note_topics WHERE id = ? AND username = ?), 0)))",
      {caller.username, body->parent_id, *name, body->parent_id, caller.username});
  if (!inserted.ok()) {
    return response.error(500, inserted.error().message());
  }
  const int64_t id = inserted->last_insert_id;
  // The flag was worked out in SQL, so it is read back for the answer. If that read fails, the
  // topic still exists and the answer says vault false.
  auto vault = topicVaultFlag(caller.username, id);
  logAction(caller.username, "CREATE_NOTE_TOPIC", "Created topic: " + *name);
  sendJson(
      response,
      TopicCreateResponse{
          .id = id, .parent_id = body->parent_id, .name = *name, .vault = vault.ok() && *vault});
}

void handleNoteTopicRename(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<NoteTopicRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  if (body->id <= 0) {
    return response.error(400, "Bad topic id");
  }
  std::optional<std::string> name = validTopicName(body->name);
  if (!name) {
    return response.error(400, "Введите название темы");
  }
  const NotesCaller caller = notesCaller(request);
  // An UPDATE that matches no row is not an error, so without this check a foreign or unknown id
  // would be answered as a success.
  if (!topicOwned(caller.username, body->id)) {
    return response.error(404, "Not found");
  }
  // Topic names are stored as given, in vault topics too, so renaming needs no vault key.
  auto renamed = appDatabase().exec("UPDATE note_topics SET name = ? WHERE id = ? AND username = ?",
                                    {*name, body->id, caller.username});
  if (!renamed.ok()) {
    return response.error(500, renamed.error().message());
  }
  logAction(caller.username, "RENAME_NOTE_TOPIC",
            "Renamed topic " + std::to_string(body->id) + " to " + *name);
  response.send("");
}

// Deletes one topic but keeps what was in it: its direct subtopics move up to its parent with
// their own vault flags unchanged, and its notes move to topic 0. Notes in a vault topic are
// decrypted first, so that they arrive there readable without the key.
void handleNoteTopicDelete(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<NoteTopicRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  if (body->id <= 0) {
    return response.error(400, "Bad topic id");
  }
  const NotesCaller caller = notesCaller(request);
  if (!topicOwned(caller.username, body->id)) {
    return response.error(404, "Not found");
  }
  auto vault = topicVaultFlag(caller.username, body->id);
  if (vault.ok() && *vault) {
    std::optional<VaultKey> key = callerVaultKey(caller);
    if (!key) {
      return response.error(403, kVaultLockedMessage);
    }
    // The vault = 1 condition passes over notes that are already plain. Since each note is written
    // back with vault = 0, a request repeated after an error continues with those that remain.
    auto notes = readNotes(
        "SELECT id, title, content FROM notes WHERE username = ? AND topic_id = ? AND vault = 1",
        {caller.username, body->id});
    if (!notes.ok()) {
      return response.error(500, notes.error().message());
    }
    for (StoredNote& note : *notes) {
      if (Status opened = convertNote(*key, false, note); !opened.ok()) {
        return response.error(500, opened.error().message());
      }
      // Text and flag change in one statement, so a row cannot hold plain text while still marked
      // as encrypted.
      auto written = appDatabase().exec(
          "UPDATE notes SET title = ?, content = ?, vault = 0 WHERE id = ? AND username = ?",
          {note.title, note.content, note.id, caller.username});
      if (!written.ok()) {
        return response.error(500, written.error().message());
      }
    }
  }
  (void)appDatabase().exec(
      "UPDATE note_topics SET parent_id = (SELECT parent_id FROM note_topics WHERE id = ?) WHERE "
      "parent_id = ? AND username = ?",
      {body->id, body->id, caller.username});
  (void)appDatabase().exec(
      "UPDATE notes SET topic_id = 0, updated_at = CURRENT_TIMESTAMP WHERE username = ? AND "
      "topic_id = ?",
      {caller.username, body->id});
  // The row has to go last, because the reparenting statement reads its parent_id. Deleting 7,
  // which sits under 5, makes its child 9 a child of 5; with the row already gone, the subselect
  // would give NULL.
  auto deleted = appDatabase().exec("DELETE FROM note_topics WHERE id = ? AND username = ?",
                                    {body->id, caller.username});
  if (!deleted.ok()) {
    return response.error(500, deleted.error().message());
  }
  logAction(caller.username, "DELETE_NOTE_TOPIC", "Deleted topic " + std::to_string(body->id));
  response.send("");
}

// Switches a topic and all its descendants to encrypted or plain, topic by topic, and stops at the
// first error. Work done before the error stays in place, and repeating the same request picks up
// the rest.
void handleNoteTopicEncrypt(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  auto body = readJsonBody<NoteTopicEncryptRequest>(request);
  if (!body.ok()) {
    return response.error(400, "Bad JSON");
  }
  if (body->id < 1) {
    return response.error(400, "Bad topic id");
  }
  const bool enable = body->enable.value_or(true);
  const NotesCaller caller = notesCaller(request);
  if (!topicOwned(caller.username, body->id)) {
    return response.error(404, "Not found");
  }
  // Both directions need the key, and it is demanded before any flag changes, even if the subtree
  // turns out to hold no notes.
  std::optional<VaultKey> key = callerVaultKey(caller);
  if (!key) {
    return response.error(403, kVaultLockedMessage);
  }
  auto subtree = collectTopicSubtree(appDatabase(), caller.username, body->id);
  if (!subtree.ok()) {
    return response.error(500, subtree.error().message());
  }
  // Selects only notes not yet in the wanted form. This keeps a note from being encrypted twice or
  // plain text from being passed to decryption, and makes a repeated request harmless.
  const std::string select =
      std::string("SELECT id, title, content FROM notes WHERE username = ? AND topic_id = ? AND ") +
      (enable ? "vault = 0" : "vault = 1");
  for (int64_t topic : *subtree) {
    auto flagged =
        appDatabase().exec("UPDATE note_topics SET vault = ? WHERE id = ? AND username = ?",
                           {enable, topic, caller.username});
    if (!flagged.ok()) {
      return response.error(500, flagged.error().message());
    }
    // Notes are loaded for one topic at a time, so memory use follows the largest topic and not
    // the whole subtree.
    auto notes = readNotes(select, {caller.username, topic});
    if (!notes.ok()) {
      return response.error(500, notes.error().message());
    }
    for (StoredNote& note : *notes) {
      if (Status converted = convertNote(*key, enable, note); !converted.ok()) {
        return response.error(500, converted.error().message());
      }
      // As in deletion, the new text and its flag are stored together; a mismatch would make the
      // selection above pick the wrong notes next time.
      auto written = appDatabase().exec(
          "UPDATE notes SET title = ?, content = ?, vault = ?, updated_at = CURRENT_TIMESTAMP "
          "WHERE id = ? AND username = ?",
          {note.title, note.content, enable, note.id, caller.username});
      if (!written.ok()) {
        return response.error(500, written.error().message());
      }
    }
  }
  // The size includes the topic itself: topic 5 with three descendants is logged as "5 (4
  // topics)".
  const std::string counts =
      std::to_string(body->id) + " (" + std::to_string(subtree->size()) + " topics)";
  if (enable) {
    logAction(caller.username, "ENCRYPT_NOTE_TOPIC", "Encrypted topic " + counts);
  } else {
    logAction(caller.username, "DECRYPT_NOTE_TOPIC", "Decrypted topic " + counts);
  }
  sendJson(response, TopicEncryptResponse{.ok = true, .enable = enable});
}

}  // namespace zandel
