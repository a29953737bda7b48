// Small text helpers shared across subsystems.
#pragma once

#include <string>
#include <string_view>

namespace zandel {

// Byte-wise equality ignoring the case of ASCII letters only (locale-independent).
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
// A character allowed in an HTTP token (visible ASCII except the separators).
bool isHttpTokenChar(unsigned char c);
// `text` without leading and trailing blanks (spaces and tabs).
std::string_view trimBlanks(std::string_view text);
// `text` without leading and trailing Unicode white space (the White_Space property).
std::string_view trimUnicodeSpace(std::string_view text);
// `text` with ASCII letters lower-cased.
std::string asciiLower(std::string_view text);
// Text with & < > " ' written as HTML character references.
std::string htmlEscape(std::string_view text);
// `text` with every byte other than ASCII letters, digits and the characters of `also_plain`
// written as %XX (upper-case hex).
std::string percentEncode(std::string_view text, std::string_view also_plain);

}  // namespace zandel
