/*
 * Turns raw bytes from OpenSSL's digest and random functions into strings, in hexadecimal where
 * text is wanted.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zandel {

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high half comes first, so byte 0x1f gives "1f"; c is unsigned so that bytes from 0x80 up
    // cannot yield a negative index.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Result<std::string> secureRandomBytes(size_t count) {
  std::string bytes(count, '\0');
  // Only 1 means success; any other result becomes an Error, so the zero-filled buffer is not
  // returned as random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return Error("secure random source failed");
  }
  return bytes;
}

Result<std::string> generateSecureToken() {
  ASSIGN_OR_RETURN(std::string bytes, secureRandomBytes(32));
  return hexEncode(bytes);
}

}  // namespace zandel
