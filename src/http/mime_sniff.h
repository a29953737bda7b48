// Content-type detection from the first bytes of a body (WHATWG MIME sniffing, as standard
// servers apply it when a handler sets no type).
#pragma once

#include <string>
#include <string_view>

namespace zandel {

// Considers at most the first 512 bytes; always returns a valid type.
std::string detectContentType(std::string_view data);

}  // namespace zandel
