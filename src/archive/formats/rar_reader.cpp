// RAR listing.
//
// RAR 4.x: the marker "Rar!\x1a\x07\x00", then blocks. Each block starts with HEAD_CRC (16 bits:
// the low half of the CRC32 of the rest of the header), HEAD_TYPE (8), HEAD_FLAGS (16) and
// HEAD_SIZE (16, the whole header); flag 0x8000 adds a 32-bit ADD_SIZE of data after the header.
// File (0x74) and service (0x7A) headers always carry data: PACK_SIZE, UNP_SIZE, HOST_OS,
// FILE_CRC, FTIME (DOS), UNP_VER, METHOD, NAME_SIZE, ATTR, the high 32 bits of both sizes with
// flag 0x0100, the name (with flag 0x0200 a legacy name, NUL, and compressed UTF-16), an 8-byte
// salt (0x0400) and extended times (0x1000). The main header (0x73) flag 0x0080 encrypts every
// later header: an 8-byte salt, then the header in AES-128-CBC padded to 16 bytes, key and IV
// derived from the password and that salt by 0x40000 rounds of SHA-1. There is no password
// check value: a wrong password shows as a header CRC mismatch. The end block is 0x7B.
//
// RAR 5.0: the marker "Rar!\x1a\x07\x01\x00", then headers: CRC32 (32 bits, over the rest),
// header size (vint, counted from the type on), type, flags, extra-area size (flag 0x0001) and
// data-area size (0x0002), the type's fields, and the extra area as the header's last bytes.
// Types: 1 main, 2 file, 3 service, 4 archive encryption, 5 end. After an encryption header
// every header is a 16-byte IV and AES-256-CBC data padded to 16 bytes; the key is
// PBKDF2-HMAC-SHA256 of the password, and a password check value (PBKDF2 with 32 more
// iterations, folded to 8 bytes) tells a wrong password before anything is decrypted. A file
// whose data alone is encrypted carries the same kind of check value (with its own salt) in
// its encryption record, so a wrong password shows while its header is read.
//
// Limits: a header is at most kRarMaxHeaderSize bytes, an archive holds at most kRarMaxEntries
// entries and kRarMaxHeaders headers, RAR 5 key derivation at most 2^24 iterations, and one
// archive needs at most kRarMaxKeyDerivations key derivations (one per salt). Every
// header advances the position by at least 7 bytes and must lie, with its data, inside the
// input. Volumes and self-extracting archives are refused.
#include "archive/formats/rar_reader.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "archive/formats/bytes.h"
#include "archive/formats/errors.h"
#include "archive/formats/rar_key.h"
#include "base/time_format.h"

namespace zandel {
namespace {

constexpr std::string_view kRar4Marker("Rar!\x1a\x07\x00", 7);
constexpr std::string_view kRar5Marker("Rar!\x1a\x07\x01\x00", 8);
constexpr size_t kRar4BaseHeader = 7;
constexpr unsigned kRar5MaxKdfLog2 = 24;
constexpr size_t kMaxPasswordBytes = 512;

Error corrupt(const std::string& what) { return withCause("RAR: " + what, errArchiveCorrupt); }
Error tooLarge(const std::string& what) { return withCause("RAR: " + what, errArchiveTooLarge); }
Error unsupported(const std::string& what) {
  return withCause("RAR: " + what + " is not supported", errArchiveUnsupported);
}
Error wrongPassword() { return withCause("RAR: wrong password", errArchiveWrongPassword); }
Error dataNeedsPassword(const std::string& name) {
  return withCause("RAR: the data of " + name + " is encrypted, a password is required",
                   errRarDataEncrypted);
}

uint32_t crc32Of(std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The fields of a RAR header on the shared cursor: a failed read leaves the cursor unusable
// (ok() false) and gives 0, so a header is parsed whole and checked once.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : inner_(bytes) {}
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] size_t position() const { return inner_.position(); }
  [[nodiscard]] size_t remaining() const { return ok_ ? inner_.remaining() : 0; }

  uint64_t fixed(size_t width) {
    std::optional<uint64_t> value = ok_ ? inner_.fixed(width) : std::nullopt;
    ok_ = value.has_value();
    return value.value_or(0);
  }
  uint8_t u8() { return static_cast<uint8_t>(fixed(1)); }
  uint16_t u16() { return static_cast<uint16_t>(fixed(2)); }
  uint32_t u32() { return static_cast<uint32_t>(fixed(4)); }

