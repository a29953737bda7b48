// ZIP layout, as far as this reader uses it (all numbers little-endian):
//
//   [local header 30 B + name + extra][data][data descriptor?]  ... one per entry
//   [central header 46 B + name + extra + comment]              ... one per entry
//   [ZIP64 end record 56 B+][ZIP64 locator 20 B]                 ... when a field overflows
//   [end record 22 B + comment (up to 65535 B)]
//
// The end record is searched in the last 65557 bytes. A ZIP64 locator directly before it gives
// the ZIP64 end record (entry count, directory size and offset). Central headers with a field
// at its maximum (0xFFFFFFFF / 0xFFFF) take the value from the ZIP64 extra (ID 0x0001, fields
// in the order uncompressed, compressed, offset, disk). Entries with data descriptors (flag bit
// 3) are read with the central directory's sizes and CRC, never the descriptor's.
// Encrypted data: ZipCrypto is a 12-byte header and the cipher stream; WinZip AES (method 99,
// extra 0x9901: vendor version, "AE", strength, actual method) is salt, 2-byte verifier,
// ciphertext, 10-byte MAC, all counted in the compressed size.
//
// Limits: at most kMaxEntries entries and kMaxCentralDirectoryBytes of directory, which must lie
// inside the file; each entry's local header and data must lie inside the file; a stream never
// yields more than the declared size. Nothing is allocated from a declared size beyond these.
//
// FIXME: archives with data prepended (self-extracting stubs), whose offsets are all shifted,
// are refused as corrupt rather than re-based; split archives (disk numbers) are not supported.
#include "archive/formats/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "archive/formats/errors.h"
#include "archive/formats/zip_crypto.h"

