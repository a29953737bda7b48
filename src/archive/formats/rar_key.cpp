#include "archive/formats/rar_key.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace zandel {
namespace {

constexpr uint32_t kRar4KdfRounds = 0x40000;

// SHA-1 as the RAR 3 key derivation computes it. The original code expands the message schedule
// in place: a 64-byte block hashed straight from the caller's data (not through the internal
// buffer) is left holding the last sixteen schedule words, and the next round hashes that
// changed data. Only updates long enough to span a whole block of the data are affected, so for
// short passwords this is plain SHA-1.
class Rar3Sha1 {
 public:
  void update(unsigned char* data, size_t length) {
    size_t used = static_cast<size_t>(count_ & 63);
    count_ += length;
    size_t i = 0;
    if (used + length > 63) {
      i = 64 - used;
      std::memcpy(buffer_ + used, data, i);
      transform(buffer_);
      for (; i + 63 < length; i += 64) {
        transform(data + i);
      }
      used = 0;
    }
    if (length > i) {
      std::memcpy(buffer_ + used, data + i, length - i);
    }
  }

  // The digest of what was hashed so far; the object stays usable.
  [[nodiscard]] std::array<unsigned char, 20> digest() const {
    Rar3Sha1 copy = *this;
    uint64_t bits = count_ * 8;
    unsigned char pad[72] = {0x80};
    size_t used = static_cast<size_t>(count_ & 63);
    size_t pad_length = used < 56 ? 56 - used : 120 - used;
    copy.update(pad, pad_length);
    unsigned char length[8];
    for (int k = 0; k < 8; ++k) {
      length[k] = static_cast<unsigned char>(bits >> (56 - 8 * k));
    }
    copy.update(length, sizeof length);
    std::array<unsigned char, 20> out{};
    for (int k = 0; k < 20; ++k) {
      out[static_cast<size_t>(k)] =
          static_cast<unsigned char>(copy.state_[k / 4] >> (24 - 8 * (k % 4)));
    }
    return out;
  }

 private:
  static uint32_t rol(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

  // Hashes one block and leaves the schedule words W[64..79] in it, little-endian.
  void transform(unsigned char* block) {
    uint32_t w[16];
    for (size_t k = 0; k < 16; ++k) {
      w[k] = uint32_t{block[4 * k]} << 24 | uint32_t{block[4 * k + 1]} << 16 |
             uint32_t{block[4 * k + 2]} << 8 | uint32_t{block[4 * k + 3]};
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int t = 0; t < 80; ++t) {
      if (t >= 16) {
        w[t & 15] = rol(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
      }
      uint32_t f;
      uint32_t k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t temp = rol(a, 5) + f + e + k + w[t & 15];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = temp;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    for (int k = 0; k < 16; ++k) {
      for (int byte = 0; byte < 4; ++byte) {
        block[4 * k + byte] = static_cast<unsigned char>(w[k] >> (8 * byte));
      }
    }
  }

  uint32_t state_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  uint64_t count_ = 0;
  unsigned char buffer_[64] = {};
};

}  // namespace

Result<Rar4Key> deriveRar4Key(std::string_view password_utf16, std::string_view salt) {
  std::string raw(password_utf16);
  raw += salt;
  auto* data = reinterpret_cast<unsigned char*>(raw.data());
  Rar3Sha1 sha;
  Rar4Key result;
  result.iv.resize(16);
  for (uint32_t round = 0; round < kRar4KdfRounds; ++round) {
    unsigned char number[3] = {static_cast<unsigned char>(round),
                               static_cast<unsigned char>(round >> 8),
                               static_cast<unsigned char>(round >> 16)};
    sha.update(data, raw.size());
    sha.update(number, sizeof number);
    if (round % (kRar4KdfRounds / 16) == 0) {
      result.iv[round / (kRar4KdfRounds / 16)] = static_cast<char>(sha.digest()[19]);
    }
  }
  std::array<unsigned char, 20> digest = sha.digest();
  result.key.resize(16);
  for (size_t word = 0; word < 4; ++word) {
    for (size_t byte = 0; byte < 4; ++byte) {
      result.key[word * 4 + byte] = static_cast<char>(digest[word * 4 + 3 - byte]);
    }
  }
  return result;
}

Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt,
                                 uint32_t iterations) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return Error("RAR: PBKDF2 failed");
  }
  return out;
}

std::string sha256Of(std::string_view data) {
  std::string out(32, '\0');
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
             EVP_sha256(), nullptr);
  return out;
}

}  // namespace zandel
