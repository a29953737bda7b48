// What the archive readers share for the bytes of their headers: a bounds-checked cursor over
// little-endian fields, and text in UTF-16 (names in RAR and 7z, the password RAR 4 hashes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zandel {

// Reads fields of header bytes held in memory, front to back. Every read is bounds-checked: one
// that would pass the end consumes nothing and gives nullopt. Each reader adds its own integer
// encodings and its own way of reporting a short header on top.
class ByteCursor {
 public:
  explicit ByteCursor(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] size_t position() const { return position_; }
  [[nodiscard]] size_t remaining() const { return bytes_.size() - position_; }
  [[nodiscard]] size_t total() const { return bytes_.size(); }
  // The next `n` bytes.
  std::optional<std::string_view> take(uint64_t n) {
    if (n > remaining()) {
      return std::nullopt;
    }
    std::string_view out = bytes_.substr(position_, static_cast<size_t>(n));
    position_ += static_cast<size_t>(n);
    return out;
  }
  // A little-endian unsigned integer of `width` bytes (1 to 8).
  std::optional<uint64_t> fixed(size_t width) {
    std::optional<std::string_view> field = take(width);
    if (!field) {
      return std::nullopt;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      value |= static_cast<uint64_t>(static_cast<uint8_t>((*field)[i])) << (8 * i);
    }
    return value;
  }

 private:
  std::string_view bytes_;
  size_t position_ = 0;
};

// Appends the UTF-8 form of the code point `code`.
void appendUtf8(std::string& out, uint32_t code);
// UTF-16 units to UTF-8; a surrogate without its pair becomes U+FFFD.
std::string utf16ToUtf8(std::span<const uint16_t> units);
// UTF-16LE bytes to UTF-8, as utf16ToUtf8; an odd last byte is ignored.
std::string utf16LeToUtf8(std::string_view bytes);
// UTF-8 to UTF-16LE bytes. Malformed input is taken byte by byte, never refused.
std::string utf8ToUtf16Le(std::string_view text);

}  // namespace zandel
