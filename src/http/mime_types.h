// Content types by file extension, from a built-in table (the process never reads the system's
// mime.types, so answers do not depend on the machine).
#pragma once

#include <string>
#include <string_view>

namespace zandel {

// The type for an extension given with its dot (".png"), matched without regard to ASCII case;
// textual types carry "; charset=utf-8". Returns "" for an unknown extension.
std::string mimeTypeByExtension(std::string_view extension_with_dot);

// The extension of the last element of a slash-separated name, dot included: "a/b.tar.gz" gives
// ".gz"; "" when the last element has no dot.
std::string_view fileExtension(std::string_view name);

}  // namespace zandel
