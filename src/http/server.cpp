#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <climits>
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
#include "http/request_parser.h"
#include "http/security_headers.h"
#include "http/upgrade.h"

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
// What a handler may write after a file range it handed to the I/O thread (multipart range
// boundaries, the last chunk) is kept until that send is done; beyond this much the handler's
// thread sends everything itself.
constexpr size_t kMaxDeferredBytes = size_t{256} * 1024;
// The I/O thread sends a handed-over file range in steps of this size, letting its other
// connections run in between.
constexpr size_t kDeferredSendStep = size_t{1} << 20;
// Threads of each streaming pool. More than one peer may hold connections, so one peer alone
// cannot fill a pool; beyond it, streaming requests queue.
constexpr size_t kStreamingPoolThreads = 384;

// Connections that must have closed since the most open before the allocator is asked to give
// their memory back (a few kilobytes each).
constexpr size_t kTrimStepConnections = 512;
// Set while a trim is queued or running; shared by every server of the process, like the heap.
std::atomic<bool> trim_pending{false};

constexpr int kUnsentLimitBytes = 256 * 1024;
// Early body bytes each request holds without drawing on the server's budget: small bodies never
// wait for it.
constexpr size_t kFreeEarlyBodyBytes = size_t{64} * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

WorkerPool& uploadPool() {
  // Never destroyed, like the background pool: detached tasks may run while the process exits.
  static auto* pool = new WorkerPool(WorkerPool::Options{.max_threads = kStreamingPoolThreads});
  return *pool;
}

WorkerPool& downloadPool() {
  static auto* pool = new WorkerPool(WorkerPool::Options{.max_threads = kStreamingPoolThreads});
  return *pool;
}

WorkerPool& poolFor(Dispatch dispatch) {
  switch (dispatch) {
    case Dispatch::streamingBody:
      return uploadPool();
    case Dispatch::streamingAnswer:
      return downloadPool();
    default:
      return backgroundPool();
  }
}

// An owned file descriptor.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  int fd_ = -1;
};

// The peer's address as text, IPv4-mapped IPv6 addresses as IPv4.
std::string addressText(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

std::string endpointText(const tcp::endpoint& endpoint) {
  std::string host = addressText(endpoint.address());
  if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(endpoint.port());
}

enum class Readiness { ready, gone, timedOut };

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), at most `limit`.
Readiness waitReady(int fd, short events, std::chrono::milliseconds limit) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Readiness::timedOut;
    }
    int rc = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (rc > 0) {
      // POLLHUP with unread bytes is still readable; recv then tells the end.
      return (entry.revents & (POLLERR | POLLNVAL)) == 0 ? Readiness::ready : Readiness::gone;
    }
    if (rc < 0 && errno != EINTR) {
      return Readiness::gone;
    }
  }
}

// The waits of one blocking read or write on a handler's thread. A wait that runs out is not yet
// the end: a slow client may have sent fewer bytes than the receive low-water mark wakes for, or
// taken fewer than the kernel wakes a writer for, so the caller tries once more, and only a
// second miss in a row is a timeout.
class ProgressWait {
 public:
  ProgressWait(int fd, short events, std::chrono::milliseconds limit)
      : fd_(fd), events_(events), limit_(limit) {}
  // After an operation would block: ready (try again), gone, or timedOut (give up).
  Readiness next() {
    if (missed_) {
      return Readiness::timedOut;
    }
    Readiness readiness = waitReady(fd_, events_, limit_);
    if (readiness == Readiness::timedOut) {
      missed_ = true;
      return Readiness::ready;
    }
    return readiness;
  }
  void progressed() { missed_ = false; }

 private:
  int fd_;
  short events_;
  std::chrono::milliseconds limit_;
  bool missed_ = false;
};

// The body bytes that go on the wire for a complete answer (none for HEAD, 1xx, 204, 304).
std::string_view bodyToSend(const Response& response) {
  int status = response.status();
  if (response.headRequest() || status == 304 || status == 204 || status < 200) {
    return {};
  }
  return response.body();
}

