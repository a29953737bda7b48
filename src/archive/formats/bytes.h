// What the archive readers share for the bytes of their headers: text in UTF-16 (names in RAR
// and 7z, the password RAR 4 hashes).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zandel {

// Appends the UTF-8 form of the code point `code`.
void appendUtf8(std::string& out, uint32_t code);
// UTF-16 units to UTF-8; a surrogate without its pair becomes U+FFFD.
std::string utf16ToUtf8(std::span<const uint16_t> units);
// UTF-16LE bytes to UTF-8, as utf16ToUtf8; an odd last byte is ignored.
std::string utf16LeToUtf8(std::string_view bytes);
// UTF-8 to UTF-16LE bytes. Malformed input is taken byte by byte, never refused.
std::string utf8ToUtf16Le(std::string_view text);

}  // namespace zandel
