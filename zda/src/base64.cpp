/*
 * Turns bytes into padded base64 text and back. Both directions rest on one alphabet string: the
 * encoder indexes it, and the decoder uses a table derived from it at compile time, so the two
 * cannot disagree. Each direction gathers a group into a 24-bit number and slices it again, as
 * three bytes or four 6-bit values. No state is kept between calls, and bad input to the decoder
 * yields an empty optional.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace zda {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Has an entry for each possible byte value, so lookups need no range check. "=" stays -1 like
// other foreign characters, which is how padding in the wrong place gets refused.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) {
    entry = -1;
  }
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through unsigned char stop bytes above 127 from being sign-extended over their
    // neighbours. "Man" gives 0x4D616E, split into 19, 22, 5, 46: "TWFu".
    const uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" gives 0x4D0000, so 19 and 16, then padding: "TQ==".
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) {
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  // Must return before the last-quad code below, which reads four characters unconditionally.
  if (text.empty()) {
    return std::string();
  }
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t quads = text.size() / 4;
  std::string out(quads * 3, '\0');
  char* write = out.data();
  // Every quad but the last has no padding: four lookups, one sign test (a character outside
  // the alphabet is -1), three bytes. Upload chunks are decoded here, so this loop sets the
  // agent's upload rate.
  for (size_t q = 0; q + 1 < quads; ++q, in += 4, write += 3) {
    const int a = kDecode[in[0]];
    const int b = kDecode[in[1]];
    const int c = kDecode[in[2]];
    const int d = kDecode[in[3]];
    if ((a | b | c | d) < 0) {
      return std::nullopt;
    }
    const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    write[0] = static_cast<char>(v >> 16);
    write[1] = static_cast<char>((v >> 8) & 0xff);
    write[2] = static_cast<char>(v & 0xff);
  }
  // The last quad may end in one or two "=".
  const int padding = in[3] == '=' ? (in[2] == '=' ? 2 : 1) : 0;
  const int a = kDecode[in[0]];
  const int b = kDecode[in[1]];
  const int c = padding == 2 ? 0 : kDecode[in[2]];
  const int d = padding >= 1 ? 0 : kDecode[in[3]];
  if ((a | b | c | d) < 0) {
    return std::nullopt;
  }
  const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                     (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
  write[0] = static_cast<char>(v >> 16);
  write[1] = static_cast<char>((v >> 8) & 0xff);
  write[2] = static_cast<char>(v & 0xff);
  // The buffer was sized for full quads: "TQ==" wrote three bytes and keeps one.
  out.resize(out.size() - static_cast<size_t>(padding));
  return out;
}

}  // namespace zda
