// /proc/self/mountinfo holds one mount per line, fields separated by white space:
//
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue
//   id parent dev root point options [optional fields...] - type source super-options
//
// The optional fields vary in number (none at all is common), so the type and the source are
// found after the lone "-" field. Text fields escape space, tab, line feed and backslash as
// three-digit octal ("\040").
#include "platform/mounts.h"

#include <fstream>
#include <iterator>

#include "platform/path_clean.h"

namespace zandel {
namespace {

constexpr size_t kMountPointField = 4;
// The separator comes after the six fixed fields at the earliest.
constexpr size_t kFirstOptionalField = 6;

bool isFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isFieldSpace(line[i])) {
      ++i;
    }
    size_t start = i;
    while (i < line.size() && !isFieldSpace(line[i])) {
      ++i;
    }
    if (i > start) {
      fields.push_back(line.substr(start, i - start));
    }
  }
  return fields;
}

// Calls `on_line` with the fields of every line of `text`.
template <typename F>
void forEachLine(std::string_view text, F on_line) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    on_line(splitFields(text.substr(start, end - start)));
    start = end + 1;
  }
}

bool isOctalDigit(char c, char highest) { return c >= '0' && c <= highest; }

std::string readMountInfo() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) {
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string unescapeMountField(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) {
    return std::string(text);
  }
  std::string decoded;
  decoded.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\' && i + 3 < text.size() && isOctalDigit(text[i + 1], '3') &&
        isOctalDigit(text[i + 2], '7') && isOctalDigit(text[i + 3], '7')) {
      int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      decoded += static_cast<char>(value);
      i += 4;
    } else {
      decoded += text[i];
      ++i;
    }
  }
  return decoded;
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  forEachLine(text, [&](const std::vector<std::string_view>& fields) {
    if (fields.size() <= kMountPointField) {
      return;
    }
    size_t separator = kFirstOptionalField;
    while (separator < fields.size() && fields[separator] != "-") {
      ++separator;
    }
    if (separator + 2 >= fields.size()) {
      return;
    }
    mounts.push_back(MountEntry{unescapeMountField(fields[kMountPointField]),
                                unescapeMountField(fields[separator + 1]),
                                unescapeMountField(fields[separator + 2])});
  });
  return mounts;
}

std::set<std::string> parseMountPoints(std::string_view text) {
  std::set<std::string> points;
  forEachLine(text, [&](const std::vector<std::string_view>& fields) {
    if (fields.size() > kMountPointField) {
      points.insert(lexicallyClean(unescapeMountField(fields[kMountPointField])));
    }
  });
  return points;
}

std::vector<MountEntry> systemMounts() { return parseMountInfo(readMountInfo()); }

std::set<std::string> mountPoints() { return parseMountPoints(readMountInfo()); }

}  // namespace zandel
