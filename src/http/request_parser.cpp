/*
 * Turns the callbacks of Beast's incremental HTTP parser into a RequestHead of plain strings and
 * copies body bytes into memory the caller supplies. The request and field callbacks fill head_,
 * while takeBody moves body_data and body_room along as bytes arrive. parseRequestHead runs the
 * same parser once over a byte range and turns its error codes into Error values.
 */
#include "http/request_parser.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

namespace zandel {

namespace http = boost::beast::http;

void RequestParser::on_request_impl(http::verb /*method*/, string_view method_text,
                                    string_view target, int version, error_code& /*ec*/) {
  head_.method.assign(method_text.data(), method_text.size());
  head_.target.assign(target.data(), target.size());
  head_.version = version;
}

void RequestParser::on_response_impl(int /*code*/, string_view /*reason*/, int /*version*/,
                                     error_code& ec) {
  ec = http::error::bad_method;  // never called for requests
}

void RequestParser::on_field_impl(http::field /*name*/, string_view name_text, string_view value,
                                  error_code& /*ec*/) {
  head_.fields.emplace_back(std::string(name_text.data(), name_text.size()),
                            std::string(value.data(), value.size()));
}

size_t RequestParser::takeBody(string_view body, error_code& ec) {
  size_t n = std::min(body.size(), body_room);
  // With no room left, need_buffer pauses the parser until the reader sets body_data and body_room
  // again. With 4 bytes of room and 10 offered, 4 are consumed and 6 stay for a later call.
  if (n == 0) {
    ec = http::error::need_buffer;
    return 0;
  }
  std::memcpy(body_data, body.data(), n);
  body_data += n;
  body_room -= n;
  return n;
}

Result<ParsedHead> parseRequestHead(std::string_view bytes, size_t max_header_bytes) {
  RequestParser parser;
  // Clamped because a plain cast would wrap: a cap of 2^32 would become 0.
  parser.header_limit(static_cast<uint32_t>(
      std::min<size_t>(max_header_bytes, std::numeric_limits<uint32_t>::max())));
  // Without this, a large declared Content-Length would fail the parse on Beast's default body
  // limit, though only the head matters here.
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  size_t consumed = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::header_limit) {
    return errHeadTooLarge;
  }
  if (ec == http::error::need_more) {
    return Error("incomplete request head");
  }
  if (ec) {
    return Error("malformed request head: " + ec.message());
  }
  return ParsedHead{parser.head(), consumed};
}

}  // namespace zandel