// The fixed answers the server itself gives before any handler runs.
std::string plainAnswer(int status) {
  std::string status_text = std::to_string(status) + " " + std::string(statusText(status));
  std::string answer =
      "HTTP/1.1 " + status_text + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  for (const auto& [name, value] : securityHeaderFields()) {
    answer.append(name).append(": ").append(value).append("\r\n");
  }
  answer += "Content-Length: " + std::to_string(status_text.size()) +
            "\r\nConnection: close\r\n\r\n" + status_text;
  return answer;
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
  // The budget of early body bytes (Options::early_body_budget).
  bool takeEarlyBodyBytes(size_t bytes) {
    size_t used = early_body_bytes_.load(std::memory_order_relaxed);
    do {
      if (bytes > options_.early_body_budget || used > options_.early_body_budget - bytes) {
        return false;
      }
    } while (!early_body_bytes_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void giveEarlyBodyBytes(size_t bytes) { early_body_bytes_.fetch_sub(bytes); }
  // Counts one more connection of `peer` unless it has reached the cap (false: refuse it).
  bool admitPeer(const std::string& peer);
  void releasePeer(const std::string& peer);
  [[nodiscard]] uint16_t port() const { return bound_port_; }

  const Options& options() const { return options_; }

 private:
  asio::awaitable<void> acceptLoop();
  [[nodiscard]] bool uncapped(const std::string& peer) const;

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
  // The most connections open since the allocator last gave memory back (see removeConnection).
  size_t connections_high_water_ = 0;
  // Open connections per capped peer address; connections end on any I/O thread.
  std::mutex peers_mutex_;
  std::unordered_map<std::string, size_t> peer_connections_;
  std::atomic<size_t> early_body_bytes_{0};
};

namespace {

// One accepted connection: the coroutine that reads requests, and the request source and
// response sink that the handler's worker thread uses while the coroutine waits.
class Connection final : public RequestSource,
                         public ResponseSink,
                         public std::enable_shared_from_this<Connection> {
 public:
  // `counted_peer` is the address this connection counts against, "" when uncapped.
  Connection(tcp::socket socket, const HttpServer::Options& options, HttpServer::Impl* owner,
             std::string counted_peer)
      : stream_(std::move(socket)),
        executor_(stream_.get_executor()),
        options_(options),
        owner_(owner),
        counted_peer_(std::move(counted_peer)) {}
  ~Connection() override {
    if (!counted_peer_.empty()) {
      owner_->releasePeer(counted_peer_);
    }
    owner_->removeConnection(this);
  }

  asio::awaitable<void> run();
  // Closes the socket on the connection's strand; the coroutine then ends.
  void closeSoon() {
    asio::post(executor_, [self = shared_from_this()] {
      if (!self->released_) {
        beast::error_code ignored;
        self->stream_.socket().close(ignored);
      }
    });
  }

  // RequestSource
  void headerValues(std::string_view name, std::vector<std::string_view>& out) const override {
    parser_->head().values(name, out);
  }
  Result<size_t> readBody(char* buffer, size_t size) override;
  std::optional<std::string> takeWholeBody(size_t limit) override;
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
  // Output a handler's thread handed to the I/O thread: a file range that would have blocked
  // it, and what the handler wrote after that range, in order.
  struct Deferred {
    std::string bytes;
    OwnedFd file;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  enum class Handoff { allowed, never };

  asio::awaitable<bool> serveRequest();
  // Hands the stream, the bytes past the head and the head to the route's upgrade handler; the
  // connection serves nothing more.
  void releaseTo(UpgradeHandler upgrade, const RequestHead& head);
  // Before a handler's thread is taken: the 100 Continue the client may wait for, then the
  // whole capped body (short handlers) or its first bytes (streaming handlers).
  asio::awaitable<bool> receiveBodyStart(const RoutePolicy& policy);
  asio::awaitable<bool> readEarlyBody(size_t limit);
  // Takes from the server's budget what holding `size` early body bytes needs beyond what this
  // request holds already, waiting (without a thread) while the budget is spent, at most the
  // inactivity limit; false when it ran out.
  asio::awaitable<bool> reserveEarlyBody(size_t size);
  void releaseEarlyBody();
  asio::awaitable<void> runOnWorker(Request& request, Response& response, WorkerPool& pool);
  void invokeHandler(Request& request, Response& response);
  asio::awaitable<bool> drainBody();
  [[nodiscard]] bool bodyDone() const {
    return raw_body_left_ ? *raw_body_left_ == 0 : parser_->is_done();
  }
  Result<size_t> readRawBody(char* buffer, size_t size);
  Result<size_t> readChunkedBody(char* buffer, size_t size);
  // Sets the socket's receive low-water mark unless it already is `bytes`.
  void setLowWater(int bytes);
  asio::awaitable<void> writeRaw(std::string text);
  // Writes everything, failing once a write makes no progress within the inactivity limit.
  template <class Buffers>
  asio::awaitable<bool> writeWithProgressLimit(const Buffers& buffers);
  // Waits until the socket is readable or writable, at most the inactivity limit.
  asio::awaitable<Readiness> waitSocket(tcp::socket::wait_type type);
  // Sends the deferred output from the I/O thread.
  asio::awaitable<bool> flushDeferred();

  // Blocking sends from a handler's thread.
  Status writeNow(std::span<const std::string_view> parts);
  Status sendFileNow(int fd, uint64_t offset, uint64_t length, Handoff handoff);
  Status flushDeferredNow();
  // Ends the request: a body read or answer write made no progress within the limit.
  Error timedOut(std::string_view what);
  // Receives up to `size` body bytes from the socket, waiting (within the inactivity limit) while
  // none are there; the end of the stream or a lost connection cancels the request.
  Result<size_t> receiveBody(int fd, char* buffer, size_t size, ProgressWait& waiter);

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
  void postStartWatch() {
    asio::post(stream_.get_executor(), [self = shared_from_this(), generation = generation_] {
      self->startWatch(generation);
    });
  }

  beast::tcp_stream stream_;
  // The stream's executor, kept apart because the stream itself is gone once released.
  asio::any_io_executor executor_;
  // The stream was handed to another protocol (RoutePolicy::upgrade); set and read on the I/O
  // thread only.
  bool released_ = false;
  const HttpServer::Options& options_;
  HttpServer::Impl* owner_;
  std::string counted_peer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // Body bytes still to come of a Content-Length body. Such a body bypasses the parser: it is
  // received straight into the reader's buffer, which saves a copy and lets one recv take as
  // much as the socket holds (the parser's reads stop at 64 KiB).
  std::optional<uint64_t> raw_body_left_;
  // Body bytes read before the handler ran, how many of them it has taken, and how many the
  // server's budget holds for them.
  std::string early_body_;
  size_t early_taken_ = 0;
  size_t early_reserved_ = 0;
  std::vector<Deferred> deferred_;
  size_t deferred_bytes_ = 0;
  int low_water_ = 1;
  std::string remote_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex cancel_mutex_;
  mutable std::condition_variable cancel_changed_;
  uint64_t generation_ = 0;
  bool watching_ = false;
  bool handler_running_ = false;
  bool continue_pending_ = false;
  // Set by a handler's thread before it finishes; read by the coroutine after.
  bool timed_out_ = false;
  // While a handler runs inline: its streamed output is always deferred.
  bool on_io_thread_ = false;
};

asio::awaitable<void> Connection::run() {
  beast::error_code ec;
  remote_ = endpointText(stream_.socket().remote_endpoint(ec));
  stream_.socket().set_option(tcp::no_delay(true), ec);
  // Bytes queued for a client but not yet sent stay below this: a client that stops reading
  // then holds little kernel memory, instead of a send buffer grown for a fast link.
  int unsent_limit = kUnsentLimitBytes;
  (void)::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                     &unsent_limit, sizeof unsent_limit);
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
        co_await writeRaw(plainAnswer(431));
      } else if (head_error != http::error::end_of_stream && head_error != beast::error::timeout &&
                 head_error != asio::error::eof && head_error != asio::error::connection_reset &&
                 head_error != asio::error::operation_aborted) {
        co_await writeRaw(plainAnswer(400));
      }
      break;
    }
    stream_.expires_never();
    if (!co_await serveRequest()) {
      break;
    }
    parser_.reset();
    raw_body_left_.reset();
    // Give back the buffers of a large head or body; a kept-alive idle connection holds no
    // memory.
    if (buffer_.size() == 0 && buffer_.capacity() > 16384) {
      buffer_ = beast::flat_buffer();
    }
  }
  if (released_) {
    co_return;
  }
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

asio::awaitable<void> Connection::writeRaw(std::string text) {
  stream_.expires_after(options_.read_header_timeout);
  co_await asio::async_write(stream_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

template <class Buffers>
asio::awaitable<bool> Connection::writeWithProgressLimit(const Buffers& buffers) {
  // Written straight to the socket: most answers fit at once, with no timer and no wait. As on
  // a handler's thread, a wait that runs out gets one more try before the request ends.
  int fd = stream_.socket().native_handle();
  beast::buffers_suffix<Buffers> rest(buffers);
  bool missed = false;
  while (beast::buffer_bytes(rest) > 0) {
    std::array<iovec, 8> vectors{};
    size_t count = 0;
    for (asio::const_buffer buffer : beast::buffers_range_ref(rest)) {
      if (count == vectors.size()) {
        break;
      }
      if (buffer.size() > 0) {
        vectors[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
      }
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.consume(static_cast<size_t>(n));
      missed = false;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || missed) {
      co_return false;
    }
    Readiness readiness = co_await waitSocket(tcp::socket::wait_write);
    if (readiness == Readiness::gone) {
      co_return false;
    }
    missed = readiness == Readiness::timedOut;
  }
  co_return true;
}

asio::awaitable<Readiness> Connection::waitSocket(tcp::socket::wait_type type) {
  // The timer's handler may already be queued when the wait completes: it must then neither
  // touch this frame nor cancel a later operation.
  struct State {
    bool finished = false;
    bool expired = false;
  };
  auto state = std::make_shared<State>();
  asio::steady_timer timer(stream_.get_executor(), options_.inactivity_timeout);
  timer.async_wait([this, state](const beast::error_code& ec) {
    if (!ec && !state->finished) {
      state->expired = true;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
  });
  auto [error] = co_await stream_.socket().async_wait(type, asio::as_tuple(asio::use_awaitable));
  state->finished = true;
  timer.cancel();
  if (state->expired) {
    co_return Readiness::timedOut;
  }
  co_return error ? Readiness::gone : Readiness::ready;
}

asio::awaitable<bool> Connection::serveRequest() {
  const RequestHead& head = parser_->head();
  if (int refusal = headRefusalStatus(head); refusal != 0) {
    co_await writeRaw(plainAnswer(refusal));
    co_return false;
  }
  auto made = Request::make(head.method, head.target, this, remote_);
  if (!made.ok()) {
    co_await writeRaw(plainAnswer(400));
    co_return false;
  }
  Request& request = *made;
  bool keep_alive = parser_->keep_alive();
  auto fresh_response = [&] {
    Response made_response(this, head.method == "HEAD");
    if (head.version < 11) {
      made_response.setHttp10(keep_alive);
    } else if (!keep_alive) {
      made_response.setCloseConnection();
    }
    return made_response;
  };
  Response response = fresh_response();
  std::vector<std::string_view> expect;
  head.values("Expect", expect);
  continue_pending_ = !expect.empty() && beast::iequals(expect.front(), "100-continue");

  cancelled_.store(false);
  timed_out_ = false;
  raw_body_left_.reset();
  early_body_.clear();
  early_taken_ = 0;
  // The budget gets back what this request's body held, however the request ends.
  struct Release {
    Connection* connection;
    ~Release() { connection->releaseEarlyBody(); }
  } release{this};
  if (!parser_->is_done() && !parser_->chunked() && parser_->content_length()) {
    raw_body_left_ = *parser_->content_length();
  }
  RoutePolicy policy = options_.route_policy
                           ? options_.route_policy(request.method(), request.path())
                           : RoutePolicy{};
  // An inline-first handler that answers from memory is done here; one that asks for a worker
  // starts again there with a fresh response, as a worker route (which reads the body first).
  bool answered = false;
  if (policy.dispatch == Dispatch::inlineFirst) {
    policy.dispatch = Dispatch::worker;
    if (bodyDone()) {
      response.allowRetryOnWorker(true);
      on_io_thread_ = true;
      invokeHandler(request, response);
      on_io_thread_ = false;
      answered = !response.retryRequested();
      if (!answered) {
        response = fresh_response();
      }
    }
  }
  if (!answered) {
    if (policy.dispatch != Dispatch::inlineNonBlocking && !bodyDone() &&
        !co_await receiveBodyStart(policy)) {
      co_return false;
    }
    handler_running_ = true;
    if (bodyDone()) {
      startWatch(generation_);
    }
    if (policy.dispatch == Dispatch::inlineNonBlocking) {
      on_io_thread_ = true;
      invokeHandler(request, response);
      on_io_thread_ = false;
    } else {
      co_await runOnWorker(request, response, poolFor(policy.dispatch));
    }
    handler_running_ = false;
  }
  setLowWater(1);  // the next head and the watch for a vanished client want every byte
  stopWatch();
  if (early_body_.capacity() > 16384) {
    early_body_ = std::string();
  }
  releaseEarlyBody();

  if (!deferred_.empty() && !co_await flushDeferred()) {
    co_return false;
  }
  if (timed_out_) {
    co_return false;
  }
  if (response.upgradeRequested()) {
    UpgradeHandler upgrade = response.takeUpgradeHandler();
    if (policy.upgrade && !response.committed() && bodyDone() && !cancelled()) {
      releaseTo(std::move(upgrade), head);
      co_return false;
    }
    if (!policy.upgrade) {
      logLine("[ERROR] %s: protocol switch on a route not marked as an upgrade",
              request.path().c_str());
    }
    co_return false;
  }
  if (raw_body_left_ && *raw_body_left_ > kMaxDrainBytes) {
    response.setCloseConnection();  // more body than is worth draining: say so in the answer
  }
  if (!response.committed()) {
    std::string head_text = response.serializeHead(httpDateNow());
    std::string_view body = bodyToSend(response);
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_text),
                                                 asio::buffer(body.data(), body.size())};
    if (!co_await writeWithProgressLimit(buffers)) {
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

void Connection::releaseTo(UpgradeHandler upgrade, const RequestHead& head) {
  auto released = std::make_unique<UpgradedConnection>(std::move(stream_));
  released_ = true;
  owner_->removeConnection(this);  // stop() closes what is still served as HTTP only
  try {
    auto rest = buffer_.data();
    released->buffer.commit(asio::buffer_copy(released->buffer.prepare(rest.size()), rest));
    buffer_.consume(buffer_.size());
    released->head.method_string(head.method);
    released->head.target(head.target);
    released->head.version(head.version);
    for (const auto& [name, value] : head.fields) {
      released->head.insert(name, value);
    }
  } catch (const std::exception& e) {
    // Beast's field container refuses values of 64 KiB and more, which no handshake needs.
    logLine("[WARN] protocol switch %s: %s", head.target.c_str(), e.what());
    return;  // the released stream closes with its owner
  }
  upgrade(std::move(released));
}

asio::awaitable<bool> Connection::receiveBodyStart(const RoutePolicy& policy) {
  if (continue_pending_) {
    continue_pending_ = false;
    if (!co_await writeWithProgressLimit(asio::buffer(kContinue.data(), kContinue.size()))) {
      co_return false;
    }
  }
  if (policy.dispatch == Dispatch::worker) {
    size_t limit = policy.body_cap == SIZE_MAX ? SIZE_MAX : policy.body_cap + 1;
    co_return co_await readEarlyBody(limit);
  }
  if (buffer_.size() > 0) {
    co_return true;  // body bytes came with the head
  }
  co_return co_await waitSocket(tcp::socket::wait_read) == Readiness::ready;
}

asio::awaitable<bool> Connection::readEarlyBody(size_t limit) {
  // The buffer grows with what arrives (doubling), so a large declared length costs nothing
  // until it is sent.
  auto step_for = [this](size_t room) {
    return std::min(room, std::max<size_t>(65536, early_body_.size()));
  };
  bool ok = true;
  if (raw_body_left_) {
    auto want = static_cast<size_t>(std::min<uint64_t>(*raw_body_left_, limit));
    size_t from_head = std::min(want, buffer_.size());
    ok = co_await reserveEarlyBody(from_head);
    if (ok) {
      early_body_.append(static_cast<const char*>(buffer_.data().data()), from_head);
      buffer_.consume(from_head);
      *raw_body_left_ -= from_head;
    }
    while (ok && early_body_.size() < want) {
      size_t old = early_body_.size();
      size_t step = step_for(want - old);
      if (!co_await reserveEarlyBody(old + step)) {
        ok = false;
        break;
      }
      early_body_.resize(old + step);
      stream_.expires_after(options_.inactivity_timeout);
      auto [error, n] = co_await stream_.async_read_some(
          asio::buffer(early_body_.data() + old, step), asio::as_tuple(asio::use_awaitable));
      early_body_.resize(old + n);
      *raw_body_left_ -= n;
      ok = !error;
    }
  } else {
    while (ok && !parser_->is_done() && early_body_.size() < limit) {
      size_t old = early_body_.size();
      size_t step = step_for(limit - old);
      if (!co_await reserveEarlyBody(old + step)) {
        ok = false;
        break;
      }
      early_body_.resize(old + step);
      parser_->body_data = early_body_.data() + old;
      parser_->body_room = step;
      stream_.expires_after(options_.inactivity_timeout);
      auto [error, n] = co_await http::async_read_some(stream_, buffer_, *parser_,
                                                       asio::as_tuple(asio::use_awaitable));
      (void)n;
      early_body_.resize(old + step - parser_->body_room);
      ok = !error || error == http::error::need_buffer;
    }
  }
  stream_.expires_never();
  co_return ok;
}

asio::awaitable<bool> Connection::reserveEarlyBody(size_t size) {
  size_t needed = size > kFreeEarlyBodyBytes ? size - kFreeEarlyBodyBytes : 0;
  if (needed <= early_reserved_) {
    co_return true;
  }
  size_t more = needed - early_reserved_;
  auto deadline = std::chrono::steady_clock::now() + options_.inactivity_timeout;
  asio::steady_timer timer(stream_.get_executor());
  std::chrono::milliseconds pause(10);
  while (!owner_->takeEarlyBodyBytes(more)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return false;
    }
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  early_reserved_ = needed;
  co_return true;
}

void Connection::releaseEarlyBody() {
  if (early_reserved_ > 0) {  // most requests hold none: no shared counter touched
    owner_->giveEarlyBodyBytes(early_reserved_);
    early_reserved_ = 0;
  }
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

asio::awaitable<void> Connection::runOnWorker(Request& request, Response& response,
                                              WorkerPool& pool) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &request, &response, &pool, executor](auto completion) {
        pool.submit([this, &request, &response, executor, completion = std::move(completion),
                     work = asio::make_work_guard(executor)]() mutable {
          invokeHandler(request, response);
          // Resume the connection's coroutine on its own strand.
          asio::post(executor,
                     [completion = std::move(completion)]() mutable { std::move(completion)(); });
        });
      },
      asio::use_awaitable);
}

asio::awaitable<bool> Connection::flushDeferred() {
  int socket_fd = stream_.socket().native_handle();
  bool ok = true;
  for (size_t i = 0; ok && i < deferred_.size(); ++i) {
    Deferred& entry = deferred_[i];
    if (!entry.file.valid()) {
      ok = co_await writeWithProgressLimit(asio::buffer(entry.bytes));
      continue;
    }
    auto position = static_cast<off_t>(entry.offset);
    uint64_t left = entry.length;
    bool missed = false;
    while (ok && left > 0) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(left, kDeferredSendStep));
      ssize_t n = ::sendfile(socket_fd, entry.file.get(), &position, step);
      if (n > 0) {
        left -= static_cast<uint64_t>(n);
        missed = false;
        // Let this thread's other connections run between steps.
        co_await asio::post(stream_.get_executor(), asio::use_awaitable);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !missed) {
        Readiness readiness = co_await waitSocket(tcp::socket::wait_write);
        ok = readiness != Readiness::gone;
        missed = readiness == Readiness::timedOut;
      } else {
        ok = false;  // the client went away or stopped reading, or the file ended early
      }
    }
  }
  deferred_.clear();
  deferred_bytes_ = 0;
  co_return ok;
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

Error Connection::timedOut(std::string_view what) {
  timed_out_ = true;
  setCancelled();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.inactivity_timeout);
  return Error(std::string(what) + ": no progress for " + std::to_string(seconds.count()) + " s");
}

std::optional<std::string> Connection::takeWholeBody(size_t limit) {
  if (early_taken_ != 0 || !bodyDone() || early_body_.size() > limit) {
    return std::nullopt;
  }
  std::string body = std::move(early_body_);
  early_body_.clear();
  return body;
}

Result<size_t> Connection::readBody(char* buffer, size_t size) {
  if (size == 0) {
    return size_t{0};
  }
  if (early_taken_ < early_body_.size()) {
    size_t n = std::min(size, early_body_.size() - early_taken_);
    std::memcpy(buffer, early_body_.data() + early_taken_, n);
    early_taken_ += n;
    return n;
  }
  if (bodyDone()) {
    return size_t{0};
  }
  if (continue_pending_) {
    continue_pending_ = false;
    std::array<std::string_view, 1> parts = {kContinue};
    RETURN_IF_ERROR(writeAll(parts));
  }
  if (raw_body_left_) {
    return readRawBody(buffer, size);
  }
  return readChunkedBody(buffer, size);
}

Result<size_t> Connection::readChunkedBody(char* buffer, size_t size) {
  int fd = stream_.socket().native_handle();
  ProgressWait waiter(fd, POLLIN, options_.inactivity_timeout);
  parser_->body_data = buffer;
  parser_->body_room = size;
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      size_t got = size - parser_->body_room;
      if (ec == http::error::need_buffer) {
        ec = {};  // the reader's buffer is full
      }
      if (ec && ec != http::error::need_more) {
        setCancelled();
        return Error("reading request body: " + ec.message());
      }
      if (parser_->is_done()) {
        postStartWatch();
        return got;
      }
      if (got > 0) {
        return got;
      }
      if (!ec && used > 0) {
        continue;  // framing only (a chunk header): parse on
      }
    }
    auto space = buffer_.prepare(65536);
    ASSIGN_OR_RETURN(size_t n,
                     receiveBody(fd, static_cast<char*>(space.data()), space.size(), waiter));
    buffer_.commit(n);
    waiter.progressed();
  }
}

