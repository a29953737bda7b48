#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/worker_pool.h"

namespace zandel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxDrainBytes = size_t{256} * 1024;
// While a large body streams in, the worker is woken only once this much has arrived (or the
// rest of the body, if less): fewer wake-ups, larger reads, fewer window updates to send.
constexpr int kBodyLowWaterBytes = 256 * 1024;

std::string endpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) {
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(endpoint.port());
}

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT); false when the peer is gone.
bool waitReady(int fd, short events) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    int rc = ::poll(&entry, 1, -1);
    if (rc > 0) {
      // POLLHUP with unread bytes is still readable; recv then tells the end.
      return (entry.revents & (POLLERR | POLLNVAL)) == 0;
    }
    if (rc < 0 && errno != EINTR) {
      return false;
    }
  }
}

// The body bytes that go on the wire for a complete answer (none for HEAD, 1xx, 204, 304).
std::string_view bodyToSend(const Response& response) {
  int status = response.status();
  if (response.headRequest() || status == 304 || status == 204 || status < 200) {
    return {};
  }
  return response.body();
}

// A request parser that keeps the head in plain strings (Beast's own field container refuses
// single values over 64 KiB, and the head may hold up to 1 MiB) and hands body bytes straight
// into the buffer of whoever reads the body, like Beast's buffer body.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser() = default;

  [[nodiscard]] const std::string& method() const { return method_; }
  [[nodiscard]] const std::string& target() const { return target_; }
  [[nodiscard]] int version() const { return version_; }
  void headerValues(std::string_view name, std::vector<std::string_view>& out) const {
    for (const auto& [field_name, value] : fields_) {
      if (beast::iequals(field_name, beast::string_view(name.data(), name.size()))) {
        out.emplace_back(value);
      }
    }
  }
  // Where the next body bytes go; after a read, `body_room` is what is left of it.
  char* body_data = nullptr;
  size_t body_room = 0;

 private:
  void on_request_impl(http::verb /*method*/, beast::string_view method_text,
                       beast::string_view target, int version, beast::error_code& /*ec*/) override {
    method_.assign(method_text.data(), method_text.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int /*code*/, beast::string_view /*reason*/, int /*version*/,
                        beast::error_code& ec) override {
    ec = http::error::bad_method;  // never called for requests
  }
  void on_field_impl(http::field /*name*/, beast::string_view name, beast::string_view value,
                     beast::error_code& /*ec*/) override {
    fields_.emplace_back(std::string(name.data(), name.size()),
                         std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code& /*ec*/) override {}
  void on_body_init_impl(const boost::optional<uint64_t>& /*content_length*/,
                         beast::error_code& /*ec*/) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return takeBody(body, ec);
  }
  void on_chunk_header_impl(uint64_t /*size*/, beast::string_view /*extensions*/,
                            beast::error_code& /*ec*/) override {}
  size_t on_chunk_body_impl(uint64_t /*remain*/, beast::string_view body,
                            beast::error_code& ec) override {
    return takeBody(body, ec);
  }
  void on_finish_impl(beast::error_code& /*ec*/) override {}

  size_t takeBody(beast::string_view body, beast::error_code& ec) {
    size_t n = std::min(body.size(), body_room);
    if (n == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_room -= n;
    return n;
  }

  std::string method_;
  std::string target_;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The fixed answers the server itself gives before any handler runs.
std::string plainAnswer(int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

namespace {
class Connection;
}  // namespace

class HttpServer::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)), acceptor_(io_) {
    if (options_.io_threads == 0) {
      options_.io_threads = usableCpuCount();
    }
    for (unsigned i = 0; i < options_.io_threads; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
    }
  }

  Status listen();
  Status serve();
  // Closes the listener and every connection; serve() returns once their coroutines and
  // handlers have finished. (Stopping the io_context instead would destroy coroutines that
  // still hold strands, in no safe order.)
  void stop();

  void addConnection(const std::shared_ptr<Connection>& connection);
  void removeConnection(const Connection* connection);
  [[nodiscard]] uint16_t port() const { return bound_port_; }

  const Options& options() const { return options_; }

 private:
  asio::awaitable<void> acceptLoop();

  Options options_;
  // The listener's context. Connections live on `contexts_`, one single-threaded context per
  // I/O thread: every handler of a connection then runs on one thread, so no strand is needed.
  asio::io_context io_{1};
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  size_t next_context_ = 0;
  tcp::acceptor acceptor_;
  uint16_t bound_port_ = 0;
  std::optional<Error> listen_error_;
  bool stopped_ = false;
  std::mutex connections_mutex_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
};

