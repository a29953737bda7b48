/*
 * Converts text between UTF-8 and UTF-16, the latter as units or as little-endian bytes. No
 * function reports an error: malformed input still gives output. utf16LeToUtf8 joins bytes into
 * units and leaves surrogates to utf16ToUtf8, which encodes through appendUtf8.
 */
#include "archive/formats/bytes.h"

#include <vector>

namespace zandel {

// Picks the shortest form by value and spreads the bits six to a trailing byte: 0x20AC becomes E2
// 82 AC. The code is not checked, so callers must pass a valid one.
void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string utf16ToUtf8(std::span<const uint16_t> units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t unit = units[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      // Consumes the second unit as well. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      uint32_t low = units[++i];
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xD800 && unit < 0xE000) {
      // A surrogate without its partner becomes the replacement character, since it has no valid
      // UTF-8 form.
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

std::string utf8ToUtf16Le(std::string_view text) {
  std::string out;
  auto unit = [&out](uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
  };
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<uint8_t>(text[i]);
    uint32_t code = lead;
    size_t length = 1;
    // Each length is accepted only when its bytes are present, so nothing past the end is read.
    if (lead >= 0xF0 && i + 3 < text.size()) {
      code = ((lead & 0x07U) << 18) | ((static_cast<uint8_t>(text[i + 1]) & 0x3FU) << 12) |
             ((static_cast<uint8_t>(text[i + 2]) & 0x3FU) << 6) |
             (static_cast<uint8_t>(text[i + 3]) & 0x3FU);
      length = 4;
    } else if (lead >= 0xE0 && i + 2 < text.size()) {
      code = ((lead & 0x0FU) << 12) | ((static_cast<uint8_t>(text[i + 1]) & 0x3FU) << 6) |
             (static_cast<uint8_t>(text[i + 2]) & 0x3FU);
      length = 3;
    } else if (lead >= 0xC0 && i + 1 < text.size()) {
      code = ((lead & 0x1FU) << 6) | (static_cast<uint8_t>(text[i + 1]) & 0x3FU);
      length = 2;
    }
    i += length;
    if (code >= 0x10000) {
      // Splits 20 bits over two units: 0x1F600 leaves 0xF600, giving D83D and DE00, written as 3D
      // D8 00 DE.
      code -= 0x10000;
      unit(0xD800 + (code >> 10));
      unit(0xDC00 + (code & 0x3FF));
    } else {
      unit(code);
    }
  }
  return out;
}

std::string utf16LeToUtf8(std::string_view bytes) {
  // Halving drops an odd last byte.
  std::vector<uint16_t> units(bytes.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    // The casts to uint8_t stop a signed char above 7F from spreading ones into the other byte.
    units[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                     static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  }
  return utf16ToUtf8(units);
}

}  // namespace zandel
