// The Linux transport: Boost.Beast WebSocket over Asio, plain or over OpenSSL. One io_context
// on the calling thread runs the connection: the read loop and the queue of outgoing frames.
// Worker threads hand frames to that queue and wait for their write to finish, which paces a
// stream to the network; Beast itself is only touched on the io thread.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include "link.h"
#include "version.h"

namespace zda {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using zandel::Error;
using zandel::Status;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Ws>
class BeastLink : public Link {
 public:
  explicit BeastLink(Ws& ws) : ws_(ws) {}

  Status sendText(std::string text) override {
    auto item = std::make_shared<Item>();
    item->owned = std::move(text);
    item->view = item->owned;
    return enqueue(std::move(item));
  }

  Status sendBinary(std::string_view bytes) override {
    auto item = std::make_shared<Item>();
    item->view = bytes;  // the caller waits below, so the bytes outlive the write
    item->binary = true;
    return enqueue(std::move(item));
  }

  [[nodiscard]] bool writing() {
    const std::lock_guard lock(mu_);
    return writing_;
  }

  // Ends the link for senders: queued frames fail, later ones fail at once.
  void close(const std::string& reason) {
    std::deque<std::shared_ptr<Item>> dropped;
    {
      const std::lock_guard lock(mu_);
      if (closed_) {
        return;
      }
      closed_ = true;
      reason_ = reason;
      dropped.swap(queue_);
    }
    for (auto& item : dropped) {
      item->done.set_value(Error("connection closed: " + reason));
    }
  }

 private:
  struct Item {
    std::string owned;
    std::string_view view;
    bool binary = false;
    std::promise<Status> done;
  };

  Status enqueue(std::shared_ptr<Item> item) {
    auto done = item->done.get_future();
    {
      const std::lock_guard lock(mu_);
      if (closed_) {
        return Error("connection closed: " + reason_);
      }
      queue_.push_back(std::move(item));
      if (!writing_) {
        writing_ = true;
        asio::post(ws_.get_executor(), [this] { writeNext(); });
      }
    }
    return done.get();
  }

  // On the io thread: writes the next queued frame, and again when that write is done.
  void writeNext() {
    std::shared_ptr<Item> item;
    {
      const std::lock_guard lock(mu_);
      if (closed_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      item = queue_.front();
      queue_.pop_front();
    }
    ws_.binary(item->binary);
    ws_.async_write(asio::buffer(item->view.data(), item->view.size()),
                    [this, item](error_code ec, size_t) {
                      if (ec) {
                        item->done.set_value(Error("send: " + ec.message()));
                        close(ec.message());
                        {
                          const std::lock_guard lock(mu_);
                          writing_ = false;
                        }
                        beast::get_lowest_layer(ws_).socket().close(ec);
                        return;
                      }
                      item->done.set_value(zandel::okStatus());
                      writeNext();
                    });
  }

  Ws& ws_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Item>> queue_;
  bool writing_ = false;
  bool closed_ = false;
  std::string reason_;
};

std::string hostHeader(const ServerAddress& address) {
  std::string host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  if (address.port != (address.secure ? 443 : 80)) {
    host += ":" + std::to_string(address.port);
  }
  return host;
}

// Upgrades, then serves the connection until it ends.
template <class Ws>
asio::awaitable<void> serveWebSocket(Ws& ws, const ServerAddress& address, LinkHandler& handler,
                                     LinkOutcome& outcome) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  // A server that stops answering is noticed: a ping after 120 s of silence, closed at 240 s.
  // Not sooner: the server stops reading from the agent while a browser is slow to take a
  // download, and proxies in front of it are told to allow 300 s between reads.
  timeouts.idle_timeout = std::chrono::seconds(240);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(http::field::user_agent, std::string("zda/") + kAgentVersion);
  }));
  ws.auto_fragment(false);
  // Frames from a client are masked while they are copied into this buffer; Beast's 4 KiB
  // default would cut every 256 KiB data frame into 64 writes to the socket.
  ws.write_buffer_bytes(256 * 1024);
  // Files written through the file action may be several MiB of base64 in one frame.
  ws.read_message_max(64 * 1024 * 1024);

  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, hostHeader(address), address.target, kTuple);
  if (ec) {
    if (ec == websocket::error::upgrade_declined) {
      const unsigned status = response.result_int();
      std::string why = "the server refused the connection: HTTP " + std::to_string(status);
      std::string body = response.body();
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
        body.pop_back();
      }
      if (!body.empty()) {
        why += " \"" + body + "\"";
      }
      if (status == 401) {
        why += " (check \"token\" in zda.json: the device may have been deleted)";
      } else if (status == 403) {
        why += " (agents are disabled on the server)";
      }
      outcome.reason = why;
    } else {
      outcome.reason = "WebSocket handshake: " + ec.message();
    }
    co_return;
  }

  BeastLink<Ws> link(ws);
  outcome.was_open = true;
  handler.opened(link);
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_ec, bytes] = co_await ws.async_read(buffer, kTuple);
    if (read_ec) {
      if (read_ec == websocket::error::closed || read_ec == asio::error::eof) {
        outcome.reason = "the server closed the connection";
      } else if (read_ec == beast::error::timeout) {
        outcome.reason = "the server stopped answering";
      } else {
        outcome.reason = read_ec.message();
      }
      break;
    }
    if (ws.got_text()) {
      handler.text(std::string_view(static_cast<const char*>(buffer.data().data()), bytes));
    }
    buffer.consume(buffer.size());
  }
  link.close(outcome.reason);
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  // A write still running ends with an error now; its sender must have its answer before the
  // handler joins the senders' threads on this thread.
  asio::steady_timer settle(ws.get_executor());
  while (link.writing()) {
    settle.expires_after(std::chrono::milliseconds(1));
    co_await settle.async_wait(kTuple);
  }
  handler.closed();
}

