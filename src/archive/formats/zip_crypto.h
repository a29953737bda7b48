// The two ZIP encryption schemes, shared by the ZIP reader and writer.
//
// ZipCrypto (the traditional PKWARE stream cipher): three 32-bit keys updated per plain byte;
// every entry starts with a 12-byte encrypted header whose last byte is a password check.
// WinZip AES (AE-1/AE-2): PBKDF2-HMAC-SHA1 (1000 iterations) over a per-entry salt gives the AES
// key, the HMAC key and a 2-byte password verifier; data is AES-CTR with a little-endian counter
// starting at 1, authenticated by the first 10 bytes of HMAC-SHA1 over the ciphertext.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zandel {

inline constexpr size_t kZipCryptoHeaderSize = 12;
inline constexpr size_t kWinZipAesVerifierSize = 2;
inline constexpr size_t kWinZipAesMacSize = 10;

class ZipCryptoKeys {
 public:
  explicit ZipCryptoKeys(std::string_view password);
  void decrypt(char* data, size_t n);
  void encrypt(char* data, size_t n);

 private:
  void update(uint8_t plain);
  [[nodiscard]] uint8_t streamByte() const;
  uint32_t key0_ = 0x12345678;
  uint32_t key1_ = 0x23456789;
  uint32_t key2_ = 0x34567890;
};

// Key strength 1, 2, 3 = AES-128, -192, -256. Salt length is strength * 4 + 4.
inline size_t winZipAesSaltSize(int strength) { return static_cast<size_t>(strength) * 4 + 4; }
inline size_t winZipAesKeySize(int strength) { return static_cast<size_t>(strength) * 8 + 8; }

struct WinZipAesKeys {
  std::string aes_key;
  std::string mac_key;
  std::array<uint8_t, kWinZipAesVerifierSize> verifier{};
};

// Derives the keys for `strength` (1..3) from the password and the entry's salt.
Result<WinZipAesKeys> deriveWinZipAesKeys(std::string_view password, std::string_view salt,
                                          int strength);

// AES-CTR in the WinZip flavour plus the running HMAC-SHA1 over the ciphertext. Decryption and
// encryption are the same keystream; the MAC is always over the ciphertext side.
class WinZipAesCipher {
 public:
  static Result<std::unique_ptr<WinZipAesCipher>> create(const WinZipAesKeys& keys);
  ~WinZipAesCipher();
  WinZipAesCipher(const WinZipAesCipher&) = delete;
  WinZipAesCipher& operator=(const WinZipAesCipher&) = delete;

  Status decrypt(char* data, size_t n);  // MAC over the input, then decrypt in place.
  Status encrypt(char* data, size_t n);  // Encrypt in place, then MAC over the output.
  // The 10-byte authentication code of everything seen so far (call once, at the end).
  Result<std::string> finishMac();

 private:
  WinZipAesCipher() = default;
  Status xorKeystream(char* data, size_t n);
  Status refill();
  struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  struct MacFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher_;
  std::unique_ptr<EVP_MAC_CTX, MacFree> mac_;
  uint64_t counter_ = 0;
  std::array<unsigned char, 4096> keystream_{};
  size_t keystream_used_ = 0;
  size_t keystream_size_ = 0;
};

// Cryptographically random bytes (salts, ZipCrypto headers).
Status randomBytes(char* data, size_t n);

}  // namespace zandel