  // RAR 5 variable-length integer: 7 bits a byte, low first, high bit means "more".
  uint64_t vint() {
    uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      auto byte = static_cast<uint8_t>(fixed(1));
      if (!ok_) {
        return 0;
      }
      if (shift == 63 && (byte & 0x7E) != 0) {
        break;
      }
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        return value;
      }
    }
    ok_ = false;
    return 0;
  }

  std::string_view bytes(uint64_t n) {
    std::optional<std::string_view> field = ok_ ? inner_.take(n) : std::nullopt;
    ok_ = field.has_value();
    return field.value_or(std::string_view());
  }
  void skip(uint64_t n) { (void)bytes(n); }

 private:
  ByteCursor inner_;
  bool ok_ = true;
};

// The RAR 3 compressed form of a UTF-16 name, which refers back to the legacy (8-bit) name for
// runs of characters that share a high byte with it.
std::string decodeRar4UnicodeName(std::string_view legacy, std::string_view encoded) {
  std::vector<uint16_t> name;
  const size_t max_units = std::max<size_t>(legacy.size(), encoded.size()) + 1;
  auto byte_at = [&encoded](size_t i) -> uint32_t { return static_cast<uint8_t>(encoded[i]); };
  size_t pos = 0;
  if (encoded.empty()) {
    return {};
  }
  const uint32_t high = byte_at(pos++);
  uint32_t flags = 0;
  unsigned flag_bits = 0;
  while (pos < encoded.size() && name.size() < max_units) {
    if (flag_bits == 0) {
      flags = byte_at(pos++);
      flag_bits = 8;
    }
    switch ((flags >> 6) & 3) {
      case 0:
        if (pos >= encoded.size()) {
          return utf16ToUtf8(name);
        }
        name.push_back(static_cast<uint16_t>(byte_at(pos++)));
        break;
      case 1:
        if (pos >= encoded.size()) {
          return utf16ToUtf8(name);
        }
        name.push_back(static_cast<uint16_t>(byte_at(pos++) + (high << 8)));
        break;
      case 2:
        if (pos + 1 >= encoded.size()) {
          return utf16ToUtf8(name);
        }
        name.push_back(static_cast<uint16_t>(byte_at(pos) + (byte_at(pos + 1) << 8)));
        pos += 2;
        break;
      default: {
        if (pos >= encoded.size()) {
          return utf16ToUtf8(name);
        }
        uint32_t length = byte_at(pos++);
        if ((length & 0x80) != 0) {
          if (pos >= encoded.size()) {
            return utf16ToUtf8(name);
          }
          const uint32_t correction = byte_at(pos++);
          for (length = (length & 0x7F) + 2; length > 0 && name.size() < legacy.size(); --length) {
            auto base = static_cast<uint8_t>(legacy[name.size()]);
            name.push_back(static_cast<uint16_t>(((base + correction) & 0xFF) + (high << 8)));
          }
        } else {
          for (length += 2; length > 0 && name.size() < legacy.size(); --length) {
            name.push_back(static_cast<uint8_t>(legacy[name.size()]));
          }
        }
        break;
      }
    }
    flags <<= 2;
    flag_bits -= 2;
  }
  return utf16ToUtf8(name);
}

// A DOS date and time (read as UTC, the archive does not say its zone); 0 when impossible.
std::time_t dosToUnix(uint32_t dos) {
  const unsigned day = (dos >> 16) & 0x1F;
  const unsigned month = (dos >> 21) & 0x0F;
  const int64_t year = 1980 + ((dos >> 25) & 0x7F);
  if (day == 0 || month == 0 || month > 12) {
    return 0;
  }
  const int64_t seconds = static_cast<int64_t>((dos >> 11) & 0x1F) * 3600 +
                          static_cast<int64_t>((dos >> 5) & 0x3F) * 60 +
                          static_cast<int64_t>(dos & 0x1F) * 2;
  return static_cast<std::time_t>(
      daysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * 86400 + seconds);
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// CBC decryption without padding; `data` is a whole number of blocks.
Result<std::string> aesCbcDecrypt(const EVP_CIPHER* cipher, std::string_view key,
                                  std::string_view iv, std::string_view data) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(data.size() + 16, '\0');
  int written = 0;
  int final_written = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                          &final_written) != 1) {
    return Error("RAR: AES decryption failed");
  }
  out.resize(static_cast<size_t>(written + final_written));
  return out;
}