namespace {

// One accepted connection: the coroutine that reads requests, and the request source and
// response sink that the handler's worker thread uses while the coroutine waits.
class Connection final : public RequestSource,
                         public ResponseSink,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const HttpServer::Options& options, HttpServer::Impl* owner)
      : stream_(std::move(socket)), options_(options), owner_(owner) {}
  ~Connection() override { owner_->removeConnection(this); }

  asio::awaitable<void> run();
  // Closes the socket on the connection's strand; the coroutine then ends.
  void closeSoon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
  }

  // RequestSource
  void headerValues(std::string_view name, std::vector<std::string_view>& out) const override {
    parser_->headerValues(name, out);
  }
  Result<size_t> readBody(char* buffer, size_t size) override;
  bool bodyComplete() const override { return bodyDone(); }
  bool cancelled() const override { return cancelled_.load(std::memory_order_acquire); }
  bool waitCancelled(std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(cancel_mutex_);
    return cancel_changed_.wait_for(lock, timeout, [this] { return cancelled(); });
  }

  // ResponseSink
  Status writeAll(std::span<const std::string_view> parts) override;
  Status sendFile(int fd, uint64_t offset, uint64_t length) override;

 private:
  asio::awaitable<bool> serveRequest();
  asio::awaitable<void> runOnWorker(Request& request, Response& response);
  void invokeHandler(Request& request, Response& response);
  asio::awaitable<bool> drainBody();
  [[nodiscard]] bool bodyDone() const {
    return raw_body_left_ ? *raw_body_left_ == 0 : parser_->is_done();
  }
  Result<size_t> readRawBody(char* buffer, size_t size);
  // Sets the socket's receive low-water mark unless it already is `bytes`.
  void setLowWater(int bytes);
  asio::awaitable<void> writeRaw(std::string text);

  void setCancelled() {
    {
      std::lock_guard lock(cancel_mutex_);
      cancelled_.store(true, std::memory_order_release);
    }
    cancel_changed_.notify_all();
  }
  // Both run on the connection's strand.
  void startWatch(uint64_t generation);
  void stopWatch() {
    watching_ = false;
    ++generation_;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  beast::tcp_stream stream_;
  const HttpServer::Options& options_;
  HttpServer::Impl* owner_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // Body bytes still to come of a Content-Length body. Such a body bypasses the parser: it is
  // received straight into the reader's buffer, which saves a copy and lets one recv take as
  // much as the socket holds (the parser's reads stop at 64 KiB).
  std::optional<uint64_t> raw_body_left_;
  int low_water_ = 1;
  std::string remote_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex cancel_mutex_;
  mutable std::condition_variable cancel_changed_;
  uint64_t generation_ = 0;
  bool watching_ = false;
  bool handler_running_ = false;
  bool answered_by_worker_ = false;
  bool continue_pending_ = false;
};

