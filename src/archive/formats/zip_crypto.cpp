/*
 * Implements both ZIP ciphers as in-place transforms on caller buffers. ZipCryptoKeys mixes the
 * password into three keys and then advances them with every plain byte, so data must pass through
 * one object in stored order. For WinZip AES, deriveWinZipAesKeys turns password and salt into
 * keys, WinZipAesCipher::create builds an AES context and an HMAC context from them, and decrypt
 * or encrypt then moves the counter, the buffered keystream and the running MAC forward together.
 * finishMac closes that sequence.
 */
#include "archive/formats/zip_crypto.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace zandel {
namespace {

// One CRC-32 step as ZipCrypto defines its key schedule.
uint32_t crcStep(uint32_t crc, uint8_t byte) {
  // zlib's own table is used directly because crc32() also inverts the value before and after,
  // which this key schedule does not do.
  static const z_crc_t* table = get_crc_table();
  return table[(crc ^ byte) & 0xff] ^ (crc >> 8);
}

Error cryptoError(std::string_view what) { return Error("WinZip AES: " + std::string(what)); }

}  // namespace

ZipCryptoKeys::ZipCryptoKeys(std::string_view password) {
  // An empty password leaves the three start values as they are.
  for (char c : password) {
    update(static_cast<uint8_t>(c));
  }
}

void ZipCryptoKeys::update(uint8_t plain) {
  key0_ = crcStep(key0_, plain);
  // The arithmetic wraps modulo 2^32, which the scheme relies on. It needs the key0_ updated on
  // the line before, and key2_ needs the new key1_, so the three lines cannot be reordered.
  key1_ = (key1_ + (key0_ & 0xff)) * 134775813 + 1;
  key2_ = crcStep(key2_, static_cast<uint8_t>(key1_ >> 24));
}

uint8_t ZipCryptoKeys::streamByte() const {
  // Sixteen bits at most, so the product below stays under 2^32. With the start value 0x34567890,
  // temp is 0x7892, the product 30866 * 30867 is 952740822, and bits 8 to 15 give 0xab.
  uint32_t temp = (key2_ | 2) & 0xffff;
  return static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
}

void ZipCryptoKeys::decrypt(char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t plain = static_cast<uint8_t>(data[i]) ^ streamByte();
    // The keys advance on the plain byte, so decryption has to recover it first; one wrong byte
    // also spoils the keystream after it.
    update(plain);
    data[i] = static_cast<char>(plain);
  }
}

void ZipCryptoKeys::encrypt(char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t plain = static_cast<uint8_t>(data[i]);
    // Taken before update(), because the stream byte for a position depends only on the plain
    // bytes before it.
    uint8_t stream = streamByte();
    update(plain);
    data[i] = static_cast<char>(plain ^ stream);
  }
}

Result<WinZipAesKeys> deriveWinZipAesKeys(std::string_view password, std::string_view salt,
                                          int strength) {
  // The strength is tested first, so the size helpers only see 1 to 3. A salt of another length is
  // refused under the same message.
  if (strength < 1 || strength > 3 || salt.size() != winZipAesSaltSize(strength)) {
    return cryptoError("bad key strength");
  }
  size_t key_size = winZipAesKeySize(strength);
  // One derivation yields AES key, MAC key and verifier back to back. For strength 3 that is 32 +
  // 32 + 2 = 66 bytes: 0 to 31, 32 to 63, then 64 and 65.
  std::string derived(key_size * 2 + kWinZipAesVerifierSize, '\0');
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()),
                             static_cast<int>(salt.size()), 1000, static_cast<int>(derived.size()),
                             reinterpret_cast<unsigned char*>(derived.data())) != 1) {
    return cryptoError("key derivation failed");
  }
  WinZipAesKeys keys;
  keys.aes_key = derived.substr(0, key_size);
  keys.mac_key = derived.substr(key_size, key_size);
  keys.verifier[0] = static_cast<uint8_t>(derived[key_size * 2]);
  keys.verifier[1] = static_cast<uint8_t>(derived[key_size * 2 + 1]);
  return keys;
}

