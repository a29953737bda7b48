/*
 * Turns a path from the link into a list of plain names, and such a list back into text. It works
 * on the text alone and never looks at the disk, so links are not resolved here. One refused name
 * fails the whole path.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "sandbox.h"

namespace zda {

namespace {

bool isDriveLetter(std::string_view name) {
  // Also true for "C:notes", where a name follows the colon directly. The cast is needed because
  // isalpha is undefined for negative char values.
  return name.size() >= 2 && name[1] == ':' &&
         std::isalpha(static_cast<unsigned char>(name[0])) != 0;
}

#ifdef _WIN32
// CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension, open devices on Windows.
bool isReservedDeviceName(std::string_view name) {
  // Cuts at the first dot and drops trailing spaces, so "nul .txt" is compared as "NUL".
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && (base.back() == ' ')) {
    base.pop_back();
  }
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), base) != kPlain.end()) {
    return true;
  }
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '1' && base[3] <= '9';
}
#endif

}  // namespace

zandel::Result<SandboxPath> splitSandboxPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return zandel::Error("path contains a NUL byte");
  }
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  // Tested after the replacement, so that "\\host" is caught as well.
  if (text.starts_with("//")) {
    return zandel::Error("network paths are not allowed");
  }
  SandboxPath names;
  size_t start = 0;
  // "/docs/./a\b" gives docs, a, b. With `<=`, a trailing "/" yields one more empty name, which is
  // dropped.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string_view name(text.data() + start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") {
      continue;
    }
    if (name == "..") {
      return zandel::Error("path leaves the shared folder");
    }
    if (names.empty() && isDriveLetter(name)) {
      return zandel::Error("drive letters are not allowed");
    }
#ifdef _WIN32
    if (name.find(':') != std::string_view::npos) {
      return zandel::Error("names with \":\" are not allowed");
    }
    if (isReservedDeviceName(name)) {
      return zandel::Error("device names are not allowed");
    }
#endif
    names.emplace_back(name);
  }
  return names;
}

std::string joinSandboxPath(const SandboxPath& path) {
  std::string out;
  for (const auto& name : path) {
    if (!out.empty()) {
      out += '/';
    }
    out += name;
  }
  return out;
}

}  // namespace zda
