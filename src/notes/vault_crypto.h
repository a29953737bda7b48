// The vault's cryptography: PBKDF2-HMAC-SHA-256 key derivation and AES-256-GCM for note texts.
//
// Stored form of an encrypted text: standard base64 (with padding) of
//   nonce (12 random bytes) | ciphertext (as long as the UTF-8 plaintext) | GCM tag (16 bytes)
// with no associated data. Every encryption draws a fresh nonce.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zandel {

inline constexpr size_t kVaultKeyBytes = 32;
inline constexpr size_t kVaultSaltBytes = 16;
inline constexpr size_t kVaultNonceBytes = 12;
inline constexpr size_t kVaultTagBytes = 16;
inline constexpr int kVaultIterations = 200000;
// Stored iteration counts below this are treated as kVaultIterations.
inline constexpr int kVaultMinIterations = 10000;

// The 32 key bytes; wiped when the object is destroyed, so copies left behind by a store, a
// handler or a container do not outlive their use in memory.
class VaultKey {
 public:
  VaultKey() = default;
  VaultKey(const VaultKey& other) = default;
  VaultKey& operator=(const VaultKey& other) = default;
  ~VaultKey();

  [[nodiscard]] const std::array<unsigned char, kVaultKeyBytes>& bytes() const { return bytes_; }
  std::array<unsigned char, kVaultKeyBytes>& bytes() { return bytes_; }
  [[nodiscard]] std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::array<unsigned char, kVaultKeyBytes> bytes_{};
};

// The decryption errors callers compare against (their texts are what the answers carry).
extern const Error errVaultCorrupt;     // not base64, or shorter than the nonce
extern const Error errVaultDecryption;  // authentication failed

// PBKDF2-HMAC-SHA-256 of `password` (its bytes as given) over `salt`. CPU-heavy: callers run it
// on the password pool (runOnPasswordPool), never on an I/O thread.
Result<VaultKey> deriveVaultKey(std::string_view password, std::string_view salt, int iterations);
// The iteration count to derive with for a stored one.
int effectiveVaultIterations(int64_t stored);
// SHA-256 of the key: the verifier the database keeps.
std::string vaultVerifier(const VaultKey& key);
// Compares a stored verifier with the key's over all 32 bytes without an early exit; false for
// a verifier of any other length.
bool vaultVerifierMatches(std::string_view stored, const VaultKey& key);

Result<std::string> vaultEncrypt(const VaultKey& key, std::string_view plaintext);
Result<std::string> vaultDecrypt(const VaultKey& key, std::string_view stored);

// Standard base64 with padding. Decoding skips line breaks (CR, LF) and refuses any other
// character outside the alphabet, missing or misplaced padding.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

}  // namespace zandel