uint64_t roundUp16(uint64_t n) { return (n + 15) & ~uint64_t{15}; }

}  // namespace

const Error errRarHeadersEncrypted = Error::sentinel(
    "RAR: the headers are encrypted, a password is required", errArchiveNeedsPassword);
const Error errRarDataEncrypted = Error::sentinel(
    "RAR: the file data is encrypted, a password is required", errArchiveNeedsPassword);

struct RarReader::State {
  ReadAt* input = nullptr;
  uint64_t size = 0;
  std::string password;
  RarFormat format = RarFormat::kRar4;
  bool solid = false;
  bool headers_encrypted = false;
  bool any_header_decrypted = false;
  bool password_verified = false;  // by the RAR 5 check value
  bool finished = false;
  uint64_t pos = 0;
  size_t entries = 0;
  size_t headers = 0;
  size_t key_derivations = 0;
  std::string rar5_key;
  std::map<std::string, Rar4Key> rar4_keys;              // by salt
  std::map<std::string, std::string> rar5_check_values;  // by salt and KDF count

  // One header read from the input (decrypted when headers are encrypted).
  struct Raw {
    std::string bytes;
    uint64_t end = 0;  // input position right after the header
  };

  Result<std::string> readExact(uint64_t offset, uint64_t n) {
    if (offset > size || n > size - offset) {
      return corrupt("truncated archive");
    }
    std::string out(n, '\0');
    ASSIGN_OR_RETURN(size_t got, input->readAt(offset, out.data(), n));
    if (got != n) {
      return corrupt("truncated archive");
    }
    return out;
  }

  // A failed check right after decrypting the first header means the key is wrong.
  Error decryptedCheckFailed(const std::string& what) {
    if (headers_encrypted && !any_header_decrypted && !password_verified) {
      return wrongPassword();
    }
    return corrupt(what);
  }

  Status countHeader() {
    if (++headers > kRarMaxHeaders) {
      return tooLarge("more than " + std::to_string(kRarMaxHeaders) + " headers");
    }
    return okStatus();
  }

  // Archives that one program wrote use one salt throughout; a new salt in every header would
  // make each header cost a key derivation.
  Status countKeyDerivation() {
    if (++key_derivations > kRarMaxKeyDerivations) {
      return tooLarge("more than " + std::to_string(kRarMaxKeyDerivations) +
                      " different key derivations");
    }
    return okStatus();
  }

  Status countEntry() {
    if (++entries > kRarMaxEntries) {
      return tooLarge("more than " + std::to_string(kRarMaxEntries) + " entries");
    }
    return okStatus();
  }

  Status setDataEnd(uint64_t header_end, uint64_t data_size) {
    if (header_end > size || data_size > size - header_end) {
      return corrupt("data area past the end of the archive");
    }
    pos = header_end + data_size;
    return okStatus();
  }

  // ---- RAR 4 ----

