// The key derivations of encrypted RAR archives: RAR 3/4's iterated SHA-1 (with the quirk of
// the original code) and RAR 5's PBKDF2 with HMAC-SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zandel {

struct Rar4Key {
  std::string key;  // 16 bytes
  std::string iv;   // 16 bytes
};

// The RAR 3 key derivation: SHA-1 over (password UTF-16LE, salt, 24-bit round number) for
// 0x40000 rounds; one IV byte is taken from an intermediate digest every 0x4000 rounds and the
// key from the final digest with each 32-bit word in little-endian order.
Result<Rar4Key> deriveRar4Key(std::string_view password_utf16, std::string_view salt);

// PBKDF2 with HMAC-SHA-256, 32 bytes of output: RAR 5's key, hash key and password check.
Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt,
                                 uint32_t iterations);

// SHA-256 of `data`, 32 bytes.
std::string sha256Of(std::string_view data);

}  // namespace zandel