namespace zandel {
namespace {

// Signatures as get32 reads them: 0x06054b50 is stored as the bytes 50 4b 05 06, "PK" and two type
// bytes.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// Sizes of the fixed parts only; names, extras and comments follow and are added from the length
// fields in each header.
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxCommentSize = 65535;
constexpr size_t kChunkSize = size_t{64} * 1024;

// The casts to uint8_t keep bytes of 0x80 and above from being sign-extended where char is signed.
// Bytes 50 4b give 0x4b50, on a host of either byte order.
uint16_t get16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}
uint32_t get32(const char* p) {
  return static_cast<uint32_t>(get16(p)) | (static_cast<uint32_t>(get16(p + 2)) << 16);
}
uint64_t get64(const char* p) {
  return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

Error corrupt(const std::string& text) { return withCause("zip: " + text, errArchiveCorrupt); }

// Reads exactly n bytes or fails, so callers can parse the buffer without checking a count.
Status readExact(ReadAt& input, uint64_t offset, char* buffer, size_t n) {
  // The second test subtracts instead of adding, so a huge offset taken from the archive cannot
  // wrap around and pass.
  if (offset > input.size() || n > input.size() - offset) {
    return corrupt("unexpected end of archive");
  }
  if (n == 0) {
    return okStatus();
  }
  ASSIGN_OR_RETURN(size_t got, input.readAt(offset, buffer, n));
  if (got != n) {
    return corrupt("unexpected end of archive");
  }
  return okStatus();
}

// Calls visit(id, data) for each record of an extra field; stops at the first malformed one.
template <typename Visit>
void forEachExtra(std::string_view extra, Visit visit) {
  // Each record is a 2-byte ID, a 2-byte size and its data; fewer than 4 bytes left cannot hold a
  // record and are ignored.
  while (extra.size() >= 4) {
    uint16_t id = get16(extra.data());
    uint16_t size = get16(extra.data() + 2);
    // The subtraction cannot wrap because the loop guarantees 4 bytes. Records visited before a
    // malformed one keep their effect.
    if (size > extra.size() - 4) {
      return;
    }
    visit(id, extra.substr(4, size));
    extra.remove_prefix(4 + size);
  }
}

// Replaces the 32-bit placeholders in the entry with 64-bit values. The flags say which fields
// were at their maximum, since the record holds values for those alone.
Status applyZip64Extra(ZipEntry& entry, bool need_uncompressed, bool need_compressed,
                       bool need_offset) {
  if (!need_uncompressed && !need_compressed && !need_offset) {
    return okStatus();
  }
  bool found = false;
  bool short_record = false;
  forEachExtra(entry.extra, [&](uint16_t id, std::string_view data) {
    // Only the first ZIP64 record counts; a second one cannot overwrite the sizes.
    if (id != 0x0001 || found) {
      return;
    }
    found = true;
    // Consumes the record from the front, so the order of the three calls below is the format's
    // order. If only the compressed size is needed, it is read from bytes 0 to 7, not from 8 to
    // 15.
    auto take = [&](uint64_t& field) {
      if (data.size() < 8) {
        short_record = true;
        return;
      }
      field = get64(data.data());
      data.remove_prefix(8);
    };
    if (need_uncompressed) {
      take(entry.uncompressed_size);
    }
    if (need_compressed) {
      take(entry.compressed_size);
    }
    if (need_offset) {
      take(entry.local_header_offset);
    }
  });
  // A placeholder without its real value would pass for a size or offset of 4294967295, so the
  // entry is refused.
  if (!found || short_record) {
    return corrupt("missing ZIP64 extra field for " + entry.name);
  }
  return okStatus();
}

// Separates the encryption marker from the real compression: an AES entry has method 99 in the
// directory and its true method in the extra field. Other entries get actual_method equal to
// method.
void applyAesExtra(ZipEntry& entry) {
  entry.actual_method = entry.method;
  if (entry.method != kZipMethodWinZipAes) {
    return;
  }
  forEachExtra(entry.extra, [&](uint16_t id, std::string_view data) {
    // A nonzero strength means a record was already taken. With no usable record the strength
    // stays 0, and verifyPassword refuses the entry.
    if (id != 0x9901 || data.size() < 7 || entry.aes_strength != 0) {
      return;
    }
    entry.aes_vendor_version = get16(data.data());
    // Bytes 2 and 3 hold the vendor ID and are skipped; the strength is byte 4 and the method
    // bytes 5 and 6.
    entry.aes_strength = static_cast<uint8_t>(data[4]);
    entry.actual_method = get16(data.data() + 5);
  });
}

// ---- entry data ---------------------------------------------------------------------------

struct InflateStream {
  z_stream z{};
  // Set only after inflateInit2 succeeded, so the destructor does not end a stream that was never
  // set up.
  bool ready = false;
  InflateStream() = default;
  // zlib's internal state points back to its z_stream, so a copy at another address would not
  // work.
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  ~InflateStream() {
    if (ready) {
      inflateEnd(&z);
    }
  }
};

enum class Cipher { kNone, kZipCrypto, kAes };

// Pulls an entry's payload through a fixed-size buffer: fill() reads and decrypts a chunk, read()
// copies or inflates it and keeps the running size and CRC, and finish() checks the totals. It
// keeps references to the input and the ZipEntry, so both must outlive it.
class ZipEntryStream final : public ByteStream {
 public:
  // The offset and size describe the payload alone, after any salt, verifier or encryption header
  // and without the trailing MAC.
  ZipEntryStream(ReadAt& input, const ZipEntry& entry, uint64_t offset, uint64_t payload_size)
      : input_(input), entry_(entry), offset_(offset), payload_left_(payload_size) {}

  // Must succeed before the first read(): it sets up the inflater and allocates the buffer.
  // zip_crypto must already have processed the 12-byte header.
  Status init(Cipher cipher, std::optional<ZipCryptoKeys> zip_crypto,
              std::unique_ptr<WinZipAesCipher> aes) {
    cipher_ = cipher;
    zip_crypto_ = std::move(zip_crypto);
    aes_ = std::move(aes);
    // Tests actual_method, not method, so AES entries are unpacked by the method from their extra
    // field.
    if (entry_.actual_method == kZipMethodDeflate) {
      // Negative window bits select raw Deflate without a zlib header, with the largest window of
      // 32 KiB.
      if (inflateInit2(&inflate_.z, -15) != Z_OK) {
        return Error("zip: inflate setup failed");
      }
      inflate_.ready = true;
    } else if (entry_.actual_method != kZipMethodStored) {
      return withCause("zip: compression method " + std::to_string(entry_.actual_method) + " of " +
                           entry_.name + " is not supported",
                       errArchiveUnsupported);
    }
    buffer_.resize(kChunkSize);
    return okStatus();
  }

  // Returns 0 only at the end of the data or for n == 0, and may return fewer bytes than asked.
  // The closing checks run only when the caller reads to the end.
  Result<size_t> read(char* out, size_t n) override {
    if (done_ || n == 0) {
      return size_t{0};
    }
    // Repeats while input is consumed without output, for example when a chunk ends inside a
    // Deflate block header.
    for (;;) {
      // Refills only when the buffer is used up, since fill() overwrites it.
      if (in_size_ == in_pos_ && payload_left_ > 0) {
        RETURN_IF_ERROR(fill());
      }
      size_t produced = 0;
      bool ended = false;
      bool stalled = false;
      if (entry_.actual_method == kZipMethodStored) {
        produced = std::min(n, in_size_ - in_pos_);
        std::memcpy(out, buffer_.data() + in_pos_, produced);
        in_pos_ += produced;
        // Stored data has no end marker, so it ends with the payload. An empty entry gets here on
        // its first read with produced at 0.
        ended = in_pos_ == in_size_ && payload_left_ == 0;
      } else {
        z_stream& z = inflate_.z;
        z.next_in = reinterpret_cast<Bytef*>(buffer_.data() + in_pos_);
        z.avail_in = static_cast<uInt>(in_size_ - in_pos_);
        z.next_out = reinterpret_cast<Bytef*>(out);
        // avail_out is a uInt, narrower than size_t on 64-bit platforms; a larger request is
        // served in several reads.
        z.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        size_t before = in_pos_;
        int rc = ::inflate(&z, Z_NO_FLUSH);
        // Converts what zlib left unread back to a buffer position, so the next call resumes
        // there.
        in_pos_ = in_size_ - z.avail_in;
        stalled = in_pos_ == before;
        produced = static_cast<size_t>(reinterpret_cast<char*>(z.next_out) - out);
        if (rc == Z_STREAM_END) {
          ended = true;
        } else if (rc == Z_BUF_ERROR && in_pos_ == in_size_ && payload_left_ == 0) {
          // consumed_any_ separates a missing stream from a truncated one: if any payload was
          // read, the missing end marker is an error even when the declared size is 0.
          if (written_ == 0 && !consumed_any_ && entry_.uncompressed_size == 0) {
            // No bytes at all for an empty entry: some writers leave out the empty stream.
            RETURN_IF_ERROR(finish());
            done_ = true;
            return size_t{0};
          }
          return dataError("deflate data ends early");
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          return dataError("bad deflate data");
        }
      }
      if (produced > 0) {
        written_ += produced;
        // Checked on each pass, before the bytes are reported to the caller, so a small payload
        // that expands far beyond its declared size is stopped early.
        if (written_ > entry_.uncompressed_size) {
          return dataError("more data than its declared size");
        }
        // Each piece continues from the previous value, so the result equals one CRC over the
        // whole output however the reads were split.
        crc_ = static_cast<uint32_t>(
            crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(produced)));
      }
      if (ended) {
        // Runs before the last bytes are returned: if a check fails, the caller gets the error in
        // place of that final piece.
        RETURN_IF_ERROR(finish());
        done_ = true;
        return produced;
      }
      // Returns what there is without trying to fill the caller's buffer.
      if (produced > 0) {
        return produced;
      }
      if (stalled && in_pos_ < in_size_) {
        return dataError("bad deflate data");  // no progress with input left: never loop
      }
    }
  }

 private:
  // Replaces the buffer with the next payload chunk, already decrypted. Whatever was still unread
  // in it is lost.
  Status fill() {
    // Bounded by the payload, so the bytes behind it, such as the MAC, are never decrypted as
    // data.
    size_t take = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), payload_left_));
    RETURN_IF_ERROR(readExact(input_, offset_, buffer_.data(), take));
    offset_ += take;
    payload_left_ -= take;
    in_pos_ = 0;
    in_size_ = take;
    consumed_any_ = consumed_any_ || take > 0;
    // Each chunk is decrypted exactly once and in file order, because both ciphers carry state
    // from one chunk to the next.
    if (cipher_ == Cipher::kZipCrypto) {
      zip_crypto_->decrypt(buffer_.data(), take);
    } else if (cipher_ == Cipher::kAes) {
      RETURN_IF_ERROR(aes_->decrypt(buffer_.data(), take));
    }
    return okStatus();
  }

  // A failure that means a wrong password for ZipCrypto (see the header) and damage otherwise.
  Error dataError(const std::string& what) const {
    std::string text = "zip: " + entry_.name + ": " + what;
    // The ZipCrypto check is a single byte, so about 1 in 256 wrong passwords passes
    // verifyPassword and shows up only here, as garbage data.
    if (cipher_ == Cipher::kZipCrypto) {
      return withCause(text + " (wrong password?)", errArchiveWrongPassword);
    }
    return withCause(text, errArchiveCorrupt);
  }

  // Final checks, run once at the end of the data. The MAC comes first, so altered ciphertext is
  // reported as such before size or CRC are compared.
  Status finish() {
    if (cipher_ == Cipher::kAes) {
      // The MAC covers all ciphertext, including any bytes after the end of the Deflate stream.
      while (payload_left_ > 0) {
        // The decrypted bytes are discarded; the call is made for its effect on the MAC and to
        // move offset_ forward.
        RETURN_IF_ERROR(fill());
      }
      std::array<char, kWinZipAesMacSize> stored{};
      // With the payload used up, offset_ stands on the stored code that follows it.
      RETURN_IF_ERROR(readExact(input_, offset_, stored.data(), stored.size()));
      ASSIGN_OR_RETURN(std::string mac, aes_->finishMac());
      if (std::memcmp(mac.data(), stored.data(), stored.size()) != 0) {
        return corrupt(entry_.name + ": authentication code mismatch");
      }
    }
    // The upper bound was enforced in read(), so this catches output that is too short.
    if (written_ != entry_.uncompressed_size) {
      return dataError("size differs from the directory");
    }
    // AE-2 entries rely on the MAC and do not carry a usable CRC, while AE-1 entries have both
    // checked.
    bool crc_used = !(cipher_ == Cipher::kAes && entry_.aes_vendor_version == 2);
    if (crc_used && crc_ != entry_.crc32) {
      return dataError("CRC mismatch");
    }
    return okStatus();
  }

  ReadAt& input_;
  const ZipEntry& entry_;
  uint64_t offset_;
  // Payload bytes not yet read from the input; offset_ and this value move together in fill().
  uint64_t payload_left_;
  Cipher cipher_ = Cipher::kNone;
  std::optional<ZipCryptoKeys> zip_crypto_;
  std::unique_ptr<WinZipAesCipher> aes_;
  InflateStream inflate_;
  std::vector<char> buffer_;
  // The bytes from in_pos_ up to in_size_ are decrypted but not yet consumed; equal values mean
  // the buffer is empty.
  size_t in_pos_ = 0;
  size_t in_size_ = 0;
  // Bytes produced so far, compared with the declared size during and after reading.
  uint64_t written_ = 0;
  uint32_t crc_ = 0;
  // Set after finish() succeeded, so later reads return 0 without repeating the checks.
  bool done_ = false;
  bool consumed_any_ = false;
};