  Result<Raw> readRar4Header() {
    RETURN_IF_ERROR(countHeader());
    Raw raw;
    if (!headers_encrypted) {
      ASSIGN_OR_RETURN(std::string base, readExact(pos, kRar4BaseHeader));
      Cursor fields(base);
      fields.skip(5);
      const uint16_t head_size = fields.u16();
      if (head_size < kRar4BaseHeader) {
        return corrupt("header size " + std::to_string(head_size) + " too small");
      }
      ASSIGN_OR_RETURN(raw.bytes, readExact(pos, head_size));
      raw.end = pos + head_size;
    } else {
      ASSIGN_OR_RETURN(std::string salt, readExact(pos, 8));
      auto key = rar4_keys.find(salt);
      if (key == rar4_keys.end()) {
        RETURN_IF_ERROR(countKeyDerivation());
        ASSIGN_OR_RETURN(Rar4Key derived, deriveRar4Key(utf8ToUtf16Le(password), salt));
        key = rar4_keys.emplace(salt, std::move(derived)).first;
      }
      ASSIGN_OR_RETURN(std::string first, readExact(pos + 8, 16));
      ASSIGN_OR_RETURN(std::string plain,
                       aesCbcDecrypt(EVP_aes_128_cbc(), key->second.key, key->second.iv, first));
      Cursor fields(plain);
      fields.skip(5);
      const uint16_t head_size = fields.u16();
      if (head_size < kRar4BaseHeader) {
        return decryptedCheckFailed("header size too small");
      }
      const uint64_t encrypted_size = roundUp16(head_size);
      if (pos + 8 + encrypted_size > size) {
        return decryptedCheckFailed("truncated archive");
      }
      ASSIGN_OR_RETURN(std::string cipher, readExact(pos + 8, encrypted_size));
      ASSIGN_OR_RETURN(plain,
                       aesCbcDecrypt(EVP_aes_128_cbc(), key->second.key, key->second.iv, cipher));
      raw.bytes = plain.substr(0, head_size);
      raw.end = pos + 8 + encrypted_size;
    }
    const auto stored_crc = static_cast<uint16_t>(static_cast<uint8_t>(raw.bytes[0]) |
                                                  (static_cast<uint8_t>(raw.bytes[1]) << 8));
    if ((crc32Of(std::string_view(raw.bytes).substr(2)) & 0xFFFF) != stored_crc) {
      return decryptedCheckFailed("header CRC mismatch");
    }
    if (headers_encrypted) {
      any_header_decrypted = true;
    }
    return raw;
  }

  Status openRar4() {
    pos = kRar4Marker.size();
    ASSIGN_OR_RETURN(Raw main, readRar4Header());
    Cursor fields(main.bytes);
    fields.skip(2);
    const uint8_t type = fields.u8();
    const uint16_t flags = fields.u16();
    if (type != 0x73) {
      return corrupt("the main header is missing");
    }
    if ((flags & 0x0001) != 0) {
      return unsupported("a multi-volume archive");
    }
    solid = (flags & 0x0008) != 0;
    RETURN_IF_ERROR(setDataEnd(main.end, 0));
    if ((flags & 0x0080) != 0) {
      headers_encrypted = true;
      if (password.empty()) {
        return errRarHeadersEncrypted;
      }
    }
    return okStatus();
  }

  Result<std::optional<RarEntry>> nextRar4() {
    while (true) {
      if (pos >= size) {
        return corrupt("the end-of-archive header is missing");
      }
      const uint64_t start = pos;
      ASSIGN_OR_RETURN(Raw raw, readRar4Header());
      Cursor fields(raw.bytes);
      fields.skip(2);
      const uint8_t type = fields.u8();
      const uint16_t flags = fields.u16();
      fields.skip(2);
      uint64_t data_size = 0;
      if ((flags & 0x8000) != 0 || type == 0x74 || type == 0x7A) {
        data_size = fields.u32();
        if (!fields.ok()) {
          return corrupt("header too short for its data size");
        }
      }
      if (type == 0x7B) {
        finished = true;
        return std::optional<RarEntry>();
      }
      if (type == 0x73) {
        return corrupt("a second main header");
      }
      if (type != 0x74) {
        if (type == 0x7A && (flags & 0x0100) != 0) {
          Cursor high(raw.bytes);
          high.skip(32);
          data_size |= static_cast<uint64_t>(high.u32()) << 32;
          if (!high.ok()) {
            return corrupt("service header too short");
          }
        }
        RETURN_IF_ERROR(setDataEnd(raw.end, data_size));
        if (pos <= start) {
          return corrupt("header loop");
        }
        continue;
      }
      ASSIGN_OR_RETURN(RarEntry entry, parseRar4File(raw.bytes, flags, data_size));
      RETURN_IF_ERROR(setDataEnd(raw.end, entry.packed_size));
      RETURN_IF_ERROR(countEntry());
      // Without a password the entry cannot be listed; RAR 4 stores nothing to check a given
      // password against, so any password lists it.
      if (entry.data_encrypted && password.empty()) {
        return dataNeedsPassword(entry.name);
      }
      return std::optional<RarEntry>(std::move(entry));
    }
  }