// The system's trusted roots: OpenSSL's default places (which honour SSL_CERT_FILE and
// SSL_CERT_DIR) and, unless SSL_CERT_FILE chose a file, the bundles of the common distributions,
// because a static OpenSSL only knows the folder of the system it was built on.
void loadSystemRoots(asio::ssl::context& context) {
  context.set_default_verify_paths();
  if (std::getenv("SSL_CERT_FILE") != nullptr) {  // NOLINT(concurrency-mt-unsafe)
    return;
  }
  for (const char* bundle :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    std::error_code ec;
    if (std::filesystem::exists(bundle, ec)) {
      error_code load_ec;
      context.load_verify_file(bundle, load_ec);
      return;
    }
  }
}

asio::awaitable<void> connectAndServe(const ServerAddress& address, LinkHandler& handler,
                                      LinkOutcome& outcome) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(address.host, std::to_string(address.port), kTuple);
  if (resolve_ec) {
    outcome.reason = "cannot resolve " + address.host + ": " + resolve_ec.message();
    co_return;
  }
  beast::tcp_stream tcp(executor);
  tcp.expires_after(std::chrono::seconds(30));
  auto [connect_ec, endpoint] = co_await tcp.async_connect(endpoints, kTuple);
  if (connect_ec) {
    outcome.reason = "cannot connect to " + address.host + ":" + std::to_string(address.port) +
                     ": " + connect_ec.message();
    co_return;
  }
  tcp.expires_never();
  tcp.socket().set_option(tcp::no_delay(true));

  if (!address.secure) {
    websocket::stream<beast::tcp_stream> ws(std::move(tcp));
    co_await serveWebSocket(ws, address, handler, outcome);
    co_return;
  }

  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_peer);
  loadSystemRoots(context);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(tcp), context);
  SSL* ssl = ws.next_layer().native_handle();
  SSL_set_tlsext_host_name(ssl, address.host.c_str());
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(address.host));
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
  auto [tls_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  beast::get_lowest_layer(ws).expires_never();
  if (tls_ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      outcome.reason = "the server's certificate is not trusted (" +
                       std::string(X509_verify_cert_error_string(verify)) +
                       "): install its authority among the system's trusted certificates";
    } else {
      outcome.reason = "TLS handshake: " + tls_ec.message();
    }
    co_return;
  }
  co_await serveWebSocket(ws, address, handler, outcome);
}

}  // namespace

LinkOutcome runLink(const ServerAddress& address, LinkHandler& handler) {
  LinkOutcome outcome;
  asio::io_context io(1);
  asio::co_spawn(io, connectAndServe(address, handler, outcome),
                 [&outcome](const std::exception_ptr& failure) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       outcome.reason = e.what();
                     }
                   }
                 });
  io.run();
  return outcome;
}

}  // namespace zda
