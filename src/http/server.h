// The HTTP/1.1 server.
//
// One io_context, run by one thread per core, owns every socket; each connection is a coroutine
// that waits up to `idle_timeout` for the next request, reads the head within
// `read_header_timeout`, then hands the request to the handler. Handlers run on the worker pool
// (they block on SQLite, files, bcrypt), except those that `runs_inline` names, which answer
// from memory and run on the I/O thread. Bodies have no timeout. A request is cancelled when its
// client goes away: noticed by a watch on the socket once the body has been read, and by any
// failed read or write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"

namespace zandel {

class HttpServer {
 public:
  struct Options {
    // "host:port"; an empty host binds every interface, an empty port picks a free one.
    std::string address;
    Handler handler;
    // Paths whose handlers never block; null means every handler runs on the worker pool.
    std::function<bool(std::string_view path)> runs_inline;
    std::chrono::milliseconds read_header_timeout = std::chrono::seconds(15);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
    // Request line plus header fields; beyond it the answer is 431.
    size_t max_header_bytes = (size_t{1} << 20) + 4096;
    // 0: one per CPU the process may use.
    unsigned io_threads = 0;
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