asio::awaitable<void> Connection::run() {
  beast::error_code ec;
  remote_ = endpointText(stream_.socket().remote_endpoint(ec));
  stream_.socket().set_option(tcp::no_delay(true), ec);
  bool first = true;
  stream_.expires_after(options_.read_header_timeout);
  for (;;) {
    if (buffer_.size() == 0) {
      // Waiting for the next request on a kept-alive connection.
      if (!first) {
        stream_.expires_after(options_.idle_timeout);
      }
      auto [read_error, n] = co_await stream_.async_read_some(buffer_.prepare(4096),
                                                              asio::as_tuple(asio::use_awaitable));
      if (read_error) {
        break;
      }
      buffer_.commit(n);
    }
    if (!first) {
      stream_.expires_after(options_.read_header_timeout);
    }
    first = false;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(options_.max_header_bytes));
    parser_->body_limit(boost::none);
    auto [head_error, unused] = co_await http::async_read_header(
        stream_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
    (void)unused;
    if (head_error) {
      if (head_error == http::error::header_limit) {
        co_await writeRaw(plainAnswer(431, "Request Header Fields Too Large"));
      } else if (head_error != http::error::end_of_stream && head_error != beast::error::timeout &&
                 head_error != asio::error::eof && head_error != asio::error::connection_reset &&
                 head_error != asio::error::operation_aborted) {
        co_await writeRaw(plainAnswer(400, "Bad Request"));
      }
      break;
    }
    stream_.expires_never();
    if (!co_await serveRequest()) {
      break;
    }
    parser_.reset();
    raw_body_left_.reset();
    // Give back the buffer of a large head; a kept-alive idle connection holds no memory.
    if (buffer_.size() == 0 && buffer_.capacity() > 16384) {
      buffer_ = beast::flat_buffer();
    }
  }
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

asio::awaitable<void> Connection::writeRaw(std::string text) {
  stream_.expires_after(options_.read_header_timeout);
  co_await asio::async_write(stream_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> Connection::serveRequest() {
  const std::string& method = parser_->method();
  auto made = Request::make(method, parser_->target(), this, remote_);
  if (!made.ok()) {
    co_await writeRaw(plainAnswer(400, "Bad Request"));
    co_return false;
  }
  Request& request = *made;
  Response response(this, method == "HEAD");
  bool keep_alive = parser_->keep_alive();
  if (parser_->version() < 11) {
    response.setHttp10(keep_alive);
  } else if (!keep_alive) {
    response.setCloseConnection();
  }
  std::vector<std::string_view> expect;
  parser_->headerValues("Expect", expect);
  continue_pending_ = !expect.empty() && beast::iequals(expect.front(), "100-continue");

  cancelled_.store(false);
  handler_running_ = true;
  answered_by_worker_ = false;
  raw_body_left_.reset();
  if (!parser_->is_done() && !parser_->chunked() && parser_->content_length()) {
    raw_body_left_ = *parser_->content_length();
  }
  if (bodyDone()) {
    startWatch(generation_);
  }
  if (options_.runs_inline && options_.runs_inline(request.path())) {
    invokeHandler(request, response);
  } else {
    co_await runOnWorker(request, response);
  }
  handler_running_ = false;
  setLowWater(1);  // the next head and the watch for a vanished client want every byte
  stopWatch();

  if (!response.committed() && !answered_by_worker_) {
    std::string head_text = response.serializeHead(httpDateNow());
    std::string_view body = bodyToSend(response);
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_text),
                                                 asio::buffer(body.data(), body.size())};
    auto [write_error, written] =
        co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error) {
      co_return false;
    }
  }
  if (response.closeConnection() || cancelled()) {
    co_return false;
  }
  if (!bodyDone()) {
    co_return co_await drainBody();
  }
  co_return true;
}

asio::awaitable<bool> Connection::drainBody() {
  // A handler that answered without reading the body: read a little of it so the connection can
  // be kept, and close instead of reading a large upload nobody wants.
  std::vector<char> scratch(16384);
  size_t drained = 0;
  stream_.expires_after(options_.read_header_timeout);
  if (raw_body_left_) {
    while (*raw_body_left_ > 0) {
      if (buffer_.size() == 0) {
        if (drained > kMaxDrainBytes) {
          co_return false;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(*raw_body_left_, scratch.size()));
        auto [error, n] = co_await stream_.async_read_some(buffer_.prepare(want),
                                                           asio::as_tuple(asio::use_awaitable));
        if (error) {
          co_return false;
        }
        buffer_.commit(n);
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(*raw_body_left_, buffer_.size()));
      buffer_.consume(n);
      *raw_body_left_ -= n;
      drained += n;
    }
    stream_.expires_never();
    co_return true;
  }
  while (!parser_->is_done()) {
    if (drained > kMaxDrainBytes) {
      co_return false;
    }
    parser_->body_data = scratch.data();
    parser_->body_room = scratch.size();
    auto [error, n] = co_await http::async_read_some(stream_, buffer_, *parser_,
                                                     asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (error && error != http::error::need_buffer) {
      co_return false;
    }
    drained += scratch.size() - parser_->body_room;
  }
  stream_.expires_never();
  co_return true;
}

void Connection::invokeHandler(Request& request, Response& response) {
  try {
    options_.handler(request, response);
  } catch (const std::exception& e) {
    logLine("[ERROR] %s %s: %s", request.method().c_str(), request.path().c_str(), e.what());
    if (!response.committed()) {
      // Headers already set (the security headers among them) stay, as for any error answer.
      response.removeHeader("Content-Length");
      response.error(500, "Internal error");
    }
    response.setCloseConnection();
  }
  if (response.committed()) {
    if (!response.finishStream().ok() || response.streamIncomplete()) {
      response.setCloseConnection();
    }
  }
}

asio::awaitable<void> Connection::runOnWorker(Request& request, Response& response) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &request, &response, executor](auto completion) {
        backgroundPool().submit([this, &request, &response, executor,
                                 completion = std::move(completion),
                                 work = asio::make_work_guard(executor)]() mutable {
          invokeHandler(request, response);
          // Resume the connection's coroutine on its own strand.
          asio::post(executor,
                     [completion = std::move(completion)]() mutable { std::move(completion)(); });
        });
      },
      asio::use_awaitable);
}

