// Standard base64 (RFC 4648 alphabet, with padding), the encoding of upload chunks on the link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zda {

std::string base64Encode(std::string_view bytes);
// The decoded bytes, or nothing when `text` is not canonical padded base64 (a length that is
// not a multiple of four, a character outside the alphabet, padding in the middle).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace zda
