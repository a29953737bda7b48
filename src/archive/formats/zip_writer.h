// Streaming ZIP writer: entries go straight to a ByteSink, each file entry followed by a data
// descriptor (flag bit 3), so nothing is buffered beyond the compressor's window and one output
// chunk. The central directory is kept in memory (about 50 bytes plus the name per entry) and
// written by finish().
//
// Parallel compression (ZipWriterOptions::parallelism > 1): each entry's data is cut into blocks
// (deflate_blocks.h) compressed on the shared compressionPool(); the caller's thread keeps a
// queue of what is due (headers, blocks, descriptors) in archive order and writes it to the sink
// as the head becomes ready, encrypting there, so the sink sees one thread and the same entry
// order as without threads. At most twice `parallelism` blocks per writer are in flight; one
// more makes the caller wait for the head block (running it itself when no thread has started
// it). That bounds the memory of a writer to about
//   2 * parallelism * (block_bytes + 32 KiB dictionary + block_bytes of output)
// (with the defaults and 16 CPUs: 32 * 288 KiB = 9 MiB), plus one Deflate state of 256 KiB per
// compressing thread of the process. The bytes differ from the one-thread output (each block
// ends with a sync flush) but decode to the same data.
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
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/formats/deflate_blocks.h"
#include "archive/formats/io.h"
#include "base/error.h"

namespace zandel {

enum class ZipMethod { kStored, kDeflate };
enum class ZipEncryption { kNone, kZipCrypto, kAes128, kAes256 };

// Level 6 by default: on mixed files it packs about 3.5 % smaller than level 1 for about 20 %
// less throughput, while level 9 gains under 0.1 % for another 10 % of time (bench/zip_bench.sh).
inline constexpr int kZipDefaultLevel = 6;

struct ZipWriterOptions {
  // How many blocks this writer aims to keep compressing at once (it queues up to twice as many
  // on the pool). 1: everything on the caller's thread, no pool, as fast as one zlib core and
  // byte-identical to earlier versions; 0: the number of usable CPUs. Downloads pass 0; archive
  // creation may too.
  unsigned parallelism = 1;
  // Input bytes per parallel block. Smaller blocks start streaming sooner and spread small
  // archives better; each costs a sync flush (about 5 bytes) and a fresh dictionary.
  size_t block_bytes = size_t{128} * 1024;
  // Where blocks are compressed; null: compressionPool(). Must outlive the writer.
  WorkerPool* pool = nullptr;
};

struct ZipFileOptions {
  // Per entry, whatever the data: archive creation writes Deflate for every entry, as its
  // archives must. Downloads store already-compressed types: Deflate gains under 0.1 % on them
  // for a full zlib pass (level 1 costs as much as 6 there), Stored runs at memory speed.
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
  // `sink` must outlive the writer. Not thread-safe: one thread calls the writer and its entry
  // sinks, and only that thread writes to `sink`. Destroying a writer that has not finished
  // (the client left, the sink failed) drops its queued blocks at once; a block that is being
  // compressed finishes on its thread and is then freed. No thread ever waits on the writer.
  explicit ZipWriter(ByteSink& sink, ZipWriterOptions options = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder entry; "/" is appended to the name unless present. `mode` is the Unix mode (0 for
  // the default 0755); folders carry no data and are never encrypted.
  Status addFolder(std::string_view name, std::time_t mtime, uint32_t mode = 0,
                   ZipMethod method = ZipMethod::kStored);

  // Starts a file entry and returns the sink for its data (valid until finishFile()). `mode` 0
  // gives 0644. Names are written as given, with the UTF-8 flag. With parallelism, a write to
  // the entry sink may also write earlier, finished blocks to the archive's sink (and return
  // its error), and waits only when the writer's blocks in flight are at their bound.
  Result<ByteSink*> beginFile(std::string_view name, std::time_t mtime, uint32_t mode,
                              const ZipFileOptions& options);
  // Flushes the compressor, writes the MAC (AES) and the data descriptor.
  Status finishFile();

  // Writes the central directory and end records (finishing an open file first). The writer
  // is unusable afterwards. Nothing is written to the sink after an error.
  Status finish();

  // Bytes written to the sink so far (with parallelism, queued blocks are not counted yet).
  [[nodiscard]] uint64_t bytesWritten() const { return offset_; }

 private:
  class EntrySink;
  class FileSink;
  class BlockFileSink;
  struct CentralRecord;
  struct EntryCipher;
  struct EntryState;
  struct Pending;
  Status emit(std::string_view data);
  // Emits `bytes`, or queues them behind unwritten blocks; `record` (if not kNoRecord) starts
  // at their position.
  Status output(std::string bytes, size_t record);
  Status writeLocalHeader(size_t record);
  Status writeDescriptor(const CentralRecord& record);
  Status queueBlock(std::shared_ptr<DeflateBlock> block, std::shared_ptr<EntryState> entry,
                    bool stored);
  Status queueEntryEnd(std::shared_ptr<EntryState> entry);
  // Writes the queue's head while it is ready, then waits for heads until at most
  // `blocks_allowed` blocks are left in flight.
  Status drain(size_t blocks_allowed);
  Status writeHead();
  // Drops everything queued. Leaves file_ alone: it may be the caller.
  void abandon();

  static constexpr size_t kNoRecord = static_cast<size_t>(-1);

  ByteSink& sink_;
  ZipWriterOptions options_;
  size_t max_blocks_in_flight_ = 0;
  uint64_t offset_ = 0;
  std::vector<CentralRecord> records_;
  std::unique_ptr<EntrySink> file_;
  std::deque<Pending> pending_;
  size_t blocks_in_flight_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

// The name a ZIP entry is written under for the path `path` of a file on disk. Names on disk may
// hold backslashes and control characters, which some extractors take for folder separators or
// pass to a terminal: each backslash and each byte below 0x20 or equal to 0x7f becomes "_". The
// "/" separators between folder levels are kept; names on disk never hold one.
std::string zipEntryName(std::string_view path);

}  // namespace zandel
