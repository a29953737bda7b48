// A connection the HTTP server hands over to another protocol (WebSocket).
//
// A route marked as an upgrade (RoutePolicy::upgrade) runs its handler as usual on a worker: it
// checks the request and either answers it or calls Response::switchProtocols. In the second case
// the connection, back on its I/O thread, stops serving HTTP and moves its stream, the bytes it
// read past the head, and the head as a Beast request into an UpgradedConnection for the
// handler's UpgradeHandler, which then owns the socket. Beast and Asio types: include only where
// Beast may be used (src/http/, src/agent/).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/response.h"

namespace zandel {

struct UpgradedConnection {
  explicit UpgradedConnection(boost::beast::tcp_stream released) : stream(std::move(released)) {}

  boost::beast::tcp_stream stream;
  // Bytes that arrived after the head. A client that follows the handshake rules sends nothing
  // before the server's answer, so this is normally empty.
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::empty_body> head;
};

}  // namespace zandel
