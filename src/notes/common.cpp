/*
 * Turns a notes request into the caller's name and session digest, reads topic ownership and vault
 * flags from the database, and applies the text rules for names, titles and numbers. The digest
 * from notesCaller is what callerVaultKey looks the key up by, so the caller is built first. The
 * text functions walk UTF-8 through decodeUtf8 and step over a byte it refuses as a unit of its
 * own, so malformed text cannot stall a loop.
 */
#include "notes/common.h"

#include <charconv>
#include <clocale>
#include <cwctype>

#include "base/strings.h"
#include "db/database.h"
#include "notes/key_store.h"
#include "server/middleware.h"
#include "server/state.h"

namespace zandel {
namespace {

// Decodes one code point of valid UTF-8 at `text[i]`; returns its length, 0 when the bytes
// there are not a valid sequence.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& out) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  char32_t value = 0;
  if (c < 0x80) {
    out = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    length = 2;
    value = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    value = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, so a sequence cut off by the end of the text is refused without
  // reading past it.
  if (i + length > text.size()) {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by the length. The bytes C0 80 decode to
  // 0, below 0x80, and are refused as an overlong form; surrogates and values above 0x10FFFF are
  // refused too.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  out = value;
  return length;
}

// Writes the code point's 6-bit groups from the top down: U+0416 gives D0 96. The range is not
// checked here, so the caller passes a valid code point.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The C library's Unicode case tables, independent of the process's own locale.
locale_t unicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

}  // namespace

NotesCaller notesCaller(const Request& request) {
  const std::string token = sessionTokenFrom(request);
  // Without a token the session stays empty, and the key store finds nothing for an empty session.
  return {.username = currentUsername(request),
          .session = token.empty() ? std::string() : sessionTokenDigest(token)};
}

std::optional<VaultKey> callerVaultKey(const NotesCaller& caller) {
  return vaultKey(caller.username, caller.session);
}

bool topicOwned(const std::string& username, int64_t topic_id) {
  if (topic_id < 1) {
    return true;
  }
  int64_t count = 0;
  auto read =
      appDatabase().queryRow("SELECT COUNT(*) FROM note_topics WHERE id = ? AND username = ?",
                             {topic_id, username}, [&](const Row& row) { count = row.int64(0); });
  return read.ok() && count > 0;
}

Result<bool> topicVaultFlag(const std::string& username, int64_t topic_id) {
  if (topic_id <= 0) {
    return false;
  }
  int64_t flag = 0;
  ASSIGN_OR_RETURN(
      bool found,
      appDatabase().queryRow("SELECT vault FROM note_topics WHERE id = ? AND username = ?",
                             {topic_id, username}, [&](const Row& row) { flag = row.int64(0); }));
  if (!found) {
    // A missing topic and another user's topic give the same error, as the query matches on both
    // id and name.
    return Error("sql: no rows in result set");
  }
  return flag == 1;
}

std::optional<std::string> validTopicName(std::string_view name) {
  std::string_view trimmed = trimUnicodeSpace(name);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  // The cut falls between code points, so a multi-byte letter is not split; 64 Cyrillic letters
  // keep all their 128 bytes.
  return std::string(firstCodePoints(trimmed, 64));
}

std::string cleanNoteTitle(std::string_view title) {
  std::string_view trimmed = trimUnicodeSpace(title);
  if (trimmed.empty()) {
    return "Без названия";
  }
  return std::string(firstCodePoints(trimmed, 200));
}

size_t codePointCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t length = decodeUtf8(text, i, c);
    // A refused byte counts as one, which matches how firstCodePoints steps.
    i += length == 0 ? 1 : length;
    ++count;
  }
  return count;
}

std::string_view firstCodePoints(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
    char32_t c = 0;
    const size_t length = decodeUtf8(text, i, c);
    i += length == 0 ? 1 : length;
  }
  return text.substr(0, i);
}

std::string unicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t length = decodeUtf8(text, i, c);
    if (length == 0) {
      // Malformed bytes are copied as they are, so text and needle lowered alike still compare
      // equal there.
      out += text[i];
      ++i;
      continue;
    }
    i += length;
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      continue;
    }
    // If the locale could not be created, letters outside ASCII keep their case.
    const wint_t lower = unicodeLocale() == nullptr
                             ? static_cast<wint_t>(c)
                             : towlower_l(static_cast<wint_t>(c), unicodeLocale());
    appendUtf8(out, static_cast<char32_t>(lower));
  }
  return out;
}

std::optional<int64_t> parseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is removed by hand; without this check
    // "+-5" would be read as -5.
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  // Stopping before the end refuses "12a", and a number outside 64 bits comes back as an error.
  if (text.empty() || error != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace zandel