// The value that the last byte of the ZipCrypto header must have. A writer that uses a data
// descriptor does not know the CRC yet when it writes the header, so the high byte of the DOS time
// stands in. Otherwise a CRC of 0xCBF43926 gives 0xCB.
uint8_t zipCryptoCheckByte(const ZipEntry& entry) {
  return (entry.flags & kZipFlagDataDescriptor) != 0 ? static_cast<uint8_t>(entry.dos_time >> 8)
                                                     : static_cast<uint8_t>(entry.crc32 >> 24);
}

}  // namespace

// The caller gets a reader only when the whole directory was parsed; on failure the half-filled
// one is destroyed.
Result<std::unique_ptr<ZipReader>> ZipReader::open(ReadAt& input) {
  std::unique_ptr<ZipReader> reader(new ZipReader(input));
  RETURN_IF_ERROR(reader->readDirectory());
  return reader;
}

// Finds the end record, lets a ZIP64 record override it, checks the totals and then parses the
// central headers into entries_. Local headers are left for dataOffset, so opening does not touch
// the entries' data.
Status ZipReader::readDirectory() {
  const uint64_t file_size = input_.size();
  if (file_size < kEndSize) {
    return corrupt("too short for an archive");
  }
  // Find the end record, scanning backwards through the possible comment area.
  size_t tail_size = static_cast<size_t>(std::min<uint64_t>(file_size, kEndSize + kMaxCommentSize));
  uint64_t tail_offset = file_size - tail_size;
  std::vector<char> tail(tail_size);
  RETURN_IF_ERROR(readExact(input_, tail_offset, tail.data(), tail_size));
  std::optional<size_t> end_pos;
  // Starts at the last position where a full record fits and goes down to 0. A file of exactly 22
  // bytes has the single candidate 0.
  for (size_t pos = tail_size - kEndSize + 1; pos-- > 0;) {
    // The comment length must fit in what follows, which rejects most chance matches of the
    // signature. Bytes left over after the comment are accepted.
    if (get32(tail.data() + pos) == kEndSignature &&
        pos + kEndSize + get16(tail.data() + pos + 20) <= tail_size) {
      end_pos = pos;
      break;
    }
  }
  if (!end_pos) {
    return corrupt("end of central directory not found");
  }
  const char* end = tail.data() + *end_pos;
  // Absolute position of the end record, and the upper bound for everything the directory may
  // refer to below.
  const uint64_t end_offset = tail_offset + *end_pos;
  uint64_t count = get16(end + 10);
  uint64_t cd_size = get32(end + 12);
  uint64_t cd_offset = get32(end + 16);

  // A file with fewer than 20 bytes before the end record has no room for a locator and is treated
  // as a plain archive.
  if (end_offset >= kZip64LocatorSize) {
    std::array<char, kZip64LocatorSize> locator{};
    RETURN_IF_ERROR(
        readExact(input_, end_offset - kZip64LocatorSize, locator.data(), locator.size()));
    // Without this signature the 20 bytes are just other archive data and the 16- and 32-bit
    // values stand. With it, all three values come from the ZIP64 record, even those that would
    // have fitted.
    if (get32(locator.data()) == kZip64LocatorSignature) {
      uint64_t record_offset = get64(locator.data() + 8);
      std::array<char, kZip64EndSize> record{};
      // The record must start no later than the locator. Any read failure here is reported as a
      // damaged ZIP64 record.
      if (record_offset > end_offset - kZip64LocatorSize ||
          !readExact(input_, record_offset, record.data(), record.size()).ok() ||
          get32(record.data()) != kZip64EndSignature) {
        return corrupt("bad ZIP64 end of central directory");
      }
      count = get64(record.data() + 32);
      cd_size = get64(record.data() + 40);
      cd_offset = get64(record.data() + 48);
    }
  }
  // The limits are applied before anything is allocated from these numbers.
  if (count > kMaxEntries) {
    return withCause("zip: " + std::to_string(count) + " entries", errArchiveTooLarge);
  }
  if (cd_size > kMaxCentralDirectoryBytes) {
    return withCause("zip: central directory too large", errArchiveTooLarge);
  }
  // Written with a subtraction so that 64-bit values from the file cannot wrap; the first test
  // keeps it from going below zero.
  if (cd_offset > end_offset || cd_size > end_offset - cd_offset) {
    return corrupt("central directory outside the archive");
  }
  // Each entry needs at least its 46-byte fixed part, so 3 entries need 138 bytes. The count was
  // capped above, so the product cannot overflow, and reserve() below is bounded by bytes that
  // really exist.
  if (count * kCentralSize > cd_size) {
    return corrupt("entry count does not fit the central directory");
  }
  std::vector<char> cd(static_cast<size_t>(cd_size));
  RETURN_IF_ERROR(readExact(input_, cd_offset, cd.data(), cd.size()));
  entries_.reserve(static_cast<size_t>(count));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // pos never exceeds cd.size(), because the variable parts are checked before it moves on, so
    // the subtraction cannot wrap.
    if (cd.size() - pos < kCentralSize || get32(cd.data() + pos) != kCentralSignature) {
      return corrupt("bad central directory header");
    }
    const char* h = cd.data() + pos;
    ZipEntry entry;
    entry.version_made_by = get16(h + 4);
    entry.version_needed = get16(h + 6);
    entry.flags = get16(h + 8);
    entry.method = get16(h + 10);
    entry.dos_time = get16(h + 12);
    entry.dos_date = get16(h + 14);
    entry.crc32 = get32(h + 16);
    entry.compressed_size = get32(h + 20);
    entry.uncompressed_size = get32(h + 24);
    size_t name_size = get16(h + 28);
    size_t extra_size = get16(h + 30);
    size_t comment_size = get16(h + 32);
    entry.external_attributes = get32(h + 38);
    entry.local_header_offset = get32(h + 42);
    // The sum is at most 3 * 65535, and the first check already ensured that the fixed 46 bytes
    // are there.
    if (cd.size() - pos - kCentralSize < name_size + extra_size + comment_size) {
      return corrupt("central directory header runs past its end");
    }
    // The name is kept as the stored bytes, without conversion or path checks; callers must do
    // both before using it as a path.
    entry.name.assign(h + kCentralSize, name_size);
    entry.extra.assign(h + kCentralSize + name_size, extra_size);
    pos += kCentralSize + name_size + extra_size + comment_size;
    // Runs after extra is filled, since it searches there. Only fields at the 32-bit maximum are
    // replaced.
    RETURN_IF_ERROR(applyZip64Extra(entry, entry.uncompressed_size == 0xFFFFFFFF,
                                    entry.compressed_size == 0xFFFFFFFF,
                                    entry.local_header_offset == 0xFFFFFFFF));
    applyAesExtra(entry);
    // The high byte names the system that made the entry; 3 is Unix, which puts the file mode in
    // the upper 16 bits of the attributes. For other systems mode keeps its default.
    if ((entry.version_made_by >> 8) == 3) {
      entry.mode = entry.external_attributes >> 16;
    }
    // Any one of three signs is enough: a trailing slash, the DOS directory attribute 0x10, or the
    // Unix file type for a directory.
    entry.is_dir = (!entry.name.empty() && entry.name.back() == '/') ||
                   (entry.external_attributes & 0x10) != 0 || (entry.mode & 0170000) == 0040000;
    entries_.push_back(std::move(entry));
  }
  return okStatus();
}

