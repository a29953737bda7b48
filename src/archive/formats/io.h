// The byte sources and sinks the archive formats read from and write to. Readers get random
// access (the central directory of a ZIP and the header of a 7z sit at the end); entry data
// comes out as a stream; writers stream into any sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"

namespace zandel {

// Random-access input. Implementations must be safe for one reader at a time.
class ReadAt {
 public:
  virtual ~ReadAt() = default;
  [[nodiscard]] virtual uint64_t size() const = 0;
  // Reads up to `n` bytes at `offset`; fewer only at the end of the input.
  virtual Result<size_t> readAt(uint64_t offset, char* buffer, size_t n) = 0;
};

// An open file as ReadAt (pread). Owns the descriptor.
class FileReadAt final : public ReadAt {
 public:
  static Result<std::unique_ptr<FileReadAt>> open(const std::string& path);
  // Takes over the open file `fd` (closed on failure too); `path` names it in errors.
  static Result<std::unique_ptr<FileReadAt>> adopt(int fd, const std::string& path);
  ~FileReadAt() override;
  FileReadAt(const FileReadAt&) = delete;
  FileReadAt& operator=(const FileReadAt&) = delete;
  [[nodiscard]] uint64_t size() const override { return size_; }
  Result<size_t> readAt(uint64_t offset, char* buffer, size_t n) override;

 private:
  FileReadAt(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// Bytes in memory as ReadAt (the bytes must outlive it).
class MemoryReadAt final : public ReadAt {
 public:
  explicit MemoryReadAt(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] uint64_t size() const override { return bytes_.size(); }
  Result<size_t> readAt(uint64_t offset, char* buffer, size_t n) override;

 private:
  std::string_view bytes_;
};

// Streams the regular file at `path` into `sink`. The file is opened without following a link
// and without blocking, and anything but a regular file (pipe, device, socket) gives no bytes:
// reading those may never end. `alive` is asked before every read; its error ends the copy.
Status copyRegularFile(const std::string& path, ByteSink& sink,
                       const std::function<Status()>& alive);
// The same for a file already open (left open): `fd` should have been opened with O_NONBLOCK
// for the reason above; `path` names it in errors.
Status copyOpenFile(int fd, const std::string& path, ByteSink& sink,
                    const std::function<Status()>& alive);

// Reads a whole stream (tests and small entries); fails beyond `limit` bytes.
Result<std::string> readAll(ByteStream& stream, size_t limit);

}  // namespace zandel
