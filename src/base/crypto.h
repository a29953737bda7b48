// Digests and random bytes from OpenSSL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zandel {

// SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);
// `count` bytes from the operating system's secure random source.
Result<std::string> secureRandomBytes(size_t count);
// Lowercase hexadecimal form of bytes.
std::string hexEncode(std::string_view bytes);
// 32 bytes of the secure random source as 64 lowercase hexadecimal digits: session tokens and
// passwords nobody is meant to know.
Result<std::string> generateSecureToken();

}  // namespace zandel