Result<size_t> Connection::receiveBody(int fd, char* buffer, size_t size, ProgressWait& waiter) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n > 0) {
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Readiness readiness = waiter.next();
      if (readiness == Readiness::ready) {
        continue;
      }
      if (readiness == Readiness::timedOut) {
        return timedOut("reading request body");
      }
    }
    setCancelled();
    return n == 0 ? Error("reading request body: end of stream")
                  : Error("reading request body: connection lost");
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
    ProgressWait waiter(fd, POLLIN, options_.inactivity_timeout);
    ASSIGN_OR_RETURN(got, receiveBody(fd, buffer, want, waiter));
  }
  *raw_body_left_ -= got;
  if (*raw_body_left_ == 0) {
    setLowWater(1);
    postStartWatch();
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
  if (!deferred_.empty() || on_io_thread_) {
    size_t total = 0;
    for (std::string_view part : parts) {
      total += part.size();
    }
    // The I/O thread never waits for a client: what a handler there streams (the ranges of an
    // embedded file) is kept whole and sent once the handler is done.
    if (on_io_thread_ || deferred_bytes_ + total <= kMaxDeferredBytes) {
      Deferred entry;
      entry.bytes.reserve(total);
      for (std::string_view part : parts) {
        entry.bytes.append(part);
      }
      deferred_bytes_ += total;
      deferred_.push_back(std::move(entry));
      return okStatus();
    }
    RETURN_IF_ERROR(flushDeferredNow());
  }
  return writeNow(parts);
}

