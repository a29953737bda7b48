/*
 * Answers the HTTP requests that set up, open, close and re-key a user's vault of encrypted notes.
 * A password arrives in a JSON body, passes the cheap checks (method, body, lengths) and the
 * attempt limiter, and is then turned into a key on the password pool. That key is compared with
 * the stored verifier, or defines a new one, before it enters the key store under the user name
 * and login session. The row in note_vaults and the notes marked vault = 1 must belong to the same
 * key, so a password change rewrites both in one transaction.
 */
#include "notes/vault.h"

#include <openssl/crypto.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/password.h"
#include "auth/rate_limiter.h"
#include "base/crypto.h"
#include "http/json_io.h"
#include "notes/common.h"
#include "notes/key_store.h"
#include "server/audit_log.h"
#include "server/state.h"

namespace zandel {
namespace {

// Both limits apply to code points rather than bytes: six Cyrillic letters take 12 bytes in UTF-8
// and count as 6, which is just enough.
constexpr size_t kMinPasswordChars = 6;
constexpr size_t kMaxPasswordChars = 256;

// Wipes the password bytes it holds when it goes out of scope.
struct Secret {
  std::string text;
  Secret() = default;
  // Deleting the copy also leaves the type without a move, so the password cannot end up in a
  // second Secret. Code that fills one has to write into it through a reference.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Found by overload when a field of type Secret is described below. It decodes straight into the
// wrapped string, so a Secret accepts the same JSON as an ordinary string field.
[[maybe_unused]] Status readJson(const JsonNode& node, Secret& out) {
  return readJson(node, out.text);
}

// Body of both setup and unlock. Setup applies the length limits to the password, unlock does not.
struct NoteVaultRequest {
  Secret password;
};

[[maybe_unused]] void describeJson(JsonFields& f, NoteVaultRequest& r) {
  f("password", r.password);
}

struct NoteVaultChangeRequest {
  Secret old_password;
  Secret new_password;
};

[[maybe_unused]] void describeJson(JsonFields& f, NoteVaultChangeRequest& r) {
  f("old_password", r.old_password);
  f("new_password", r.new_password);
}

struct VaultStatusResponse {
  bool exists = false;
  bool password_exists = false;
  bool unlocked = false;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const VaultStatusResponse& r) {
  w.beginObject();
  w.field("exists", r.exists);
  w.field("password_exists", r.password_exists);
  w.field("unlocked", r.unlocked);
  w.endObject();
}

struct OkResponse {
  bool ok = true;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const OkResponse& r) {
  w.beginObject();
  w.field("ok", r.ok);
  w.endObject();
}

struct VaultChangeResponse {
  bool ok = true;
  int64_t reencrypted = 0;
};

[[maybe_unused]] void writeJson(JsonWriter& w, const VaultChangeResponse& r) {
  w.beginObject();
  w.field("ok", r.ok);
  w.field("reencrypted", r.reencrypted);
  w.endObject();
}

// One note_vaults row. Salt and verifier are raw bytes, and the iteration count is as stored, so
// it has to go through effectiveVaultIterations before a key is derived with it.
struct VaultRow {
  std::string salt;
  std::string verifier;
  int64_t iterations = 0;
};

// The body decoded into `out`, which may hold secrets and so is filled in place.
template <class T>
Status readVaultBody(Request& request, T& out) {
  ASSIGN_OR_RETURN(std::string body, request.readBody(kVaultBodyCap));
  Status decoded = decodeJsonInto(body, out);
  // The raw body still spells out the passwords, so it is wiped whether or not decoding worked.
  // That is why the status is kept in a variable instead of being returned at once.
  OPENSSL_cleanse(body.data(), body.size());
  return decoded;
}

// The too-short or too-long refusal for a new password, or nothing when its length is right.
std::optional<std::string> newPasswordRefusal(const std::string& password) {
  const size_t chars = codePointCount(password);
  if (chars < kMinPasswordChars) {
    return "Пароль слишком короткий: минимум " + std::to_string(kMinPasswordChars) + " символов";
  }
  if (chars > kMaxPasswordChars) {
    return std::string("Пароль слишком длинный");
  }
  return std::nullopt;
}

// PBKDF2 on the password pool: it must not take a request thread's (or an I/O thread's) CPU.
Result<VaultKey> deriveOnPasswordPool(const std::string& password, const std::string& salt,
                                      int iterations) {
  // The job fills this local through a reference and the return dereferences it unchecked, so the
  // code depends on runOnPasswordPool coming back only after the job has run.
  std::optional<Result<VaultKey>> derived;
  runOnPasswordPool([&] { derived.emplace(deriveVaultKey(password, salt, iterations)); });
  return std::move(*derived);
}

// Three outcomes: an error when the query fails, an empty optional when the user has no vault, and
// otherwise the row. Callers must test both layers before using it.
Result<std::optional<VaultRow>> readVaultRow(const std::string& username) {
  VaultRow row;
  ASSIGN_OR_RETURN(
      bool found, appDatabase().queryRow("SELECT salt, verifier, iterations FROM note_vaults WHERE "
                                         "username = ?",
                                         {username}, [&](const Row& r) {
                                           row.salt = r.blob(0);
                                           row.verifier = r.blob(1);
                                           row.iterations = r.int64(2);
                                         }));
  if (!found) {
    return std::optional<VaultRow>();
  }
  return std::optional<VaultRow>(std::move(row));
}

int64_t vaultRowCount(const std::string& username) {
  int64_t count = 0;
  (void)appDatabase().queryRow("SELECT COUNT(*) FROM note_vaults WHERE username = ?", {username},
                               [&](const Row& r) { count = r.int64(0); });
  return count;
}

constexpr std::string_view kTooManyAttempts = "Слишком много попыток, подождите минуту";

}  // namespace

void handleNoteVaultStatus(Request& request, Response& response) {
  const NotesCaller caller = notesCaller(request);
  const bool exists = vaultRowCount(caller.username) >= 1;
  // Existence comes from the table and the unlocked flag from the key store, so a vault can exist
  // while this session holds no key for it. Both existence fields carry the same value, since a
  // vault row is written together with its password's verifier.
  sendJson(response, VaultStatusResponse{.exists = exists,
                                         .password_exists = exists,
                                         .unlocked = callerVaultKey(caller).has_value()});
}

void handleNoteVaultSetup(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  NoteVaultRequest body;
  if (!readVaultBody(request, body).ok()) {
    return response.error(400, "Bad JSON");
  }
  if (std::optional<std::string> refusal = newPasswordRefusal(body.password.text)) {
    return response.error(400, *refusal);
  }
  const NotesCaller caller = notesCaller(request);
  // The limiter key is the one checkedVaultKey uses, so setup, unlock and password change draw on
  // one allowance per user. Asking after the body checks means a malformed or too short request
  // costs no attempt, and asking before the derivation keeps refused requests off the password
  // pool.
  if (!vaultLimiter().Allow("vault:" + caller.username)) {
    return response.error(429, kTooManyAttempts);
  }
  // A second setup would bring a new salt and therefore a new key, under which the notes already
  // in the vault would not open.
  if (vaultRowCount(caller.username) > 0) {
    return response.error(409, "Категория уже настроена");
  }
  // With a random salt, two users who choose the same password still get different keys.
  auto salt = secureRandomBytes(kVaultSaltBytes);
  if (!salt.ok()) {
    return response.error(500, salt.error().message());
  }
  auto key = deriveOnPasswordPool(body.password.text, *salt, kVaultIterations);
  if (!key.ok()) {
    return response.error(500, key.error().message());
  }
  // The key itself is not stored, just its verifier. The salt and iteration count go along because
  // unlocking must repeat the derivation with exactly these values.
  auto inserted = appDatabase().exec(
      "INSERT INTO note_vaults (username, salt, verifier, iterations) VALUES (?, ?, ?, ?)",
      {caller.username, SqlBlob{*salt}, SqlBlob{vaultVerifier(*key)}, kVaultIterations});
  if (!inserted.ok()) {
    return response.error(500, inserted.error().message());
  }
  // Setup leaves the vault open for this session, with no separate unlock. It comes after the
  // insert, so a failed insert leaves no key in the store for a vault that has no row.
  vaultSetKey(caller.username, caller.session, *key);
  logAction(caller.username, "CREATE_NOTE_VAULT", "Created encrypted notes category");
  sendJson(response, OkResponse{});
}

namespace {

// The key of `password` for the user's vault, once the attempt limiter allowed it and the key
// matched the stored verifier; otherwise answers (429, 404, 500, or 403 with `wrong_text`) and
// gives nothing.
std::optional<VaultKey> checkedVaultKey(Response& response, const std::string& username,
                                        const std::string& password, std::string_view wrong_text) {
  // The attempt is counted before the row is read, so right and wrong passwords alike use up the
  // allowance, and a caller over the limit gets 429 even when no vault exists.
  if (!vaultLimiter().Allow("vault:" + username)) {
    response.error(429, kTooManyAttempts);
    return std::nullopt;
  }
  auto row = readVaultRow(username);
  if (!row.ok()) {
    response.error(500, row.error().message());
    return std::nullopt;
  }
  if (!row->has_value()) {
    response.error(404, "Категория ещё не создана");
    return std::nullopt;
  }
  const VaultRow& vault = **row;
  // The same password gives the same key only with the same salt and count, so both come from the
  // row rather than from the current constants.
  auto key = deriveOnPasswordPool(password, vault.salt, effectiveVaultIterations(vault.iterations));
  if (!key.ok()) {
    response.error(500, key.error().message());
    return std::nullopt;
  }
  // Checking against the verifier instead of trying to decrypt a note also works for a vault that
  // holds no notes yet.
  if (!vaultVerifierMatches(vault.verifier, *key)) {
    response.error(403, wrong_text);
    return std::nullopt;
  }
  // VaultKey declares a copy but no move, so this copies the bytes, and the local one is wiped by
  // its destructor.
  return std::move(key).value();
}

}  // namespace

void handleNoteVaultUnlock(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  NoteVaultRequest body;
  if (!readVaultBody(request, body).ok()) {
    return response.error(400, "Bad JSON");
  }
  const NotesCaller caller = notesCaller(request);
  // Whatever was sent goes to the verifier check, without the length limits for new passwords; an
  // empty password is simply a wrong one.
  std::optional<VaultKey> key =
      checkedVaultKey(response, caller.username, body.password.text, "Неверный пароль");
  // checkedVaultKey has already answered, so nothing more may be written to the response.
  if (!key) {
    return;
  }
  vaultSetKey(caller.username, caller.session, *key);
  logAction(caller.username, "UNLOCK_NOTE_VAULT", "Unlocked encrypted notes category");
  sendJson(response, OkResponse{});
}

void handleNoteVaultLock(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  const NotesCaller caller = notesCaller(request);
  // Drops the key of this login session; vaultClearAll is the call that covers the whole user. The
  // answer is ok without asking whether a vault exists or was open.
  vaultClear(caller.username, caller.session);
  sendJson(response, OkResponse{});
}

void handleNoteVaultChangePassword(Request& request, Response& response) {
  if (request.method() != "POST") {
    return response.error(405, "Method not allowed");
  }
  NoteVaultChangeRequest body;
  if (!readVaultBody(request, body).ok()) {
    return response.error(400, "Bad JSON");
  }
  // These refusals need no key, so they come before checkedVaultKey and use up no attempt.
  if (body.old_password.text.empty()) {
    return response.error(400, "Введите текущий пароль");
  }
  if (std::optional<std::string> refusal = newPasswordRefusal(body.new_password.text)) {
    return response.error(400, *refusal);
  }
  if (body.new_password.text == body.old_password.text) {
    return response.error(400, "Новый пароль совпадает с текущим");
  }
  const NotesCaller caller = notesCaller(request);
  // The old key is derived from the password just sent, not taken from the key store, so an
  // unlocked session alone is not enough to change the password.
  std::optional<VaultKey> old_key =
      checkedVaultKey(response, caller.username, body.old_password.text, "Неверный текущий пароль");
  if (!old_key) {
    return;
  }
  // A change draws a new salt and moves the vault to the current iteration count: a row stored
  // with 50,000 is checked with 50,000 here and written back with 200,000.
  auto salt = secureRandomBytes(kVaultSaltBytes);
  if (!salt.ok()) {
    return response.error(500, salt.error().message());
  }
  auto new_key = deriveOnPasswordPool(body.new_password.text, *salt, kVaultIterations);
  if (!new_key.ok()) {
    return response.error(500, new_key.error().message());
  }

  // A note's texts in stored, encrypted form: first under the old key, then overwritten in the
  // loop below with the versions under the new key.
  struct Sealed {
    int64_t id = 0;
    std::string title;
    std::string content;
  };
  std::vector<Sealed> notes;
  // Notes outside the vault are not read, since their texts are not sealed with this key and
  // vaultDecrypt would refuse them.
  Status read =
      appDatabase().query("SELECT id, title, content FROM notes WHERE username = ? AND vault = 1",
                          {caller.username}, [&](const Row& r) {
                            notes.push_back({r.int64(0), r.text(1), r.text(2)});
                          });
  if (!read.ok()) {
    return response.error(500, read.error().message());
  }
  // Everything is decrypted and re-encrypted before the first write, so a note that cannot be
  // opened leaves the vault exactly as it was.
  for (Sealed& note : notes) {
    auto title = vaultDecrypt(*old_key, note.title);
    // If the title failed, its error is carried into `content`, so the single test below covers
    // both texts.
    auto content = title.ok() ? vaultDecrypt(*old_key, note.content) : title;
    if (!content.ok()) {
      return response.error(500, "Не удалось расшифровать заметку #" + std::to_string(note.id) +
                                     ": " + content.error().message());
    }
    auto sealed_title = vaultEncrypt(*new_key, *title);
    auto sealed_content = vaultEncrypt(*new_key, *content);
    // The plaintexts are wiped before the sealing results are examined, so the error return below
    // leaves none behind either.
    OPENSSL_cleanse(title->data(), title->size());
    OPENSSL_cleanse(content->data(), content->size());
    if (!sealed_title.ok() || !sealed_content.ok()) {
      return response.error(500,
                            (!sealed_title.ok() ? sealed_title : sealed_content).error().message());
    }
    note.title = std::move(sealed_title).value();
    note.content = std::move(sealed_content).value();
  }
  // Notes and vault row belong in one transaction: notes under the new key beside the old salt and
  // verifier, or the reverse, could not be opened with the password the row accepts.
  Status committed = appDatabase().transaction([&](Database& db) -> Status {
    for (const Sealed& note : notes) {
      RETURN_IF_ERROR(
          db.exec("UPDATE notes SET title = ?, content = ? WHERE id = ? AND username = ?",
                  {note.title, note.content, note.id, caller.username}));
    }
    RETURN_IF_ERROR(db.exec(
        "UPDATE note_vaults SET salt = ?, verifier = ?, iterations = ? WHERE username = ?",
        {SqlBlob{*salt}, SqlBlob{vaultVerifier(*new_key)}, kVaultIterations, caller.username}));
    return okStatus();
  });
  if (!committed.ok()) {
    return response.error(500, committed.error().message());
  }
  // Keys held by the user's other sessions no longer open anything, so all are dropped and those
  // sessions must unlock again. The order matters: clearing after setting would lock this session
  // too. Both wait for the commit, because until then the old key is still the right one.
  vaultClearAll(caller.username);
  vaultSetKey(caller.username, caller.session, *new_key);
  // Zero for a vault without notes, where the transaction changed just the vault row.
  const auto count = static_cast<int64_t>(notes.size());
  logAction(caller.username, "CHANGE_NOTE_VAULT_PASSWORD",
            "Changed encrypted notes password (" + std::to_string(count) + " notes re-encrypted)");
  sendJson(response, VaultChangeResponse{.ok = true, .reencrypted = count});
}

}  // namespace zandel