void Connection::startWatch(uint64_t generation) {
  if (generation != generation_ || !handler_running_ || watching_) {
    return;
  }
  watching_ = true;
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                                       generation](beast::error_code ec) {
    if (generation != self->generation_ || ec == asio::error::operation_aborted) {
      return;
    }
    self->watching_ = false;
    if (ec) {
      self->setCancelled();
      return;
    }
    char byte;
    ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      self->setCancelled();
    } else if (n < 0) {
      self->startWatch(generation);
    }
    // n > 0: the next request is already arriving; the client is still there.
  });
}

Result<size_t> Connection::readBody(char* buffer, size_t size) {
  if (bodyDone() || size == 0) {
    return size_t{0};
  }
  if (continue_pending_) {
    continue_pending_ = false;
    std::array<std::string_view, 1> parts = {"HTTP/1.1 100 Continue\r\n\r\n"};
    RETURN_IF_ERROR(writeAll(parts));
  }
  if (raw_body_left_) {
    return readRawBody(buffer, size);
  }
  for (;;) {
    parser_->body_data = buffer;
    parser_->body_room = size;
    beast::error_code ec;
    http::read_some(stream_, buffer_, *parser_, ec);
    if (ec == http::error::need_buffer) {
      ec = {};
    }
    if (ec) {
      setCancelled();
      return Error("reading request body: " + ec.message());
    }
    size_t got = size - parser_->body_room;
    if (parser_->is_done()) {
      asio::post(stream_.get_executor(), [self = shared_from_this(), generation = generation_] {
        self->startWatch(generation);
      });
    }
    if (got > 0 || parser_->is_done()) {
      return got;
    }
  }
}

Result<size_t> Connection::readRawBody(char* buffer, size_t size) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(*raw_body_left_, size));
  size_t got = 0;
  if (buffer_.size() > 0) {
    // What arrived with the head comes first.
    got = std::min(want, buffer_.size());
    std::memcpy(buffer, buffer_.data().data(), got);
    buffer_.consume(got);
  } else {
    int fd = stream_.socket().native_handle();
    setLowWater(static_cast<int>(std::min<size_t>(want, kBodyLowWaterBytes)));
    for (;;) {
      ssize_t n = ::recv(fd, buffer, want, 0);
      if (n > 0) {
        got = static_cast<size_t>(n);
        break;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLIN)) {
        continue;
      }
      setCancelled();
      return n == 0 ? Error("reading request body: end of stream")
                    : systemError("reading request body", errno);
    }
  }
  *raw_body_left_ -= got;
  if (*raw_body_left_ == 0) {
    setLowWater(1);
    asio::post(stream_.get_executor(), [self = shared_from_this(), generation = generation_] {
      self->startWatch(generation);
    });
  }
  return got;
}

void Connection::setLowWater(int bytes) {
  if (bytes != low_water_) {
    low_water_ = bytes;
    (void)::setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes,
                       sizeof bytes);
  }
}

Status Connection::writeAll(std::span<const std::string_view> parts) {
  int fd = stream_.socket().native_handle();
  std::vector<iovec> vectors;
  vectors.reserve(parts.size());
  for (std::string_view part : parts) {
    if (!part.empty()) {
      vectors.push_back({const_cast<char*>(part.data()), part.size()});
    }
  }
  size_t index = 0;
  while (index < vectors.size()) {
    msghdr message{};
    message.msg_iov = vectors.data() + index;
    message.msg_iovlen = vectors.size() - index;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLOUT)) {
        continue;
      }
      setCancelled();
      return systemError("write", errno);
    }
    auto left = static_cast<size_t>(n);
    while (index < vectors.size() && left >= vectors[index].iov_len) {
      left -= vectors[index].iov_len;
      ++index;
    }
    if (index < vectors.size()) {
      vectors[index].iov_base = static_cast<char*>(vectors[index].iov_base) + left;
      vectors[index].iov_len -= left;
    }
  }
  return okStatus();
}

