// Reader for ZIP archives (PKWARE layout, ZIP64, ZipCrypto and WinZip AES).
//
// The directory comes from the central directory only; local headers are consulted just to find
// where an entry's data begins. Entry data is a stream (Stored or Deflate) whose last read checks
// the size and the CRC (and the WinZip AES authentication code).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/formats/io.h"
#include "archive/formats/zip_crypto.h"
#include "base/error.h"

namespace zandel {

inline constexpr uint16_t kZipMethodStored = 0;
inline constexpr uint16_t kZipMethodDeflate = 8;
inline constexpr uint16_t kZipMethodWinZipAes = 99;
inline constexpr uint16_t kZipFlagEncrypted = 0x0001;
inline constexpr uint16_t kZipFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kZipFlagUtf8 = 0x0800;

// One central-directory entry, fields as stored (sizes and offset after ZIP64 widening).
struct ZipEntry {
  std::string name;  // bytes as stored; directories keep their trailing "/"
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;  // as stored: 99 for WinZip AES (see actual_method)
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  std::string extra;  // the central header's extra field
  uint32_t external_attributes = 0;
  uint32_t mode = 0;  // Unix mode (high 16 bits of the attributes) when made on Unix, else 0
  bool is_dir = false;
  int aes_strength = 0;             // 1/2/3 for WinZip AES-128/192/256, 0 otherwise
  uint16_t aes_vendor_version = 0;  // 1 = AE-1 (CRC checked), 2 = AE-2 (CRC field 0)
  uint16_t actual_method = 0;       // the compression method under any encryption

  [[nodiscard]] bool encrypted() const { return (flags & kZipFlagEncrypted) != 0; }
};

class ZipReader {
 public:
  // Most entries and the largest central directory accepted (errArchiveTooLarge beyond).
  static constexpr uint64_t kMaxEntries = 1'000'000;
  static constexpr uint64_t kMaxCentralDirectoryBytes = 256ull << 20;

  // Reads the directory of the archive in `input`, which must outlive the reader and the streams.
  // Errors: errArchiveCorrupt (no end record, bad offsets), errArchiveTooLarge, read errors.
  static Result<std::unique_ptr<ZipReader>> open(ReadAt& input);

  [[nodiscard]] const std::vector<ZipEntry>& entries() const { return entries_; }

  // The entry's uncompressed data. `password` is used only for encrypted entries: none gives
  // errArchiveNeedsPassword, a failed verifier or check byte errArchiveWrongPassword. While
  // reading: damage gives errArchiveCorrupt; for ZipCrypto, a CRC or Deflate failure gives
  // errArchiveWrongPassword, because its one check byte lets 1 wrong password in 256 through and
  // the cipher has no integrity check that could tell such a password from damage.
  // Methods other than Stored and Deflate give errArchiveUnsupported.
  Result<std::unique_ptr<ByteStream>> openEntry(size_t index, std::string_view password = {});

  // Checks a password cheaply (AES verifier or ZipCrypto check byte) without reading the data.
  // Ok for an entry that is not encrypted.
  Status checkPassword(size_t index, std::string_view password);

 private:
  explicit ZipReader(ReadAt& input) : input_(input) {}
  Status readDirectory();
  Result<uint64_t> dataOffset(const ZipEntry& entry);
  // Checks `password` for the encrypted entry whose data starts at `start`; fills `keys` for AES.
  Status verifyPassword(const ZipEntry& entry, uint64_t start, std::string_view password,
                        WinZipAesKeys& keys);

  ReadAt& input_;
  std::vector<ZipEntry> entries_;
};

}  // namespace zandel
