// Lexical cleaning of slash-separated paths, for the platform code that may not depend on the
// storage layer. The file system is never consulted and links are not resolved.
#pragma once

#include <string>
#include <string_view>

namespace zandel {

// Repeated "/" collapse, "." elements go, ".." removes the element before it; an absolute path
// never climbs above "/", a relative one keeps its leading ".." elements. "" becomes ".".
std::string lexicallyClean(std::string_view path);

}  // namespace zandel