Status Connection::sendFile(int fd, uint64_t offset, uint64_t length) {
  int socket_fd = stream_.socket().native_handle();
  auto position = static_cast<off_t>(offset);
  uint64_t left = length;
  while (left > 0) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(left, uint64_t{1} << 30));
    ssize_t n = ::sendfile(socket_fd, fd, &position, step);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(socket_fd, POLLOUT)) {
        continue;
      }
      setCancelled();
      return systemError("sendfile", errno);
    }
    if (n == 0) {
      return Error("sendfile: file ended early");
    }
    left -= static_cast<uint64_t>(n);
  }
  return okStatus();
}

}  // namespace

Status HttpServer::Impl::listen() {
  std::string_view address = options_.address;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("listen tcp " + options_.address + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto fail = [&](std::string_view what, const beast::error_code& ec) {
    return Error("listen tcp " + options_.address + ": " + std::string(what) + ": " + ec.message());
  };
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(host, port.empty() ? "0" : port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return fail("lookup " + host, ec);
    }
    endpoint = results.begin()->endpoint();
  }
  if (host.empty()) {
    char* end = nullptr;
    unsigned long number = port.empty() ? 0 : std::strtoul(port.c_str(), &end, 10);
    if ((!port.empty() && *end != '\0') || number > 65535) {
      return Error("listen tcp " + options_.address + ": unknown port");
    }
    endpoint.port(static_cast<uint16_t>(number));
  }
  acceptor_.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());  // no IPv6 on this host
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) {
    return fail("socket", ec);
  }
  if (endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    return fail("bind", ec);
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("listen", ec);
  }
  bound_port_ = acceptor_.local_endpoint(ec).port();
  return okStatus();
}

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  for (;;) {
    asio::io_context& target = *contexts_[next_context_++ % contexts_.size()];
    auto [ec, socket] =
        co_await acceptor_.async_accept(target.get_executor(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (stopped_ || ec == asio::error::operation_aborted) {
        co_return;
      }
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        // Out of descriptors or memory for a moment: wait and accept again.
        logLine("[WARN] accept: %s", ec.message().c_str());
        asio::steady_timer timer(io_, std::chrono::milliseconds(100));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      listen_error_ = Error("accept: " + ec.message());
      stop();
      co_return;
    }
    auto executor = socket.get_executor();
    auto connection = std::make_shared<Connection>(std::move(socket), options_, this);
    addConnection(connection);
    asio::co_spawn(
        executor, [connection]() { return connection->run(); },
        [](const std::exception_ptr& error) {
          if (error) {
            try {
              std::rethrow_exception(error);
            } catch (const std::exception& e) {
              logLine("[ERROR] connection: %s", e.what());
            }
          }
        });
  }
}

void HttpServer::Impl::addConnection(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(connections_mutex_);
  connections_.emplace(connection.get(), connection);
}

void HttpServer::Impl::removeConnection(const Connection* connection) {
  std::lock_guard lock(connections_mutex_);
  connections_.erase(connection);
}

void HttpServer::Impl::stop() {
  asio::post(io_, [this] {
    stopped_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(connections_mutex_);
      for (auto& [key, weak] : connections_) {
        if (auto connection = weak.lock()) {
          open.push_back(std::move(connection));
        }
      }
    }
    for (auto& connection : open) {
      connection->closeSoon();
    }
  });
}

namespace {

// An exception that escapes an I/O handler would end the process from inside io_context::run;
// log it and go on serving the other connections.
void runContext(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      logLine("[ERROR] I/O handler: %s", e.what());
    }
  }
}

}  // namespace

Status HttpServer::Impl::serve() {
  std::signal(SIGPIPE, SIG_IGN);  // a vanished peer is an error value, not a signal
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& context : contexts_) {
    guards.push_back(asio::make_work_guard(*context));
  }
  std::vector<std::thread> threads;
  for (auto& context : contexts_) {
    threads.emplace_back([&context] { runContext(*context); });
  }
  runContext(io_);  // returns once the listener is closed
  for (auto& guard : guards) {
    guard.reset();  // each context returns when its connections and handlers are done
  }
  for (auto& thread : threads) {
    thread.join();
  }
  if (listen_error_) {
    return *listen_error_;
  }
  return okStatus();
}

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpServer::~HttpServer() = default;
Status HttpServer::listen() { return impl_->listen(); }
uint16_t HttpServer::port() const { return impl_->port(); }
Status HttpServer::serve() { return impl_->serve(); }
void HttpServer::stop() { impl_->stop(); }

}  // namespace zandel
