/*
 * Splits a path at its slashes onto a stack that ".." pops, then joins what is left; the stack
 * holds views into the argument, so element text is copied only while joining.
 */
#include "platform/path_clean.h"

#include <vector>

namespace zandel {

std::string lexicallyClean(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  // Leading ".." elements of a relative path that nothing before them can cancel.
  size_t climbs = 0;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") {
      continue;
    }
    if (element == "..") {
      // "a/../../b" keeps "a", pops it, counts one climb and ends as "../b"; in "/../b" the ".."
      // is dropped, giving "/b".
      if (!kept.empty()) {
        kept.pop_back();
      } else if (!absolute) {
        ++climbs;
      }
      continue;
    }
    kept.push_back(element);
  }

  std::string cleaned;
  if (absolute) {
    cleaned = "/";
  }
  for (size_t i = 0; i < climbs; ++i) {
    if (!cleaned.empty()) {
      cleaned += '/';
    }
    cleaned += "..";
  }
  for (std::string_view element : kept) {
    // An absolute result already starts with "/", so testing the last character keeps "/a" from
    // becoming "//a".
    if (!cleaned.empty() && cleaned.back() != '/') {
      cleaned += '/';
    }
    cleaned += element;
  }
  return cleaned.empty() ? "." : cleaned;
}

}  // namespace zandel