// Finds where an entry's bytes begin. The local header has to be read because its name and extra
// lengths may differ from those in the central directory.
Result<uint64_t> ZipReader::dataOffset(const ZipEntry& entry) {
  std::array<char, kLocalSize> local{};
  RETURN_IF_ERROR(readExact(input_, entry.local_header_offset, local.data(), local.size()));
  if (get32(local.data()) != kLocalSignature) {
    return corrupt("bad local header for " + entry.name);
  }
  // readExact has shown that the header lies inside the file, so adding the two 16-bit lengths
  // cannot overflow.
  uint64_t start =
      entry.local_header_offset + kLocalSize + get16(local.data() + 26) + get16(local.data() + 28);
  // Later steps count on the whole compressed range lying inside the file, encryption header and
  // MAC included.
  if (start > input_.size() || entry.compressed_size > input_.size() - start) {
    return corrupt("data of " + entry.name + " runs past the end of the archive");
  }
  return start;
}

// Tests a password without unpacking data; the derived keys are dropped. An unencrypted entry
// accepts any password, even an empty one.
Status ZipReader::checkPassword(size_t index, std::string_view password) {
  if (index >= entries_.size()) {
    return Error("zip: no entry " + std::to_string(index));
  }
  const ZipEntry& entry = entries_[index];
  if (!entry.encrypted()) {
    return okStatus();
  }
  ASSIGN_OR_RETURN(uint64_t start, dataOffset(entry));
  WinZipAesKeys keys;
  return verifyPassword(entry, start, password, keys);
}