  Result<RarEntry> parseRar4File(std::string_view header, uint16_t flags, uint64_t pack_low) {
    Cursor fields(header);
    fields.skip(11);
    RarEntry entry;
    entry.packed_size = pack_low;
    entry.unpacked_size = fields.u32();
    entry.host_os = fields.u8();
    entry.crc = fields.u32();
    const uint32_t dos_time = fields.u32();
    fields.u8();  // version needed to unpack
    const uint8_t method = fields.u8();
    const uint16_t name_size = fields.u16();
    entry.attributes = fields.u32();
    if ((flags & 0x0100) != 0) {
      entry.packed_size |= static_cast<uint64_t>(fields.u32()) << 32;
      entry.unpacked_size |= static_cast<uint64_t>(fields.u32()) << 32;
    }
    std::string_view name = fields.bytes(name_size);
    if ((flags & 0x0400) != 0) {
      fields.skip(8);
    }
    if (!fields.ok()) {
      return corrupt("file header too short");
    }
    if ((flags & 0x0003) != 0) {
      return unsupported("an entry split across volumes");
    }
    entry.mtime = dosToUnix(dos_time);
    if ((flags & 0x1000) != 0) {
      const uint16_t time_flags = fields.u16();
      for (unsigned which = 0; which < 4; ++which) {
        const unsigned mode = (time_flags >> ((3 - which) * 4)) & 0x0F;
        if ((mode & 8) == 0) {
          continue;
        }
        if (which != 0) {
          fields.skip(4);
        } else if ((mode & 4) != 0 && entry.mtime != 0) {
          ++entry.mtime;
        }
        fields.skip(mode & 3);
      }
      if (!fields.ok()) {
        return corrupt("extended time past the end of the header");
      }
    }
    size_t nul = name.find('\0');
    if ((flags & 0x0200) != 0 && nul != std::string_view::npos) {
      entry.name = decodeRar4UnicodeName(name.substr(0, nul), name.substr(nul + 1));
    } else {
      entry.name = std::string(name.substr(0, nul));
    }
    std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
    entry.is_dir = (flags & 0x00E0) == 0x00E0;
    entry.data_encrypted = (flags & 0x0004) != 0;
    entry.header_encrypted = headers_encrypted;
    entry.solid = (flags & 0x0010) != 0;
    entry.stored = method == 0x30;
    return entry;
  }

  // ---- RAR 5 ----

  Result<Raw> readRar5Header() {
    RETURN_IF_ERROR(countHeader());
    std::string header;
    uint64_t end = 0;
    auto parse_size = [this](std::string_view prefix, uint64_t& total) -> Status {
      Cursor fields(prefix);
      fields.skip(4);
      const uint64_t header_size = fields.vint();
      if (!fields.ok()) {
        return decryptedCheckFailed("bad header size");
      }
      if (header_size > kRarMaxHeaderSize) {
        if (headers_encrypted && !any_header_decrypted && !password_verified) {
          return wrongPassword();
        }
        return tooLarge("header of " + std::to_string(header_size) + " bytes");
      }
      if (header_size < 2) {
        return decryptedCheckFailed("header size too small");
      }
      total = fields.position() + header_size;
      return okStatus();
    };
    uint64_t total = 0;
    if (!headers_encrypted) {
      const uint64_t prefix_size = std::min<uint64_t>(14, size > pos ? size - pos : 0);
      ASSIGN_OR_RETURN(std::string prefix, readExact(pos, std::max<uint64_t>(prefix_size, 5)));
      RETURN_IF_ERROR(parse_size(prefix, total));
      if (total <= prefix.size()) {
        header = prefix.substr(0, total);
      } else {
        ASSIGN_OR_RETURN(std::string rest, readExact(pos + prefix.size(), total - prefix.size()));
        header = std::move(prefix) + rest;
      }
      end = pos + total;
    } else {
      ASSIGN_OR_RETURN(std::string iv, readExact(pos, 16));
      ASSIGN_OR_RETURN(std::string first, readExact(pos + 16, 16));
      ASSIGN_OR_RETURN(std::string plain, aesCbcDecrypt(EVP_aes_256_cbc(), rar5_key, iv, first));
      RETURN_IF_ERROR(parse_size(plain, total));
      const uint64_t encrypted_size = roundUp16(total);
      if (pos + 16 + encrypted_size > size) {
        return decryptedCheckFailed("truncated archive");
      }
      ASSIGN_OR_RETURN(std::string cipher, readExact(pos + 16, encrypted_size));
      ASSIGN_OR_RETURN(plain, aesCbcDecrypt(EVP_aes_256_cbc(), rar5_key, iv, cipher));
      header = plain.substr(0, total);
      end = pos + 16 + encrypted_size;
    }
    Cursor crc_field(header);
    if (crc32Of(std::string_view(header).substr(4)) != crc_field.u32()) {
      return decryptedCheckFailed("header CRC mismatch");
    }
    if (headers_encrypted) {
      any_header_decrypted = true;
    }
    return Raw{std::move(header), end};
  }

