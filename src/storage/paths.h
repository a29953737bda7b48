// Names and paths: which entry names are acceptable, the canonical form of client-given relative
// paths, and the containment check that keeps every resolved path inside the folder a caller may
// reach. Stateless; any thread may call these at any time. Paths use "/" as the separator.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zandel {

// The rule for user names, "^[a-zA-Z0-9_-]{3,32}$": 3 to 32 ASCII letters, digits, "_" or "-".
// Case-sensitive. Used wherever a user name arrives from outside.
struct UsernamePattern {
  std::string_view text;
  [[nodiscard]] constexpr bool matches(std::string_view name) const {
    if (name.size() < 3 || name.size() > 32) {
      return false;
    }
    for (char c : name) {
      bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-';
      if (!allowed) {
        return false;
      }
    }
    return true;
  }
};
inline constexpr UsernamePattern usernamePattern{"^[a-zA-Z0-9_-]{3,32}$"};

// "^[^/\\<>:"|?*\x00-\x1f]+$": one or more characters, none of them "/", "\", "<", ">", ":",
// '"', "|", "?", "*" or a control character U+0000..U+001F. Bytes that are not valid UTF-8
// count as characters that no class excludes.
struct FilenamePattern {
  std::string_view text;
  [[nodiscard]] bool matches(std::string_view name) const;
};
inline constexpr FilenamePattern filenamePattern{R"(^[^/\\<>:"|?*\x00-\x1f]+$)"};

// "\s*\.\s*([A-Za-z0-9]{1,12})\s*$": a final extension with optional ASCII white space before
// the dot, after the dot and after the extension.
struct ExtensionPattern {
  std::string_view text;
  // The start of the match and the captured extension, when the text ends with one.
  struct Match {
    size_t start;
    std::string_view extension;
  };
  [[nodiscard]] bool find(std::string_view name, Match& match) const;
};
inline constexpr ExtensionPattern extensionPattern{R"(\s*\.\s*([A-Za-z0-9]{1,12})\s*$)"};

// Whether `name` may be used as a single entry name inside a folder.
bool validateFilename(std::string_view name);
// Trims Unicode white space and the white space around the last dot of an extension.
std::string normalizeFileName(std::string_view name);
// The canonical form of a client's relative path: "/" separators, no empty, "." or ".."
// elements, no leading or trailing slash; "" for the root itself. A NUL byte is kept as it is
// (and then refused by safePath and by every RootDir operation).
std::string cleanRel(std::string_view path);
// Whether `target` is `base` or lies inside it, after lexical cleaning of both; byte for byte,
// no links followed, the file system not consulted. No when either holds a NUL byte.
bool safePath(std::string_view target, std::string_view base);

// Lexical cleaning of a slash path: repeated "/" collapse, "." elements go, ".." removes the
// element before it and never climbs above the root; "" becomes ".".
std::string cleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string joinPath(std::initializer_list<std::string_view> elements);

}  // namespace zandel