// Checks the password against the start of the entry's data. For AES it also fills keys, which
// saves openEntry a second PBKDF2 run; for ZipCrypto keys stays untouched.
Status ZipReader::verifyPassword(const ZipEntry& entry, uint64_t start, std::string_view password,
                                 WinZipAesKeys& keys) {
  if (password.empty()) {
    return withCause("zip: " + entry.name + " is encrypted", errArchiveNeedsPassword);
  }
  if (entry.method == kZipMethodWinZipAes) {
    if (entry.aes_strength < 1 || entry.aes_strength > 3) {
      return withCause("zip: unknown AES strength for " + entry.name, errArchiveUnsupported);
    }
    size_t salt_size = winZipAesSaltSize(entry.aes_strength);
    // This minimum lets openEntry subtract the same sizes without wrapping. For strength 3 it is
    // 16 + 2 + 10 = 28 bytes.
    if (entry.compressed_size < salt_size + kWinZipAesVerifierSize + kWinZipAesMacSize) {
      return corrupt("encrypted data of " + entry.name + " too short");
    }
    std::string head(salt_size + kWinZipAesVerifierSize, '\0');
    RETURN_IF_ERROR(readExact(input_, start, head.data(), head.size()));
    ASSIGN_OR_RETURN(keys,
                     deriveWinZipAesKeys(password, head.substr(0, salt_size), entry.aes_strength));
    // Two bytes match by chance for about 1 in 65536 wrong passwords, so success is not proof; the
    // MAC decides at the end of the data.
    if (static_cast<uint8_t>(head[salt_size]) != keys.verifier[0] ||
        static_cast<uint8_t>(head[salt_size + 1]) != keys.verifier[1]) {
      return withCause("zip: wrong password for " + entry.name, errArchiveWrongPassword);
    }
    return okStatus();
  }
  // Flag bit 6 marks PKWARE's strong encryption, whose data does not start with the 12-byte header
  // read below.
  if ((entry.flags & 0x0040) != 0) {
    return withCause("zip: strong encryption of " + entry.name + " is not supported",
                     errArchiveUnsupported);
  }
  // Also protects the subtraction of the header size in openEntry.
  if (entry.compressed_size < kZipCryptoHeaderSize) {
    return corrupt("encrypted data of " + entry.name + " too short");
  }
  std::array<char, kZipCryptoHeaderSize> header{};
  RETURN_IF_ERROR(readExact(input_, start, header.data(), header.size()));
  ZipCryptoKeys zip_crypto(password);
  zip_crypto.decrypt(header.data(), header.size());
  // The header has to be decrypted from its first byte, since the keystream for byte 11 depends on
  // the eleven plain bytes before it.
  if (static_cast<uint8_t>(header[11]) != zipCryptoCheckByte(entry)) {
    return withCause("zip: wrong password for " + entry.name, errArchiveWrongPassword);
  }
  return okStatus();
}

