// The connection's request parser (inside src/http only: it is a Beast parser).
//
// It keeps the head in plain strings (Beast's own field container refuses single values over
// 64 KiB, and the head may hold up to 1 MiB) and hands body bytes straight into the buffer of
// whoever reads the body, like Beast's buffer body.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/request_head.h"

namespace zandel {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() = default;

  [[nodiscard]] const RequestHead& head() const { return head_; }
  // Where the next body bytes go; after a read, `body_room` is what is left of it.
  char* body_data = nullptr;
  size_t body_room = 0;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb method, string_view method_text, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view name_text, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& /*ec*/) override {}
  void on_body_init_impl(const boost::optional<uint64_t>& /*content_length*/,
                         error_code& /*ec*/) override {}
  size_t on_body_impl(string_view body, error_code& ec) override { return takeBody(body, ec); }
  void on_chunk_header_impl(uint64_t /*size*/, string_view /*extensions*/,
                            error_code& /*ec*/) override {}
  size_t on_chunk_body_impl(uint64_t /*remain*/, string_view body, error_code& ec) override {
    return takeBody(body, ec);
  }
  void on_finish_impl(error_code& /*ec*/) override {}

  size_t takeBody(string_view body, error_code& ec);

  RequestHead head_;
};

}  // namespace zandel