Status Connection::writeNow(std::span<const std::string_view> parts) {
  int fd = stream_.socket().native_handle();
  std::vector<iovec> vectors;
  vectors.reserve(parts.size());
  for (std::string_view part : parts) {
    if (!part.empty()) {
      vectors.push_back({const_cast<char*>(part.data()), part.size()});
    }
  }
  ProgressWait waiter(fd, POLLOUT, options_.inactivity_timeout);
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
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Readiness readiness = waiter.next();
        if (readiness == Readiness::ready) {
          continue;
        }
        if (readiness == Readiness::timedOut) {
          return timedOut("write");
        }
      }
      setCancelled();
      return systemError("write", errno);
    }
    waiter.progressed();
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
  if (deferred_.empty() && !on_io_thread_) {
    return sendFileNow(fd, offset, length, Handoff::allowed);
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    // The next range of the file already handed over: one longer send.
    Deferred* last = deferred_.empty() ? nullptr : &deferred_.back();
    if (last != nullptr && last->file.valid() && last->device == info.st_dev &&
        last->inode == info.st_ino && last->offset + last->length == offset) {
      last->length += length;
      return okStatus();
    }
    OwnedFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy.valid()) {
      deferred_.push_back(Deferred{.bytes = {},
                                   .file = std::move(copy),
                                   .device = info.st_dev,
                                   .inode = info.st_ino,
                                   .offset = offset,
                                   .length = length});
      return okStatus();
    }
  }
  if (on_io_thread_) {
    setCancelled();
    return systemError("sendfile: keeping the file for later", errno);
  }
  RETURN_IF_ERROR(flushDeferredNow());
  return sendFileNow(fd, offset, length, Handoff::never);
}

