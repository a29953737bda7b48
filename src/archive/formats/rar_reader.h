// Listing of RAR archives, versions 4.x and 5.0: the headers in stored order, nothing
// decompressed. Archives with encrypted headers are opened with a password; an entry whose data
// alone is encrypted is listed only with a password, which RAR 5 checks against the entry's
// password check value (RAR 4 stores none, so there any password lists).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/formats/io.h"
#include "base/error.h"

namespace zandel {

enum class RarFormat { kRar4, kRar5 };

enum class RarLinkKind { kNone, kUnixSymlink, kWindowsSymlink, kJunction, kHardlink, kFileCopy };

// One file or directory header.
struct RarEntry {
  std::string name;  // "/" between path components, UTF-8
  uint64_t unpacked_size = 0;
  uint64_t packed_size = 0;
  bool is_dir = false;
  // UTC; 0 when the header holds none. RAR 4 stores a DOS time without a zone, read as UTC.
  std::time_t mtime = 0;
  bool data_encrypted = false;
  bool header_encrypted = false;
  bool solid = false;   // the entry continues the previous entry's compression state
  bool stored = false;  // no compression
  uint8_t host_os = 0;
  uint64_t attributes = 0;
  std::optional<uint32_t> crc;  // RAR 5 with data encryption may store a password-dependent CRC
  RarLinkKind link_kind = RarLinkKind::kNone;
  std::string link_target;  // RAR 5 redirection records only (RAR 4 keeps the target as data)
};

// Limits enforced on every archive; beyond them reading fails with errArchiveTooLarge.
inline constexpr size_t kRarMaxHeaderSize = size_t{2} * 1024 * 1024;
inline constexpr size_t kRarMaxEntries = 1'000'000;
inline constexpr size_t kRarMaxHeaders = 4'000'000;
inline constexpr size_t kRarMaxKeyDerivations = 8;

// The reader's three password conditions, told apart with Error::is(): the headers are
// encrypted and no password was given (from open()); an entry's data is encrypted and no
// password was given (from next()); the password is wrong (errArchiveWrongPassword, from either).
// The first two also count as errArchiveNeedsPassword.
extern const Error errRarHeadersEncrypted;
extern const Error errRarDataEncrypted;

// Reads the headers of one archive one at a time. Keeps a reference to `input`, which must
// outlive it. Errors: the password conditions above, errArchiveCorrupt (also truncation and a
// missing end of archive), errArchiveUnsupported (volumes, self-extracting archives, old
// formats), errArchiveTooLarge.
class RarReader {
 public:
  // Reads the signature and the archive-wide headers. An empty password means none.
  static Result<std::unique_ptr<RarReader>> open(ReadAt& input, std::string_view password);
  ~RarReader();
  RarReader(const RarReader&) = delete;
  RarReader& operator=(const RarReader&) = delete;

  // The next entry, or nullopt once the end-of-archive header has been read.
  Result<std::optional<RarEntry>> next();

  [[nodiscard]] RarFormat format() const;
  [[nodiscard]] bool solid() const;
  [[nodiscard]] bool headersEncrypted() const;

 private:
  struct State;
  explicit RarReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A whole listing, for callers that want every entry or an error.
struct RarArchive {
  RarFormat format = RarFormat::kRar4;
  bool solid = false;
  bool headers_encrypted = false;
  std::vector<RarEntry> entries;

  static Result<RarArchive> open(ReadAt& input, std::string_view password);
};

}  // namespace zandel
