// The HTTP/1.1 server.
//
// One io_context, run by one thread per core, owns every socket; each connection is a coroutine
// that waits up to `idle_timeout` for the next request, reads the head within
// `read_header_timeout`, then serves the request as its route's policy says (route_policy):
// - short handlers run on the worker pool once the connection has read their whole body (up to
//   their cap plus one byte) without a thread;
// - streaming handlers (large uploads, downloads) run on bounded pools of their own, once the
//   first body bytes are there, and read and write the socket themselves;
// - handlers that answer from memory run on the I/O thread.
// A body read or answer write that makes no progress for `inactivity_timeout` ends the request
// and its connection. A file range that would block a handler's thread is handed to the I/O
// thread, which sends it (and whatever the handler wrote after it) in order. A request is
// cancelled when its client goes away: noticed by a watch on the socket once the body has been
// read, and by any failed read or write. Each peer address may hold `max_connections_per_peer`
// connections, except the uncapped peers (trusted proxies carry many clients).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_range.h"
#include "http/handler.h"
#include "http/route_policy.h"

namespace zandel {

class HttpServer {
 public:
  struct Options {
    // "host:port"; an empty host binds every interface, an empty port picks a free one.
    std::string address;
    Handler handler;
    // The policy of a request by its method and the path it reaches (policyForMethod of the
    // route's policy); null: every request is a short handler with the default body cap.
    std::function<RoutePolicy(std::string_view method, std::string_view path)> route_policy;
    std::chrono::milliseconds read_header_timeout = std::chrono::seconds(15);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
    std::chrono::milliseconds inactivity_timeout = std::chrono::seconds(60);
    // Request line plus header fields; beyond it the answer is 431.
    size_t max_header_bytes = (size_t{1} << 20) + 4096;
    // 0: one per CPU the process may use.
    unsigned io_threads = 0;
    // Body bytes that all connections together hold for short handlers that have not started,
    // beyond the first 64 KiB of each; a connection that needs more waits for room (without a
    // thread). Bodies are read before the handler checks the session: without a bound, clients
    // that are not even logged in could make the server hold a full body per connection.
    size_t early_body_budget = size_t{256} << 20;
    // Open connections one peer address may hold; a connection beyond it is closed at once.
    // 0: no cap.
    size_t max_connections_per_peer = 256;
    std::vector<IpRange> uncapped_peers;
  };

  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. The error text names the address, like "listen tcp 127.0.0.1:80: ...".
  Status listen();
  // The bound port (after listen()).
  [[nodiscard]] uint16_t port() const;
  // Serves until the listener fails (the result is that error) or stop() is called (ok).
  Status serve();
  // Stops serving: closes the listener and every connection; serve() returns once running
  // handlers have finished. Safe from any thread.
  void stop();

  class Impl;  // defined with the connection code, the only place that sees Beast

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zandel