Status Connection::sendFileNow(int fd, uint64_t offset, uint64_t length, Handoff handoff) {
  int socket_fd = stream_.socket().native_handle();
  auto position = static_cast<off_t>(offset);
  uint64_t left = length;
  ProgressWait waiter(socket_fd, POLLOUT, options_.inactivity_timeout);
  while (left > 0) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(left, uint64_t{1} << 30));
    ssize_t n = ::sendfile(socket_fd, fd, &position, step);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The client reads slower than the file comes: the I/O thread sends the rest, and this
        // thread is free for others instead of waiting on a slow or stalled client.
        struct stat info {};
        if (handoff == Handoff::allowed && ::fstat(fd, &info) == 0) {
          OwnedFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
          if (copy.valid()) {
            deferred_.push_back(Deferred{.bytes = {},
                                         .file = std::move(copy),
                                         .device = info.st_dev,
                                         .inode = info.st_ino,
                                         .offset = static_cast<uint64_t>(position),
                                         .length = left});
            return okStatus();
          }
        }
        Readiness readiness = waiter.next();
        if (readiness == Readiness::ready) {
          continue;
        }
        if (readiness == Readiness::timedOut) {
          return timedOut("sendfile");
        }
      }
      setCancelled();
      return systemError("sendfile", errno);
    }
    if (n == 0) {
      return Error("sendfile: file ended early");
    }
    waiter.progressed();
    left -= static_cast<uint64_t>(n);
  }
  return okStatus();
}

