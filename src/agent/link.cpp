#include "agent/link.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/log.h"
#include "http/upgrade.h"

namespace zandel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr size_t kWriteBufferBytes = 65536;
constexpr std::chrono::seconds kCloseHandshakeLimit{5};

// One frame a handler's thread waits to see written.
struct Outgoing {
  std::string frame;
  std::mutex mutex;
  std::condition_variable written;
  bool done = false;
  beast::error_code error;

  void finish(beast::error_code ec) {
    {
      std::lock_guard lock(mutex);
      done = true;
      error = ec;
    }
    written.notify_all();
  }
};

class WebSocketLink final : public AgentLink, public std::enable_shared_from_this<WebSocketLink> {
 public:
  WebSocketLink(std::unique_ptr<UpgradedConnection> connection, AgentLinkOptions options)
      : head_(std::move(connection->head)),
        ws_(std::move(connection->stream)),
        executor_(ws_.get_executor()),
        room_timer_(executor_),
        options_(std::move(options)) {}

  asio::awaitable<void> run(std::string token);  // `token` is copied before the first wait
  [[nodiscard]] const asio::any_io_executor& executor() const { return executor_; }

  Status sendText(std::string frame, std::chrono::milliseconds limit) override;
  void closeNow() override {
    asio::post(executor_, [self = shared_from_this()] { self->closeOnThread(); });
  }

 private:
  void closeOnThread() {
    closed_ = true;
    beast::error_code ignored;
    ws_.next_layer().socket().close(ignored);
    room_timer_.cancel();
    failQueued(asio::error::operation_aborted);
  }
  void failQueued(beast::error_code ec) {
    for (auto& item : outgoing_) {
      item->finish(ec);
    }
    outgoing_.clear();
  }
  asio::awaitable<void> writeLoop();
  // Puts one frame into its queue, waiting (without a thread) while the queue is full; false
  // when the link has ended meanwhile.
  // `reply` is a named object of the caller's frame: GCC 12 may destroy an aggregate temporary
  // passed by value into a coroutine twice.
  asio::awaitable<bool> deliver(const std::shared_ptr<ReplyQueue>& queue, AgentReply& reply);

  beast::http::request<beast::http::empty_body> head_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::any_io_executor executor_;
  // Woken when a full reply queue has room again.
  asio::steady_timer room_timer_;
  AgentLinkOptions options_;
  // Everything below is touched on the I/O thread only.
  std::deque<std::shared_ptr<Outgoing>> outgoing_;
  bool writing_ = false;
  bool closed_ = false;
};

Status WebSocketLink::sendText(std::string frame, std::chrono::milliseconds limit) {
  auto item = std::make_shared<Outgoing>();
  item->frame = std::move(frame);
  asio::post(executor_, [self = shared_from_this(), item] {
    if (self->closed_) {
      item->finish(asio::error::operation_aborted);
      return;
    }
    self->outgoing_.push_back(item);
    if (!self->writing_) {
      self->writing_ = true;
      asio::co_spawn(self->executor_, self->writeLoop(), asio::detached);
    }
  });
  std::unique_lock lock(item->mutex);
  if (!item->written.wait_for(lock, limit, [&] { return item->done; })) {
    lock.unlock();
    closeNow();  // the frame may be half written: nothing else can follow it
    return errAgentTimeout;
  }
  if (item->error == asio::error::operation_aborted) {
    return errAgentDisconnected;
  }
  if (item->error) {
    return Error("agent write: " + item->error.message());
  }
  return okStatus();
}

asio::awaitable<void> WebSocketLink::writeLoop() {
  auto self = shared_from_this();
  while (!outgoing_.empty() && !closed_) {
    std::shared_ptr<Outgoing> item = outgoing_.front();
    outgoing_.pop_front();
    ws_.text(true);
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(item->frame), asio::as_tuple(asio::use_awaitable));
    (void)n;
    item->finish(ec);
    if (ec) {
      failQueued(ec);
      break;
    }
  }
  failQueued(asio::error::operation_aborted);
  writing_ = false;
}

asio::awaitable<bool> WebSocketLink::deliver(const std::shared_ptr<ReplyQueue>& queue,
                                             AgentReply& reply) {
  for (;;) {
    switch (queue->tryPush(reply)) {
      case ReplyQueue::Push::accepted:
      case ReplyQueue::Push::abandoned:
        co_return true;
      case ReplyQueue::Push::full:
        break;
    }
    // The reader makes room from its own thread; the wake-up is posted here, so it runs only
    // once this coroutine waits on the timer (one thread runs this executor).
    room_timer_.expires_at(asio::steady_timer::time_point::max());
    std::weak_ptr<WebSocketLink> weak = weak_from_this();
    bool waiting = queue->notifyWhenRoom([weak] {
      if (auto link = weak.lock()) {
        asio::post(link->executor_, [link] { link->room_timer_.cancel(); });
      }
    });
    if (waiting) {
      co_await room_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (closed_) {
      co_return false;
    }
  }
}

asio::awaitable<void> WebSocketLink::run(std::string token) {
  auto self = shared_from_this();
  ws_.next_layer().expires_never();  // the WebSocket timeouts below take over
  // Beast applies the handshake limit to the closing handshake too: after an oversized frame
  // it sends its close frame and would wait for the peer's for ever. The opening handshake here
  // is only the 101 answer (the request has been read), which this limit hardly touches.
  ws_.set_option(websocket::stream_base::timeout{
      .handshake_timeout = kCloseHandshakeLimit,
      .idle_timeout = options_.idle_timeout,
      .keep_alive_pings = true,
  });
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.erase(beast::http::field::server); }));
  ws_.read_message_max(kAgentFrameMax);
  ws_.write_buffer_bytes(kWriteBufferBytes);
  ws_.auto_fragment(false);
  auto [accept_error] = co_await ws_.async_accept(head_, asio::as_tuple(asio::use_awaitable));
  head_ = {};
  if (accept_error) {
    co_return;  // the WebSocket layer has answered the request itself
  }
  auto session = std::make_shared<AgentSession>(std::move(token), self);
  if (options_.on_open) {
    options_.on_open(session);
  }
  while (!closed_) {
    std::string frame;
    auto buffer = asio::dynamic_buffer(frame, kAgentFrameMax);
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      break;
    }
    bool binary = ws_.got_binary();
    std::shared_ptr<ReplyQueue> queue =
        binary ? session->queueForBinary() : session->queueForText(frame);
    if (!queue) {
      continue;
    }
    AgentReply reply;
    reply.raw = std::move(frame);
    reply.binary = binary;
    if (!co_await deliver(queue, reply)) {
      break;
    }
  }
  session->close();
  closed_ = true;
  beast::error_code ignored;
  ws_.next_layer().socket().close(ignored);
  if (options_.on_close) {
    options_.on_close(session);
  }
}

}  // namespace

void runAgentLink(std::unique_ptr<UpgradedConnection> connection, std::string token,
                  AgentLinkOptions options) {
  auto link = std::make_shared<WebSocketLink>(std::move(connection), std::move(options));
  asio::any_io_executor executor = link->executor();
  asio::co_spawn(
      executor, [link, token = std::move(token)]() mutable { return link->run(token); },
      [](const std::exception_ptr& error) {
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            logLine("[ERROR] agent link: %s", e.what());
          }
        }
      });
}

}  // namespace zandel