Result<std::unique_ptr<WinZipAesCipher>> WinZipAesCipher::create(const WinZipAesKeys& keys) {
  std::unique_ptr<WinZipAesCipher> cipher(new WinZipAesCipher());
  const EVP_CIPHER* kind = nullptr;
  // ECB serves as the bare block function: refill() encrypts counter blocks with it. OpenSSL's own
  // CTR mode counts big-endian and would give a different keystream.
  switch (keys.aes_key.size()) {
    case 16:
      kind = EVP_aes_128_ecb();
      break;
    case 24:
      kind = EVP_aes_192_ecb();
      break;
    case 32:
      kind = EVP_aes_256_ecb();
      break;
    default:
      return cryptoError("bad key size");
  }
  cipher->cipher_.reset(EVP_CIPHER_CTX_new());
  if (!cipher->cipher_ ||
      EVP_EncryptInit_ex(cipher->cipher_.get(), kind, nullptr,
                         reinterpret_cast<const unsigned char*>(keys.aes_key.data()),
                         nullptr) != 1) {
    return cryptoError("cipher setup failed");
  }
  // Only whole 16-byte blocks are fed in, so output and input sizes match without padding.
  EVP_CIPHER_CTX_set_padding(cipher->cipher_.get(), 0);

  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) {
    return cryptoError("HMAC unavailable");
  }
  cipher->mac_.reset(EVP_MAC_CTX_new(mac));
  // The context keeps its own reference to the algorithm, so this one can be dropped even when
  // creating the context failed.
  EVP_MAC_free(mac);
  // A writable array because the OSSL_PARAM constructor takes a non-const pointer; the size 0
  // makes it use strlen. It must live until EVP_MAC_init has read it.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!cipher->mac_ ||
      EVP_MAC_init(cipher->mac_.get(), reinterpret_cast<const unsigned char*>(keys.mac_key.data()),
                   keys.mac_key.size(), params) != 1) {
    return cryptoError("HMAC setup failed");
  }
  return cipher;
}

WinZipAesCipher::~WinZipAesCipher() = default;

Status WinZipAesCipher::refill() {
  // Counter blocks: the little-endian counter in the first 8 bytes, the rest zero.
  std::array<unsigned char, sizeof keystream_> counters{};
  // 4096 bytes hold 256 blocks, so the first call uses counters 1 to 256 and the next starts at
  // 257. Counter 256 is stored as 00 01 followed by zeros.
  for (size_t block = 0; block < counters.size() / 16; ++block) {
    uint64_t value = ++counter_;
    for (int i = 0; i < 8; ++i) {
      counters[block * 16 + i] = static_cast<unsigned char>(value >> (8 * i));
    }
  }
  int out_size = 0;
  if (EVP_EncryptUpdate(cipher_.get(), keystream_.data(), &out_size, counters.data(),
                        static_cast<int>(counters.size())) != 1 ||
      static_cast<size_t>(out_size) != counters.size()) {
    return cryptoError("encryption failed");
  }
  keystream_size_ = counters.size();
  keystream_used_ = 0;
  return okStatus();
}

Status WinZipAesCipher::xorKeystream(char* data, size_t n) {
  while (n > 0) {
    // Both values start at 0, so the first byte triggers a refill. The position survives between
    // calls, so splitting the data into pieces of any size gives the same result.
    if (keystream_used_ == keystream_size_) {
      RETURN_IF_ERROR(refill());
    }
    size_t take = std::min(n, keystream_size_ - keystream_used_);
    const unsigned char* stream = keystream_.data() + keystream_used_;
    for (size_t i = 0; i < take; ++i) {
      data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ stream[i]);
    }
    keystream_used_ += take;
    data += take;
    n -= take;
  }
  return okStatus();
}

Status WinZipAesCipher::decrypt(char* data, size_t n) {
  // Must come first: the next step overwrites the ciphertext in place.
  if (EVP_MAC_update(mac_.get(), reinterpret_cast<const unsigned char*>(data), n) != 1) {
    return cryptoError("HMAC failed");
  }
  return xorKeystream(data, n);
}

Status WinZipAesCipher::encrypt(char* data, size_t n) {
  // The reverse order of decrypt(), so that the MAC again sees ciphertext.
  RETURN_IF_ERROR(xorKeystream(data, n));
  if (EVP_MAC_update(mac_.get(), reinterpret_cast<const unsigned char*>(data), n) != 1) {
    return cryptoError("HMAC failed");
  }
  return okStatus();
}

Result<std::string> WinZipAesCipher::finishMac() {
  unsigned char full[EVP_MAX_MD_SIZE];
  size_t size = 0;
  // SHA-1 gives 20 bytes, of which the format keeps the first 10; the size test guards the copy
  // below.
  if (EVP_MAC_final(mac_.get(), full, &size, sizeof full) != 1 || size < kWinZipAesMacSize) {
    return cryptoError("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(full), kWinZipAesMacSize);
}

Status randomBytes(char* data, size_t n) {
  // RAND_bytes reports success only as 1; on any other result the buffer must not be used.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(data), static_cast<int>(n)) != 1) {
    return Error("random source failed");
  }
  return okStatus();
}

}  // namespace zandel