  // The common part of a RAR 5 header, after CRC and size.
  struct Rar5Header {
    uint64_t type = 0;
    uint64_t flags = 0;
    uint64_t data_size = 0;
    std::string_view body;   // the type-specific fields
    std::string_view extra;  // the extra area
  };

  Result<Rar5Header> splitRar5Header(std::string_view bytes) {
    Cursor fields(bytes);
    fields.skip(4);
    fields.vint();
    Rar5Header header;
    header.type = fields.vint();
    header.flags = fields.vint();
    uint64_t extra_size = 0;
    if ((header.flags & 0x0001) != 0) {
      extra_size = fields.vint();
    }
    if ((header.flags & 0x0002) != 0) {
      header.data_size = fields.vint();
    }
    if (!fields.ok() || extra_size > fields.remaining()) {
      return corrupt("bad header fields");
    }
    const size_t body_size = fields.remaining() - extra_size;
    header.body = bytes.substr(fields.position(), body_size);
    header.extra = bytes.substr(fields.position() + body_size);
    return header;
  }

  Status readRar5EncryptionHeader(std::string_view body) {
    Cursor fields(body);
    const uint64_t version = fields.vint();
    const uint64_t flags = fields.vint();
    const uint8_t kdf_log2 = fields.u8();
    std::string_view salt = fields.bytes(16);
    std::string_view check;
    if ((flags & 0x0001) != 0) {
      check = fields.bytes(12);
    }
    if (!fields.ok()) {
      return corrupt("encryption header too short");
    }
    if (version != 0) {
      return unsupported("encryption version " + std::to_string(version));
    }
    if (kdf_log2 > kRar5MaxKdfLog2) {
      return tooLarge("key derivation count 2^" + std::to_string(kdf_log2));
    }
    headers_encrypted = true;
    if (password.empty()) {
      return errRarHeadersEncrypted;
    }
    // A check value whose own checksum fails is damaged; then only the header CRC tells.
    if (usableCheckValue(check)) {
      ASSIGN_OR_RETURN(bool right, passwordMatches(salt, kdf_log2, check));
      if (!right) {
        return wrongPassword();
      }
      password_verified = true;
    }
    RETURN_IF_ERROR(countKeyDerivation());
    ASSIGN_OR_RETURN(rar5_key, pbkdf2Sha256(password, salt, uint32_t{1} << kdf_log2));
    return okStatus();
  }

  // The 12 bytes of a RAR 5 check value: 8 bytes of the folded key derivation and 4 bytes of
  // the SHA-256 of those 8.
  static bool usableCheckValue(std::string_view check) {
    return check.size() == 12 && sha256Of(check.substr(0, 8)).substr(0, 4) == check.substr(8, 4);
  }

  // Whether the password gives `check`: PBKDF2 with 32 more iterations than the key, folded to
  // 8 bytes. Entries usually share one salt, so each salt costs one derivation.
  Result<bool> passwordMatches(std::string_view salt, uint8_t kdf_log2, std::string_view check) {
    std::string cache_key = std::string(salt) + static_cast<char>(kdf_log2);
    auto known = rar5_check_values.find(cache_key);
    if (known == rar5_check_values.end()) {
      RETURN_IF_ERROR(countKeyDerivation());
      ASSIGN_OR_RETURN(std::string value,
                       pbkdf2Sha256(password, salt, (uint32_t{1} << kdf_log2) + 32));
      std::string folded(8, '\0');
      for (size_t i = 0; i < value.size(); ++i) {
        folded[i % 8] = static_cast<char>(folded[i % 8] ^ value[i]);
      }
      known = rar5_check_values.emplace(std::move(cache_key), std::move(folded)).first;
    }
    return known->second == check.substr(0, 8);
  }

