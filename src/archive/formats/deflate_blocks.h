// One Deflate stream cut into blocks that are compressed independently, so the blocks of a large
// entry (and the entries of an archive) can be compressed on several threads and joined in order.
//
// Every block but the last ends with a sync flush (an empty stored block): that byte-aligns it and
// leaves the final-block bit clear, so the next block's output simply follows. The last block
// ends with Z_FINISH. Each block is primed with up to 32 KiB of the input before it as its
// dictionary, so matches still reach across the cut and the joined stream packs within a
// fraction of a percent of one made in a single pass. Each block carries the CRC-32 of its own
// input; the entry's CRC is crc32_combine over them, in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/worker_pool.h"

namespace zandel {

// How far back Deflate matches reach, and so the useful size of a block's dictionary.
inline constexpr size_t kDeflateWindow = size_t{32} * 1024;

// Level of a block whose bytes are only copied (and checksummed): the data of a Stored entry.
inline constexpr int kBlockStored = -1;

// One block of work. Built and collected on the stream's thread; run() on any thread.
// Thread-safe: run(), cancel() and wait() may race, exactly one of them does the work.
class DeflateBlock {
 public:
  enum class End { kSyncFlush, kFinish };

  // `input` holds `dictionary_bytes` of preceding data, then the block's own bytes. `level` is a
  // zlib level 0..9 or kBlockStored.
  DeflateBlock(std::string input, size_t dictionary_bytes, int level, End end);
  DeflateBlock(const DeflateBlock&) = delete;
  DeflateBlock& operator=(const DeflateBlock&) = delete;

  // Does the work unless someone else started it or it was cancelled. Never blocks.
  void run();
  // Runs the block here if nobody has started it, else waits for the thread that has.
  void wait();
  // Drops a block that has not started, releasing its input now; a running block finishes.
  void cancel();
  [[nodiscard]] bool done() const { return state_.load(std::memory_order_acquire) == kDone; }

  // Valid once done(): false when zlib failed or the block was cancelled.
  [[nodiscard]] bool ok() const { return ok_; }
  // The compressed (or copied) bytes; the collector may encrypt them in place.
  std::string& output() { return output_; }
  [[nodiscard]] uint32_t crc() const { return crc_; }
  [[nodiscard]] size_t inputBytes() const { return input_bytes_; }

 private:
  enum State { kQueued, kRunning, kDone };
  bool claim();
  void compress();
  void markDone();

  std::string input_;
  std::string output_;
  size_t dictionary_bytes_;
  size_t input_bytes_;
  int level_;
  End end_;
  uint32_t crc_ = 0;
  bool ok_ = false;
  std::atomic<int> state_{kQueued};
  std::mutex mutex_;
  std::condition_variable finished_;
};

// The process-wide threads that compress blocks: at most one per usable CPU, started on demand,
// at niceness 10, shared by every stream. Its tasks never block, and a stream that waits for a
// block nobody has started runs it itself, so streams sharing the pool always progress; the
// queue is first in, first out and each stream keeps only a few blocks in it, which shares the
// threads fairly.
WorkerPool& compressionPool();

}  // namespace zandel
