/*
 * Turns a password into an AES-256 key and uses that key to seal and open note texts. The derived
 * key is hashed into a verifier, so a password can be checked without touching a note. Sealing
 * builds nonce, ciphertext and tag in one buffer and encodes it as base64; opening decodes, checks
 * the lengths and releases the text only once the tag has matched. The functions keep no state
 * between calls, and sealing and opening each create their own cipher context.
 */
#include "notes/vault_crypto.h"

// The derivation uses SHA-256 on a context of its own (below); OpenSSL 3 marks that interface
// deprecated in favour of EVP, whose contexts cannot be copied without an allocation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/crypto.h"

namespace zandel {

const Error errVaultCorrupt = Error::sentinel("Повреждённые данные зашифрованной заметки");
const Error errVaultDecryption = Error::sentinel("Не удалось расшифровать заметку");

namespace {

// Frees the context on each return path of vaultEncrypt and vaultDecrypt; OpenSSL clears the key
// material in it as part of the free.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: 'a' gives 26, '0' gives 52, and a character outside the alphabet gives
// -1. That includes '=', which base64Decode has to handle before calling this.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

}  // namespace

VaultKey::~VaultKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three bytes: 28 bytes give 30 / 3 * 4 = 40 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to unsigned char comes first because a negative char would be sign-extended and
    // spill into the bits of its neighbours. "Man" packs to 0x4D616E, whose 6-bit pieces 19, 22, 5
    // and 46 give "TWFu".
    const uint32_t n = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                       uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes may be left over. One byte fills two symbols and takes "==", two bytes fill
  // three and take "=": "M" becomes "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) {
      n |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      symbols += c;
    }
  }
  // Tested after line breaks are dropped, so wrapped text still counts in whole groups. Empty
  // input passes and decodes to an empty string; vaultDecrypt then refuses it by length.
  if (symbols.size() % 4 != 0) {
    return Error("illegal base64 data");
  }
  std::string out;
  out.reserve(symbols.size() / 4 * 3);
  for (size_t i = 0; i < symbols.size(); i += 4) {
    const bool last = i + 4 == symbols.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const auto c = static_cast<unsigned char>(symbols[i + j]);
      // Padding is accepted solely in the last two places of the last group. Elsewhere '=' falls
      // through to base64Value and is refused there, or by the data-after-padding test.
      if (c == '=' && last && j >= 2) {
        values[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) {
        return Error("illegal base64 data");  // data after padding
      }
      values[j] = base64Value(c);
      if (values[j] < 0) {
        return Error("illegal base64 data");
      }
    }
    if (padding == 1 && symbols[i + 2] == '=') {
      return Error("illegal base64 data");
    }
    // Four 6-bit values make 24 bits, of which each padding sign takes away one byte: "TQ==" gives
    // 0x4D0000 with padding 2, so just 0x4D is written.
    const uint32_t n = (static_cast<uint32_t>(values[0]) << 18) |
                       (static_cast<uint32_t>(values[1]) << 12) |
                       (static_cast<uint32_t>(values[2]) << 6) | static_cast<uint32_t>(values[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (padding < 2) {
      out += static_cast<char>((n >> 8) & 0xFF);
    }
    if (padding < 1) {
      out += static_cast<char>(n & 0xFF);
    }
  }
  return out;
}

// 9,999 and 3,000,000,000 both become 200,000, while 10,000 is kept; the upper bound keeps the
// cast to int from overflowing. Changing the floor would change the key derived for rows stored
// with a count it affects.
int effectiveVaultIterations(int64_t stored) {
  return stored < kVaultMinIterations || stored > INT32_MAX ? kVaultIterations
                                                            : static_cast<int>(stored);
}

// PBKDF2-HMAC-SHA-256 for one 32-byte block (RFC 8018 with dkLen = hLen). HMAC's inner and
// outer states after the padded key are computed once and copied by value for each iteration
// (two compressions), so the 200,000 iterations allocate nothing: OpenSSL's PKCS5_PBKDF2_HMAC
// duplicates a context through the allocator twice per iteration, and with many threads in the
// process those allocations contend on shared heap arenas.
Result<VaultKey> deriveVaultKey(std::string_view password, std::string_view salt, int iterations) {
  // The first iteration runs outside the loop, so a count of 0 would otherwise quietly yield a
  // one-iteration key.
  if (iterations < 1) {
    return Error("pbkdf2: iteration count must be positive");
  }
  std::array<unsigned char, SHA256_CBLOCK> block{};
  // HMAC wants a key of exactly one 64-byte block. Up to 64 bytes are used as they are, with zeros
  // behind them; 65 or more are first hashed to 32 bytes, again followed by zeros.
  if (password.size() > block.size()) {
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), block.data());
  } else {
    std::copy(password.begin(), password.end(), block.begin());
  }
  std::array<unsigned char, SHA256_CBLOCK> pad{};
  SHA256_CTX inner{};
  SHA256_CTX outer{};
  for (size_t i = 0; i < block.size(); ++i) {
    pad[i] = block[i] ^ 0x36;
  }
  // The inner state must absorb the pad here, because the next loop reuses the same buffer for the
  // outer one.
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad.data(), pad.size());
  for (size_t i = 0; i < block.size(); ++i) {
    pad[i] = block[i] ^ 0x5C;
  }
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad.data(), pad.size());

  VaultKey key;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> u{};
  // PBKDF2 appends the block number, counted from 1 as four big-endian bytes, to the salt. It
  // enters the first iteration only; later ones hash the previous result.
  static constexpr unsigned char kFirstBlock[4] = {0, 0, 0, 1};
  SHA256_CTX context = inner;
  SHA256_Update(&context, salt.data(), salt.size());
  SHA256_Update(&context, kFirstBlock, sizeof kFirstBlock);
  SHA256_Final(u.data(), &context);
  context = outer;
  SHA256_Update(&context, u.data(), u.size());
  SHA256_Final(u.data(), &context);
  std::array<unsigned char, kVaultKeyBytes>& out = key.bytes();
  std::copy(u.begin(), u.end(), out.begin());
  // Starts at 1 because the first iteration is already in `out`: 200,000 iterations mean 199,999
  // passes, and a count of 1 means none.
  for (int round = 1; round < iterations; ++round) {
    context = inner;
    SHA256_Update(&context, u.data(), u.size());
    SHA256_Final(u.data(), &context);
    context = outer;
    SHA256_Update(&context, u.data(), u.size());
    SHA256_Final(u.data(), &context);
    for (size_t i = 0; i < out.size(); ++i) {
      // The key is the XOR of all the iteration results, but the chain itself runs through `u`;
      // feeding `out` back in would give a different key.
      out[i] ^= u[i];
    }
  }
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(u.data(), u.size());
  // The keyed states can stand in for the password when computing its HMACs, so they are wiped
  // just like the padded password.
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&context, sizeof context);
  return key;
}

