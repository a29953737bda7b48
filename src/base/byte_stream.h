// The two interfaces bytes flow through between subsystems: a sequential source and a
// sequential sink. The archive formats read and write through them; requests, files and the
// write limits wrap them.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace zandel {

// A sequential stream; read() returns 0 at the end.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<size_t> read(char* buffer, size_t n) = 0;
};

// A sequential output.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::string_view data) = 0;
};

}  // namespace zandel
