// What the notes, topic and vault handlers share: the caller's vault key, the topic helpers and
// the text rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"
#include "notes/vault_crypto.h"

namespace zandel {

inline constexpr std::string_view kVaultLockedMessage = "Тема зашифрована — введите пароль";

// The caller of a notes route: the name and the login session's stored token digest.
struct NotesCaller {
  std::string username;
  std::string session;
};
NotesCaller notesCaller(const Request& request);
// The caller's unlocked vault key, extending its life; nothing when locked.
std::optional<VaultKey> callerVaultKey(const NotesCaller& caller);

// True for any id below 1 (the root); otherwise whether the user owns the topic (a failed read
// counts as not owned).
bool topicOwned(const std::string& username, int64_t topic_id);
// Plain for an id of 0 or below; otherwise the topic's flag, or an error when the topic is not
// the user's or cannot be read.
Result<bool> topicVaultFlag(const std::string& username, int64_t topic_id);
// The cleaned topic name (trimmed, cut to 64 code points), or nothing when it is empty.
std::optional<std::string> validTopicName(std::string_view name);

// The title rule: trimmed, "Без названия" when empty, cut to 200 code points.
std::string cleanNoteTitle(std::string_view title);

// Number of code points of UTF-8 text, and its first `count` code points.
size_t codePointCount(std::string_view text);
std::string_view firstCodePoints(std::string_view text, size_t count);
// Unicode lower-casing (simple case mapping) of UTF-8 text.
std::string unicodeLower(std::string_view text);
// A decimal integer with an optional sign, the whole text; nothing otherwise.
std::optional<int64_t> parseDecimal(std::string_view text);

}  // namespace zandel