std::string vaultVerifier(const VaultKey& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(key.bytes().data(), key.bytes().size(), digest);
  // Raw digest bytes, not hex. The explicit length keeps zero bytes from cutting the string short.
  return {reinterpret_cast<const char*>(digest), sizeof digest};
}

bool vaultVerifierMatches(std::string_view stored, const VaultKey& key) {
  const std::string computed = vaultVerifier(key);
  // The length test has to come first, since CRYPTO_memcmp reads computed.size() bytes from both
  // sides.
  return stored.size() == computed.size() &&
         CRYPTO_memcmp(stored.data(), computed.data(), computed.size()) == 0;
}

Result<std::string> vaultEncrypt(const VaultKey& key, std::string_view plaintext) {
  // The buffer begins as the nonce alone and later grows to hold the whole sealed text.
  ASSIGN_OR_RETURN(std::string sealed, secureRandomBytes(kVaultNonceBytes));
  CipherContext context(EVP_CIPHER_CTX_new());
  // The cipher is chosen first, then the nonce length, and key and nonce last, because the length
  // must be known before the nonce is read.
  if (context == nullptr ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kVaultNonceBytes),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.bytes().data(),
                         reinterpret_cast<const unsigned char*>(sealed.data())) != 1) {
    return Error("cipher: AES-256-GCM set-up failed");
  }
  // A 5-byte text makes 12 + 5 + 16 = 33 bytes, or 44 characters once encoded. Growing may move
  // the buffer, so `out` is taken afterwards; the context already has its own copy of the nonce.
  sealed.resize(kVaultNonceBytes + plaintext.size() + kVaultTagBytes);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kVaultNonceBytes;
  int written = 0;
  // An empty text skips the update and ends up as nonce and tag alone, 28 bytes, still
  // authenticated.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(context.get(), out, &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return Error("cipher: encryption failed");
  }
  int final_bytes = 0;
  // In GCM the final call adds no ciphertext but completes the tag, so the tag can be fetched only
  // after it.
  if (EVP_EncryptFinal_ex(context.get(), out + written, &final_bytes) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kVaultTagBytes),
                          out + plaintext.size()) != 1) {
    return Error("cipher: encryption failed");
  }
  return base64Encode(sealed);
}

Result<std::string> vaultDecrypt(const VaultKey& key, std::string_view stored) {
  auto raw = base64Decode(stored);
  if (!raw.ok() || raw->size() < kVaultNonceBytes) {
    return errVaultCorrupt;
  }
  // 12 to 27 bytes hold a nonce but no room for a full tag. This check also keeps the unsigned
  // subtraction below from wrapping; exactly 28 bytes is an empty text.
  if (raw->size() < kVaultNonceBytes + kVaultTagBytes) {
    return errVaultDecryption;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  const size_t text_bytes = raw->size() - kVaultNonceBytes - kVaultTagBytes;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (context == nullptr ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kVaultNonceBytes),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.bytes().data(), bytes) != 1) {
    return Error("cipher: AES-256-GCM set-up failed");
  }
  std::string plain(text_bytes, '\0');
  int written = 0;
  // What this writes is not yet authenticated, so it must not leave the function before the final
  // call has accepted the tag.
  if (text_bytes > 0 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        bytes + kVaultNonceBytes, static_cast<int>(text_bytes)) != 1) {
    return errVaultDecryption;
  }
  // The tag is only an input here; OpenSSL's interface takes a mutable pointer.
  std::array<unsigned char, kVaultTagBytes> tag{};
  std::copy_n(bytes + kVaultNonceBytes + text_bytes, kVaultTagBytes, tag.begin());
  int final_bytes = 0;
  // The tag must be set before the final call, which compares it. A wrong key and a changed nonce,
  // ciphertext or tag all fail here with the same error, and the text already decrypted is wiped.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kVaultTagBytes),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &final_bytes) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return errVaultDecryption;
  }
  return plain;
}

}  // namespace zandel
