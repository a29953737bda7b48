/*
 * Moves bytes out of files, memory and streams in loops that absorb short reads and EINTR. The
 * readAt methods take an explicit offset and keep no position between calls, while copyOpenFile
 * advances the descriptor's own offset, so it copies from wherever that stands. copyRegularFile
 * only opens and closes the descriptor around it.
 */
#include "archive/formats/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zandel {

Result<std::unique_ptr<FileReadAt>> FileReadAt::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return systemError("open " + path, errno);
  }
  return adopt(fd, path);
}

Result<std::unique_ptr<FileReadAt>> FileReadAt::adopt(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    return systemError("stat " + path, error);
  }
  return std::unique_ptr<FileReadAt>(new FileReadAt(fd, static_cast<uint64_t>(info.st_size)));
}

FileReadAt::~FileReadAt() { ::close(fd_); }

Result<size_t> FileReadAt::readAt(uint64_t offset, char* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    // A short read resumes where it stopped: of 100 bytes wanted at 1000, 60 arrive, then 40 are
    // asked for at 1060.
    ssize_t got = ::pread(fd_, buffer + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("read", errno);
    }
    if (got == 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

Result<size_t> MemoryReadAt::readAt(uint64_t offset, char* buffer, size_t n) {
  // Also keeps the subtraction below from wrapping; with 10 bytes held, offset 8 and n 5 give 2.
  if (offset >= bytes_.size()) {
    return size_t{0};
  }
  size_t count = std::min<uint64_t>(n, bytes_.size() - offset);
  std::memcpy(buffer, bytes_.data() + offset, count);
  return count;
}

Result<std::string> readAll(ByteStream& stream, size_t limit) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, stream.read(buffer, sizeof buffer));
    if (n == 0) {
      return out;
    }
    // Tested before appending, so a stream of exactly `limit` bytes still passes.
    if (out.size() + n > limit) {
      return Error("stream longer than " + std::to_string(limit) + " bytes");
    }
    out.append(buffer, n);
  }
}

Status copyOpenFile(int fd, const std::string& path, ByteSink& sink,
                    const std::function<Status()>& alive) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return systemError("stat " + path, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return okStatus();
  }
  std::vector<char> buffer(size_t{256} << 10);
  for (;;) {
    // Asked again after an interrupted read too.
    RETURN_IF_ERROR(alive());
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return systemError("read " + path, errno);
    }
    if (got == 0) {
      return okStatus();
    }
    RETURN_IF_ERROR(sink.write(std::string_view(buffer.data(), static_cast<size_t>(got))));
  }
}

Status copyRegularFile(const std::string& path, ByteSink& sink,
                       const std::function<Status()>& alive) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before the type check.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return systemError("open " + path, errno);
  }
  Status copied = copyOpenFile(fd, path, sink, alive);
  ::close(fd);
  return copied;
}

}  // namespace zandel