Status Connection::flushDeferredNow() {
  std::vector<Deferred> entries = std::move(deferred_);
  deferred_.clear();
  deferred_bytes_ = 0;
  for (Deferred& entry : entries) {
    if (entry.file.valid()) {
      RETURN_IF_ERROR(sendFileNow(entry.file.get(), entry.offset, entry.length, Handoff::never));
    } else {
      std::array<std::string_view, 1> parts = {entry.bytes};
      RETURN_IF_ERROR(writeNow(parts));
    }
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
    std::string counted_peer;
    if (options_.max_connections_per_peer > 0) {
      beast::error_code peer_error;
      tcp::endpoint peer = socket.remote_endpoint(peer_error);
      std::string address = peer_error ? std::string() : addressText(peer.address());
      if (!address.empty() && !uncapped(address)) {
        if (!admitPeer(address)) {
          socket.close(peer_error);  // over its cap: closed at once, before any byte is read
          continue;
        }
        counted_peer = std::move(address);
      }
    }
    auto executor = socket.get_executor();
    auto connection =
        std::make_shared<Connection>(std::move(socket), options_, this, std::move(counted_peer));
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
  connections_high_water_ = std::max(connections_high_water_, connections_.size());
}

void HttpServer::Impl::removeConnection(const Connection* connection) {
  std::lock_guard lock(connections_mutex_);
  connections_.erase(connection);
  // The buffers of closed connections go back to the allocator's per-thread arenas, which keep
  // them: after a crowd of idle connections leaves, the process would stay at its peak size.
  // Each time the count has fallen by a step since its high mark, or to none, the free memory is
  // handed back to the system, on a worker (a trim over large arenas takes milliseconds).
  bool fallen = connections_.size() + kTrimStepConnections <= connections_high_water_ ||
                (connections_.empty() && connections_high_water_ > 0);
  if (fallen && !trim_pending.exchange(true)) {
    connections_high_water_ = connections_.size();
    if (connections_.empty()) {
      connections_.rehash(0);  // the bucket array grew with the crowd
    }
    backgroundPool().submit([] {
      trimAllocator();
      trim_pending.store(false);
    });
  }
}

bool HttpServer::Impl::uncapped(const std::string& peer) const {
  return std::any_of(options_.uncapped_peers.begin(), options_.uncapped_peers.end(),
                     [&](const IpRange& range) { return range.contains(peer); });
}

bool HttpServer::Impl::admitPeer(const std::string& peer) {
  std::lock_guard lock(peers_mutex_);
  size_t& count = peer_connections_[peer];
  if (count >= options_.max_connections_per_peer) {
    return false;
  }
  ++count;
  return true;
}

void HttpServer::Impl::releasePeer(const std::string& peer) {
  std::lock_guard lock(peers_mutex_);
  auto it = peer_connections_.find(peer);
  if (it != peer_connections_.end() && --it->second == 0) {
    peer_connections_.erase(it);
  }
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
