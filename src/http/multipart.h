// Streaming multipart/form-data reading: parts in order, each part's headers (capped), its
// form field name and file name (the "filename" parameter, or RFC 2231 "filename*"), and its
// body as a stream that ends at the next boundary. Nothing is buffered beyond one window, so
// files of any size pass through; boundaries split across reads are found all the same. A body
// that ends inside a part is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zandel {

// A media-type header value split into its type and parameters (names lower-cased). RFC 2231
// "name*=charset''percent-encoded" parameters are decoded into "name". Returns nullopt when
// the value is malformed.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
std::optional<MediaType> parseMediaType(std::string_view value);
// Formats `type` with parameters: tokens stay plain, other ASCII values are quoted, values
// with bytes beyond ASCII are written as name*=utf-8''percent-encoded.
std::string formatMediaType(std::string_view type,
                            const std::vector<std::pair<std::string, std::string>>& params);

// Where the body bytes come from (the request in the server, a string in tests).
class MultipartSource {
 public:
  virtual ~MultipartSource() = default;
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
};

class MultipartReader {
 public:
  // `content_type` is the request's Content-Type; errors when it is not multipart with a
  // boundary.
  static Result<MultipartReader> open(std::string_view content_type, MultipartSource* source);

  struct Part {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string form_name;
    // The "filename" parameter as sent (decoded), and its last path element as the reader
    // reports it ("" when the part has no file name).
    std::string raw_filename;
    std::string filename;
  };

  // The next part's headers; nullopt at the end of the body. Skips what is left of the
  // current part.
  Result<std::optional<Part>> nextPart();
  // Reads the current part's body; 0 at its end.
  Result<size_t> read(char* buffer, size_t size);

 private:
  MultipartReader(const std::string& boundary, MultipartSource* source);
  // Makes at least `want` bytes available in the window unless the input ends first.
  Status fill(size_t want);
  // One read of the source into the free end of the window (moving or growing it first when
  // little room is left).
  Status readMore();
  [[nodiscard]] std::string_view unread() const { return {window_.data() + start_, end_ - start_}; }
  // Finds how many unread bytes certainly belong to the current part (safe_) and whether the
  // delimiter that ends it follows them (boundary_next_).
  Status scanPart();
  // Where the current part ends within `data`, searching from `from` (moved on past what
  // needs no second look). With `boundary`, the part ends after `safe` bytes; otherwise the
  // first `safe` bytes are certainly the part's, and `hit` tells that a possible delimiter
  // waits for more bytes right after them.
  struct PartEnd {
    size_t safe;
    bool boundary;
    bool hit;
  };
  [[nodiscard]] PartEnd findPartEnd(std::string_view data, size_t& from) const;
  // Reads from the source straight into `buffer` (after the few bytes left in the window)
  // and returns how many of them are the part's; the rest goes back to the window.
  Result<size_t> readDirect(char* buffer, size_t size);
  enum class Boundary { yes, no, undecided };
  [[nodiscard]] Boundary classify(std::string_view after) const;

  std::string delimiter_;  // "\r\n--" + boundary
  MultipartSource* source_;
  // Bytes [start_, end_) of window_ are read and not yet consumed. The source reads straight
  // into the window, so a body byte is copied once on its way to the caller.
  std::vector<char> window_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t safe_ = 0;
  bool boundary_next_ = false;
  bool input_done_ = false;
  bool in_part_ = false;
  bool finished_ = false;
  bool started_ = false;
};

}  // namespace zandel
