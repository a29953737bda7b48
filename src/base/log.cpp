#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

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

void logV(const char* format, va_list args) {
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = prefix;
  line += formatV(format, args);
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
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
