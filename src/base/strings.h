// Small text helpers shared across subsystems.
#pragma once

#include <string>
#include <string_view>

namespace zandel {

// Byte-wise equality ignoring the case of ASCII letters only (locale-independent).
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
// Text with & < > " ' written as HTML character references.
std::string htmlEscape(std::string_view text);

}  // namespace zandel