// Locates the data, verifies the password, cuts the encryption framing off the range and hands the
// rest to a ZipEntryStream.
Result<std::unique_ptr<ByteStream>> ZipReader::openEntry(size_t index, std::string_view password) {
  if (index >= entries_.size()) {
    return Error("zip: no entry " + std::to_string(index));
  }
  const ZipEntry& entry = entries_[index];
  ASSIGN_OR_RETURN(uint64_t start, dataOffset(entry));
  uint64_t payload = entry.compressed_size;
  Cipher cipher = Cipher::kNone;
  std::optional<ZipCryptoKeys> zip_crypto;
  std::unique_ptr<WinZipAesCipher> aes;
  if (entry.encrypted()) {
    WinZipAesKeys keys;
    // Must precede the subtractions below, because it has checked the strength and the minimum
    // size.
    RETURN_IF_ERROR(verifyPassword(entry, start, password, keys));
    if (entry.method == kZipMethodWinZipAes) {
      size_t salt_size = winZipAesSaltSize(entry.aes_strength);
      ASSIGN_OR_RETURN(aes, WinZipAesCipher::create(keys));
      // With strength 3 and 128 compressed bytes, start moves by 18 and the payload becomes 128 -
      // 28 = 100, which leaves the 10-byte MAC right behind it.
      start += salt_size + kWinZipAesVerifierSize;
      payload -= salt_size + kWinZipAesVerifierSize + kWinZipAesMacSize;
      cipher = Cipher::kAes;
    } else {
      std::array<char, kZipCryptoHeaderSize> header{};
      RETURN_IF_ERROR(readExact(input_, start, header.data(), header.size()));
      // The header is decrypted again because verifyPassword used keys of its own. The result is
      // not needed, but the payload can only be decrypted with keys that have advanced over these
      // 12 bytes.
      zip_crypto.emplace(password);
      zip_crypto->decrypt(header.data(), header.size());
      start += kZipCryptoHeaderSize;
      payload -= kZipCryptoHeaderSize;
      cipher = Cipher::kZipCrypto;
    }
  } else if (entry.method == kZipMethodWinZipAes) {
    // Without the flag no password check would run, and the ciphertext would be unpacked as if it
    // were plain data.
    return corrupt(entry.name + ": AES method without the encryption flag");
  }
  // The stream refers to the element in entries_ and to input_, so neither this reader nor the
  // input may go away while it is in use.
  auto stream = std::make_unique<ZipEntryStream>(input_, entry, start, payload);
  // An unsupported method is reported here, after the password check, so an encrypted entry with a
  // wrong password fails with the password error first.
  RETURN_IF_ERROR(stream->init(cipher, std::move(zip_crypto), std::move(aes)));
  return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace zandel
