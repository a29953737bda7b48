// Streaming ZIP writer: entries go straight to a ByteSink, each file entry followed by a data
// descriptor (flag bit 3), so nothing is buffered beyond the compressor's window and one output
// chunk. The central directory is kept in memory (about 50 bytes plus the name per entry) and
// written by finish().
//
// ZIP64: local headers carry no ZIP64 extra (sizes and CRC are 0 there and come after the
// data); a data descriptor uses 8-byte sizes only when a size reached 0xFFFFFFFF, and the
// central directory gets a ZIP64 extra for any size or offset that needs it, plus the ZIP64 end
// record and locator when the count, the directory size or its offset does. Readers that work
// from the central directory (unzip, 7zz, bsdtar) accept this; it avoids marking every entry as
// ZIP64, which older readers refuse.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/formats/io.h"
#include "base/error.h"

namespace zandel {

enum class ZipMethod { kStored, kDeflate };
enum class ZipEncryption { kNone, kZipCrypto, kAes128, kAes256 };

// Level 6 by default: on mixed files it packs about 3.5 % smaller than level 1 for about 20 %
// less throughput, while level 9 gains under 0.1 % for another 10 % of time (bench/zip_bench.sh).
inline constexpr int kZipDefaultLevel = 6;

struct ZipFileOptions {
  ZipMethod method = ZipMethod::kDeflate;
  int level = kZipDefaultLevel;  // zlib level 1..9 (0 behaves as Stored inside Deflate)
  ZipEncryption encryption = ZipEncryption::kNone;
  std::string password;  // required for any encryption
};

// DOS time and date words for `time` in the local zone: (0, 0) for time 0; a year before 1980
// gives the date 1980-01-01 (the time word keeps the clock time); after 2107, 2107-12-31.
struct DosDateTime {
  uint16_t time = 0;
  uint16_t date = 0;
};
DosDateTime msdosTime(std::time_t time);

class ZipWriter {
 public:
  // `sink` must outlive the writer. Not thread-safe.
  explicit ZipWriter(ByteSink& sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder entry; "/" is appended to the name unless present. `mode` is the Unix mode (0 for
  // the default 0755); folders carry no data and are never encrypted.
  Status addFolder(std::string_view name, std::time_t mtime, uint32_t mode = 0,
                   ZipMethod method = ZipMethod::kStored);

  // Starts a file entry and returns the sink for its data (valid until finishFile()). `mode` 0
  // gives 0644. Names are written as given, with the UTF-8 flag.
  Result<ByteSink*> beginFile(std::string_view name, std::time_t mtime, uint32_t mode,
                              const ZipFileOptions& options);
  // Flushes the compressor, writes the MAC (AES) and the data descriptor.
  Status finishFile();

  // Writes the central directory and end records (finishing an open file first). The writer
  // is unusable afterwards. Nothing is written to the sink after an error.
  Status finish();

  // Bytes written to the sink so far.
  [[nodiscard]] uint64_t bytesWritten() const { return offset_; }

 private:
  class FileSink;
  struct CentralRecord;
  Status emit(std::string_view data);
  Status writeLocalHeader(CentralRecord& record);

  ByteSink& sink_;
  uint64_t offset_ = 0;
  std::vector<CentralRecord> records_;
  std::unique_ptr<FileSink> file_;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace zandel
