#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace zandel {
namespace {

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<size_t>(n);
  }
}

std::string formatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) {
    return {};
  }
  std::string text(static_cast<size_t>(size), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format,
                 args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  return text;
}

// Appends `text` with every control byte written as a visible escape: a name or path from a
// request that holds a line end cannot start a line of its own in the log.
void appendEscaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 15];
    }
  }
}

void logV(const char* format, va_list args) {
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text = formatV(format, args);
  std::string_view message = text;
  if (message.ends_with('\n')) {
    message.remove_suffix(1);  // the line's own end, which every line gets below
  }
  std::string line = prefix;
  line.reserve(line.size() + message.size() + 1);
  appendEscaped(line, message);
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

}  // namespace

void logLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logV(format, args);
  va_end(args);
}

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logV(format, args);
  va_end(args);
  std::fflush(stdout);
  std::_Exit(1);
}

void printStdout(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  std::fflush(stdout);
}

}  // namespace zandel
