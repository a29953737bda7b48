#include "storage/paths.h"

#include "base/strings.h"
#include "platform/path_clean.h"

// The two patterns are matched by hand rather than by a regex engine: both are simple enough that
// a direct scan gives the engine's answers exactly, in linear time and without allocation.
//
// The names are UTF-8, but every character that the patterns look at is ASCII, and in UTF-8 a
// byte below 0x80 is always a character of its own (lead and continuation bytes are >= 0x80).
// Scanning bytes therefore gives the same answers as scanning decoded characters, including for
// invalid sequences, which the engine treats as characters that no class excludes.
namespace zandel {
namespace {

bool isExcludedFromFilename(unsigned char c) {
  switch (c) {
    case '/':
    case '\\':
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return c <= 0x1f;
  }
}

// The pattern's \s: no vertical tab, no non-ASCII white space.
bool isPatternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool isExtensionCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool FilenamePattern::matches(std::string_view name) const {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    if (isExcludedFromFilename(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The extension characters and the white space after them run to the end and contain no dot, so
// the only dot a match can use is the last one. From the end backwards: white space, 1 to 12
// extension characters, white space, that dot. The leftmost start is then the beginning of the
// run of white space in front of the dot, which the first \s* takes as a whole.
bool ExtensionPattern::find(std::string_view name, Match& match) const {
  size_t end = name.size();
  while (end > 0 && isPatternSpace(name[end - 1])) {
    --end;
  }
  size_t extension_start = end;
  while (extension_start > 0 && isExtensionCharacter(name[extension_start - 1])) {
    --extension_start;
  }
  size_t extension_length = end - extension_start;
  if (extension_length < 1 || extension_length > 12) {
    return false;
  }
  size_t dot = extension_start;
  while (dot > 0 && isPatternSpace(name[dot - 1])) {
    --dot;
  }
  if (dot == 0 || name[dot - 1] != '.') {
    return false;
  }
  size_t start = dot - 1;
  while (start > 0 && isPatternSpace(name[start - 1])) {
    --start;
  }
  match.start = start;
  match.extension = name.substr(extension_start, extension_length);
  return true;
}

bool validateFilename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  return filenamePattern.matches(name);
}

std::string normalizeFileName(std::string_view name) {
  std::string_view trimmed = trimUnicodeSpace(name);
  ExtensionPattern::Match match{};
  if (!extensionPattern.find(trimmed, match)) {
    return std::string(trimmed);
  }
  std::string result(trimmed.substr(0, match.start));
  result += '.';
  result += match.extension;
  return result;
}

std::string cleanRel(std::string_view path) {
  std::string rooted = "/";
  rooted += path.starts_with('/') || path.starts_with('\\') ? path.substr(1) : path;
  for (char& c : rooted) {
    if (c == '\\') {
      c = '/';
    }
  }
  std::string cleaned = cleanPath(rooted);
  cleaned.erase(0, 1);
  if (cleaned == ".") {
    cleaned.clear();
  }
  return cleaned;
}

bool safePath(std::string_view target, std::string_view base) {
  // The system calls would stop at a NUL byte and act on a path this test never saw.
  if (target.find('\0') != std::string_view::npos || base.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string clean_target = cleanPath(target);
  std::string clean_base = cleanPath(base);
  if (clean_target == clean_base) {
    return true;
  }
  return clean_target.size() > clean_base.size() && clean_target.starts_with(clean_base) &&
         clean_target[clean_base.size()] == '/';
}

// One pass over the input: `out` never grows past it, and `floor` marks how far back a ".." may
// remove elements (past the root of a rooted path, past the leading ".." of a relative one).
std::string cleanPath(std::string_view path) { return lexicallyClean(path); }

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view element : elements) {
    if (element.empty()) {
      continue;
    }
    if (any) {
      joined += '/';
    }
    joined += element;
    any = true;
  }
  if (!any) {
    return "";
  }
  return cleanPath(joined);
}

}  // namespace zandel