  Status openRar5() {
    pos = kRar5Marker.size();
    ASSIGN_OR_RETURN(Raw raw, readRar5Header());
    ASSIGN_OR_RETURN(Rar5Header header, splitRar5Header(raw.bytes));
    if (header.type == 4) {
      RETURN_IF_ERROR(setDataEnd(raw.end, header.data_size));
      RETURN_IF_ERROR(readRar5EncryptionHeader(header.body));
      ASSIGN_OR_RETURN(raw, readRar5Header());
      ASSIGN_OR_RETURN(header, splitRar5Header(raw.bytes));
    }
    if (header.type != 1) {
      return corrupt("the main header is missing");
    }
    Cursor fields(header.body);
    const uint64_t flags = fields.vint();
    if (!fields.ok()) {
      return corrupt("main header too short");
    }
    if ((flags & 0x0001) != 0) {
      return unsupported("a multi-volume archive");
    }
    solid = (flags & 0x0004) != 0;
    return setDataEnd(raw.end, header.data_size);
  }

  Result<std::optional<RarEntry>> nextRar5() {
    while (true) {
      if (pos >= size) {
        return corrupt("the end-of-archive header is missing");
      }
      ASSIGN_OR_RETURN(Raw raw, readRar5Header());
      ASSIGN_OR_RETURN(Rar5Header header, splitRar5Header(raw.bytes));
      RETURN_IF_ERROR(setDataEnd(raw.end, header.data_size));
      switch (header.type) {
        case 5:
          finished = true;
          return std::optional<RarEntry>();
        case 2: {
          if ((header.flags & 0x0018) != 0) {
            return unsupported("an entry split across volumes");
          }
          ASSIGN_OR_RETURN(RarEntry entry, parseRar5File(header));
          RETURN_IF_ERROR(countEntry());
          return std::optional<RarEntry>(std::move(entry));
        }
        case 1:
        case 4:
          return corrupt("archive header out of place");
        default:
          continue;  // service headers and unknown types carry nothing for a listing
      }
    }
  }

  Result<RarEntry> parseRar5File(const Rar5Header& header) {
    Cursor fields(header.body);
    RarEntry entry;
    entry.packed_size = header.data_size;
    const uint64_t file_flags = fields.vint();
    entry.unpacked_size = fields.vint();
    entry.attributes = fields.vint();
    if ((file_flags & 0x0002) != 0) {
      entry.mtime = static_cast<std::time_t>(fields.u32());
    }
    if ((file_flags & 0x0004) != 0) {
      entry.crc = fields.u32();
    }
    const uint64_t compression = fields.vint();
    entry.host_os = static_cast<uint8_t>(fields.vint());
    const uint64_t name_size = fields.vint();
    entry.name = std::string(fields.bytes(name_size));
    if (!fields.ok()) {
      return corrupt("file header too short");
    }
    entry.is_dir = (file_flags & 0x0001) != 0;
    if ((file_flags & 0x0008) != 0) {
      entry.unpacked_size = 0;  // unknown until the data is unpacked
    }
    entry.solid = (compression & 0x0040) != 0;
    entry.stored = ((compression >> 7) & 7) == 0;
    entry.header_encrypted = headers_encrypted;
    Cursor extra(header.extra);
    while (extra.remaining() > 0) {
      const uint64_t record_size = extra.vint();
      if (!extra.ok() || record_size == 0 || record_size > extra.remaining()) {
        return corrupt("bad extra record");
      }
      Cursor record(extra.bytes(record_size));
      const uint64_t type = record.vint();
      if (type == 0x01) {
        entry.data_encrypted = true;
        RETURN_IF_ERROR(checkFilePassword(record, entry.name));
      } else if (type == 0x03) {
        const uint64_t time_flags = record.vint();
        if ((time_flags & 0x0002) != 0) {
          std::time_t mtime = 0;
          if ((time_flags & 0x0001) != 0) {
            mtime = static_cast<std::time_t>(record.u32());
          } else {
            const uint64_t filetime = record.fixed(8);
            mtime = static_cast<std::time_t>(filetime / 10'000'000) - 11'644'473'600;
          }
          if (record.ok() && entry.mtime == 0) {
            entry.mtime = mtime;
          }
        }
      } else if (type == 0x05) {
        const uint64_t kind = record.vint();
        record.vint();  // flags
        const uint64_t target_size = record.vint();
        std::string_view target = record.bytes(target_size);
        if (record.ok() && kind >= 1 && kind <= 5) {
          entry.link_kind = static_cast<RarLinkKind>(kind);
          entry.link_target = std::string(target);
        }
      }
      if (!record.ok()) {
        return corrupt("extra record too short");
      }
    }
    return entry;
  }

