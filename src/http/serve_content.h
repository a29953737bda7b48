// Serving one representation (a file or bytes in memory) the way a standard HTTP server does:
// conditional requests, byte ranges (single and multipart), HEAD, and the validators and
// content type that go with them.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/request.h"
#include "http/response.h"

namespace zandel {

// What serveContent sends. Either bytes in memory (`fd` < 0) or an open file of `size` bytes.
struct ContentSource {
  // Only its extension matters (for the content type); a path is fine.
  std::string name;
  // Seconds since the epoch; 0 means unknown: no Last-Modified and no date conditions.
  time_t modified_time = 0;
  // A strong validator, quotes included ("\"abc\""), or "" for none.
  std::string etag;
  // Bytes in memory. They are handed to the response without a copy, so they must stay valid
  // until the response has been sent (embedded files and other static bytes).
  std::string_view data;
  // An open, readable file; the caller keeps it open until serveContent returns and closes it.
  int fd = -1;
  // The file's size; bytes in memory count data.size() instead.
  uint64_t size = 0;

  static ContentSource inMemory(std::string name, std::string_view data, std::string etag = {});
  static ContentSource openFile(std::string name, int fd, uint64_t size, time_t modified_time,
                                std::string etag = {});
};

// Answers `req` with `content`.
//
// Keeps a Content-Type (and an ETag) the handler set; otherwise takes the type from the name's
// extension, or sniffs the first 512 bytes. Evaluates If-Match, If-Unmodified-Since (412),
// If-None-Match, If-Modified-Since (304), If-Range and Range (206, multipart/byteranges for
// several ranges, 416 for ranges that cannot be met). Files are streamed in pieces of at most
// contentChunkBytes through Response::sendFile; sending stops at the first failed write or when
// the client has gone away. For HEAD the answer carries the same headers and the file is not
// read beyond the bytes sniffed for its type.
void serveContent(Request& req, Response& res, const ContentSource& content);

// The largest piece of a file handed to Response::sendFile at once.
inline constexpr uint64_t contentChunkBytes = uint64_t{1} << 20;

// One satisfiable range of a representation: `length` bytes from `start`, length > 0.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// None of the requested ranges overlaps the representation.
extern const Error errRangeNotSatisfiable;

// Parses a Range header value ("bytes=0-99,-500") against a representation of `size` bytes, in
// the order the ranges were given. An empty header, or one listing no range, gives an empty list.
// Ends beyond the size are lowered to it; ranges that start at or beyond the size are dropped,
// and errRangeNotSatisfiable is returned when that leaves none. Any other unit or malformed
// range fails with an error "invalid range".
Result<std::vector<ByteRange>> parseRanges(std::string_view header, uint64_t size);

// Parses the three forms of HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". The weekday is not checked
// against the date. Returns nullopt for anything else.
std::optional<time_t> parseHttpDate(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(time_t time);

}  // namespace zandel
