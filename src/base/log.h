// The process logger.
//
// Diagnostics go to standard error, one line per call, prefixed with the local date and time
// ("2026/11/12 08:09:35 "). Each line is written with a single write so that lines from
// concurrent threads never interleave. Control bytes in the formatted text (below 0x20, and
// 0x7f) are written as escapes (\n, \r, \t, \xNN), so a call is always exactly one line,
// whatever a request put into the names it logs; one trailing line end is the line's own.
// Standard output is reserved for the banner and the start-up lines (printStdout). Secrets are
// never passed here.
#pragma once

#include <string_view>

namespace zandel {

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs the line and ends the process with status 1.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes to standard output and flushes, for the start-up lines.
void printStdout(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zandel