  // The file encryption record after its type: version, flags, KDF count, salt, IV and, with
  // flag 0x0001, the check value. Without a password the entry cannot be listed; a check value
  // tells a wrong one (an unknown version or a damaged check value tells nothing).
  Status checkFilePassword(Cursor& record, const std::string& name) {
    const uint64_t version = record.vint();
    const uint64_t flags = record.vint();
    const uint8_t kdf_log2 = record.u8();
    std::string_view salt = record.bytes(16);
    record.skip(16);
    std::string_view check;
    if ((flags & 0x0001) != 0) {
      check = record.bytes(12);
    }
    if (!record.ok()) {
      return corrupt("file encryption record too short");
    }
    if (password.empty()) {
      return dataNeedsPassword(name);
    }
    if (version != 0 || !usableCheckValue(check)) {
      return okStatus();
    }
    if (kdf_log2 > kRar5MaxKdfLog2) {
      return tooLarge("key derivation count 2^" + std::to_string(kdf_log2));
    }
    ASSIGN_OR_RETURN(bool right, passwordMatches(salt, kdf_log2, check));
    return right ? okStatus() : wrongPassword();
  }
};

RarReader::RarReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
RarReader::~RarReader() = default;

Result<std::unique_ptr<RarReader>> RarReader::open(ReadAt& input, std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return tooLarge("password longer than " + std::to_string(kMaxPasswordBytes) + " bytes");
  }
  auto state = std::make_unique<State>();
  state->input = &input;
  state->size = input.size();
  state->password = std::string(password);
  char marker[8] = {};
  ASSIGN_OR_RETURN(size_t got, input.readAt(0, marker, sizeof marker));
  std::string_view head(marker, got);
  if (head.substr(0, kRar5Marker.size()) == kRar5Marker) {
    state->format = RarFormat::kRar5;
    RETURN_IF_ERROR(state->openRar5());
  } else if (head.substr(0, kRar4Marker.size()) == kRar4Marker) {
    state->format = RarFormat::kRar4;
    RETURN_IF_ERROR(state->openRar4());
  } else if (head.substr(0, 6) == std::string_view("Rar!\x1a\x07", 6)) {
    return unsupported("this RAR format version");
  } else {
    // FIXME: self-extracting archives (the marker after an executable stub) are not searched for.
    return corrupt("not a RAR archive");
  }
  return std::unique_ptr<RarReader>(new RarReader(std::move(state)));
}

Result<std::optional<RarEntry>> RarReader::next() {
  if (state_->finished) {
    return std::optional<RarEntry>();
  }
  return state_->format == RarFormat::kRar5 ? state_->nextRar5() : state_->nextRar4();
}

RarFormat RarReader::format() const { return state_->format; }
bool RarReader::solid() const { return state_->solid; }
bool RarReader::headersEncrypted() const { return state_->headers_encrypted; }

Result<RarArchive> RarArchive::open(ReadAt& input, std::string_view password) {
  ASSIGN_OR_RETURN(std::unique_ptr<RarReader> reader, RarReader::open(input, password));
  RarArchive archive;
  archive.format = reader->format();
  archive.solid = reader->solid();
  archive.headers_encrypted = reader->headersEncrypted();
  while (true) {
    ASSIGN_OR_RETURN(std::optional<RarEntry> entry, reader->next());
    if (!entry) {
      return archive;
    }
    archive.entries.push_back(std::move(*entry));
  }
}

}  // namespace zandel
