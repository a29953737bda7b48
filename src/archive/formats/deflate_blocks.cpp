#include "archive/formats/deflate_blocks.h"

#include <zlib.h>

#include <algorithm>

namespace zandel {
namespace {

// A raw Deflate state kept per thread: setting one up allocates about 256 KiB, more than the
// work of a small block, so each thread keeps its own and only resets it between blocks.
class ThreadDeflater {
 public:
  ThreadDeflater() = default;
  ThreadDeflater(const ThreadDeflater&) = delete;
  ThreadDeflater& operator=(const ThreadDeflater&) = delete;
  ~ThreadDeflater() { release(); }

  // A state at `level` with no history, or null when zlib cannot allocate one.
  z_stream* acquire(int level) {
    if (ready_ && level == level_) {
      return deflateReset(&z_) == Z_OK ? &z_ : nullptr;
    }
    release();
    z_ = z_stream{};
    if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return nullptr;
    }
    ready_ = true;
    level_ = level;
    return &z_;
  }

 private:
  void release() {
    if (ready_) {
      deflateEnd(&z_);
      ready_ = false;
    }
  }
  z_stream z_{};
  int level_ = 0;
  bool ready_ = false;
};

thread_local ThreadDeflater thread_deflater;

size_t poolStackBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return size_t{8} << 20;  // instrumented frames are several times larger
#else
  return size_t{512} << 10;
#endif
}

}  // namespace

DeflateBlock::DeflateBlock(std::string input, size_t dictionary_bytes, int level, End end)
    : input_(std::move(input)),
      dictionary_bytes_(std::min(dictionary_bytes, input_.size())),
      input_bytes_(input_.size() - dictionary_bytes_),
      level_(level),
      end_(end) {}

bool DeflateBlock::claim() {
  int expected = kQueued;
  return state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
}

void DeflateBlock::markDone() {
  std::lock_guard lock(mutex_);
  state_.store(kDone, std::memory_order_release);
  finished_.notify_all();
}

void DeflateBlock::run() {
  if (claim()) {
    compress();
    markDone();
  }
}

void DeflateBlock::wait() {
  run();
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return done(); });
}

void DeflateBlock::cancel() {
  if (claim()) {
    input_ = std::string();
    markDone();  // ok_ stays false
  }
}

void DeflateBlock::compress() {
  const char* data = input_.data() + dictionary_bytes_;
  crc_ = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data), input_bytes_));
  if (level_ == kBlockStored) {
    input_.erase(0, dictionary_bytes_);
    output_ = std::move(input_);
    ok_ = true;
    return;
  }
  z_stream* z = thread_deflater.acquire(std::clamp(level_, 0, 9));
  if (z == nullptr) {
    return;
  }
  if (dictionary_bytes_ > 0 &&
      deflateSetDictionary(z, reinterpret_cast<const Bytef*>(input_.data()),
                           static_cast<uInt>(dictionary_bytes_)) != Z_OK) {
    return;
  }
  const int flush = end_ == End::kFinish ? Z_FINISH : Z_SYNC_FLUSH;
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z->avail_in = static_cast<uInt>(input_bytes_);
  // The bound covers the data; the sync flush adds a few bytes more, and the loop grows the
  // buffer should zlib still need room.
  output_.resize(deflateBound(z, static_cast<uLong>(input_bytes_)) + 16);
  size_t produced = 0;
  for (;;) {
    z->next_out = reinterpret_cast<Bytef*>(output_.data() + produced);
    z->avail_out = static_cast<uInt>(output_.size() - produced);
    int rc = ::deflate(z, flush);
    produced = output_.size() - z->avail_out;
    if (rc == Z_STREAM_ERROR) {
      return;
    }
    bool complete = flush == Z_FINISH ? rc == Z_STREAM_END : z->avail_out != 0;
    if (complete) {
      break;
    }
    output_.resize(output_.size() + output_.size() / 2 + 64);
  }
  output_.resize(produced);
  input_ = std::string();
  ok_ = true;
}

WorkerPool& compressionPool() {
  // Never destroyed: detached blocks may still run while the process exits. At a lower
  // priority, as the bcrypt pool: a large download then yields the CPU to the I/O threads.
  static auto* pool = new WorkerPool(WorkerPool::Options{.max_threads = usableCpuCount(),
                                                         .stack_bytes = poolStackBytes(),
                                                         .idle_seconds = 30,
                                                         .nice = 10});
  return *pool;
}

}  // namespace zandel
