// A request head as the server reads it (request line and header fields), and the framing
// rules it must meet before any handler sees it. No Beast here, so that the fuzz target and
// tests can drive the server's own head parser with plain bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zandel {

struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> fields;

  // Values of every field named `name` (case-insensitive), in order of arrival.
  void values(std::string_view name, std::vector<std::string_view>& out) const;
};

// The status the server answers a head with instead of serving it, 0 when it may be served:
// - Transfer-Encoding: 400 unless its codings form a well-formed list whose last and only
//   chunked coding is "chunked"; 501 when it names any other coding, which this server cannot
//   decode.
// - Host: 400 for an HTTP/1.1 request without exactly one Host field, and for two or more in
//   HTTP/1.0 (which may omit it).
int headRefusalStatus(const RequestHead& head);

// The head was larger than the cap it was read with (answered 431).
extern const Error errHeadTooLarge;

struct ParsedHead {
  RequestHead head;
  // Where the body (or the next request) starts in the bytes parsed.
  size_t consumed = 0;
};

// Parses the start of `bytes` as one request head, through the parser the connection uses,
// with at most `max_header_bytes` of head. Errors: errHeadTooLarge, or another error for a
// malformed or incomplete head (answered 400).
Result<ParsedHead> parseRequestHead(std::string_view bytes, size_t max_header_bytes);

}  // namespace zandel
