// The agent link through the real HTTP server: a route marked as an upgrade hands its
// connection to the WebSocket link, whose read loop feeds the session; a Beast WebSocket client
// on loopback plays the agent. Also run under ThreadSanitizer by scripts/tsan-agent.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/link.h"
#include "agent/session.h"
#include "http/router.h"
#include "http/server.h"
#include "http/upgrade.h"

namespace zandel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Runs a real server on loopback for each test. The /ws handler checks the token and hands the
// connection to the agent link, whose open and close callbacks keep registry_ and the two counters
// up to date. Those callbacks come from the server's side while the test reads on its own thread,
// so the counters are guarded by mutex_.
class AgentLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle(
        "/ws",
        [this](Request& request, Response& response) {
          // Refusing here, before any switch, lets the client see an ordinary HTTP 401 answer.
          if (request.queryValue("token") != "good") {
            return response.error(401, "invalid token");
          }
          AgentLinkOptions options;
          options.on_open = [this](const std::shared_ptr<AgentSession>& session) {
            registry_.add(session);
            std::lock_guard lock(mutex_);
            ++opened_;
            changed_.notify_all();
          };
          options.on_close = [this](const std::shared_ptr<AgentSession>& session) {
            registry_.remove(session.get());
            std::lock_guard lock(mutex_);
            ++closed_;
            changed_.notify_all();
          };
          // The options are captured by value, so the callback does not depend on this handler's
          // local variable still existing.
          response.switchProtocols([options](std::unique_ptr<UpgradedConnection> connection) {
            runAgentLink(std::move(connection), "good", options);
          });
        },
        {.body_cap = 0, .upgrade = true});
    router_.handle("/not-marked", [](Request&, Response& response) {
      response.switchProtocols([](std::unique_ptr<UpgradedConnection>) { ADD_FAILURE(); });
    });
    HttpServer::Options options;
    // Port 0 lets the system choose a free port, which port() reports once the server listens.
    options.address = "127.0.0.1:0";
    options.handler = router_.handler();
    options.route_policy = [this](std::string_view /*method*/, std::string_view path) {
      return router_.policy(path);
    };
    options.io_threads = 2;
    server_ = std::make_unique<HttpServer>(std::move(options));
    ASSERT_TRUE(server_->listen().ok());
    // serve() holds its thread until TearDown calls stop(), which must therefore come before the
    // join.
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  // A connected agent: the WebSocket client and its I/O context.
  struct Agent {
    // Declared before the socket stream, which is built on it and must be destroyed first.
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
  };
  std::unique_ptr<Agent> connect() {
    auto agent = std::make_unique<Agent>();
    agent->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    agent->ws.read_message_max(64 << 20);
    agent->ws.handshake("127.0.0.1", "/ws?token=good");
    // The handshake returning only proves that the 101 answer arrived. The session is registered
    // on the server's side, so a test that looked it up at once could find nothing.
    waitFor([&] { return registry_.find("good") != nullptr; });
    return agent;
  }
  // Polls every 2 ms for up to 5 seconds. A failed ASSERT leaves only this function, not the
  // calling test, which is why tests still check the session they look up for null.
  void waitFor(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(done());
  }
  // The raw answer to a handshake request for `target`, up to the end of its head.
  std::string rawHandshake(const std::string& target) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    std::string request = "GET " + target +
                          " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                          "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string answer;
    beast::error_code ec;
    // With an error code, a connection closed without an answer does not throw; the text read so
    // far, perhaps none, is returned. Bytes after the head may be included as well, so callers
    // compare a prefix.
    asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
    return answer;
  }
  uint16_t port() const { return server_->port(); }

  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  AgentRegistry registry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
  int closed_ = 0;
};

class StringSink final : public ByteSink {
 public:
  Status write(std::string_view data) override {
    if (++writes_ % 64 == 0) {
      std::this_thread::sleep_for(1ms);  // a slow browser: the stream's queue fills
    }
    text.append(data);
    return okStatus();
  }
  std::string text;

 private:
  int writes_ = 0;
};

TEST_F(AgentLinkTest, TheUpgradeRouteDecidesBeforeTheHandshake) {
  EXPECT_EQ(rawHandshake("/ws?token=bad").substr(0, 25), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(rawHandshake("/ws?token=good").substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  // A route not marked as an upgrade may not switch: the connection ends without an answer.
  EXPECT_EQ(rawHandshake("/not-marked"), "");
}

TEST_F(AgentLinkTest, RequestsAndStreamsTravelOverTheSocket) {
  auto agent = connect();
  std::shared_ptr<AgentSession> session = registry_.find("good");
  ASSERT_NE(session, nullptr);
  // 600 frames of 65536 bytes make 39321600 bytes, far more than one read or a short queue holds.
  constexpr size_t kFrames = 600;
  constexpr size_t kFrameBytes = 64 * 1024;
  // The agent's side needs its own thread because request() and stream() block the test's thread.
  // It serves exactly two requests: first the stat, then the stream.
  std::thread peer([&] {
    beast::flat_buffer buffer;
    for (int served = 0; served < 2; ++served) {
      agent->ws.read(buffer);
      auto request = decodeAgentMessage(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      ASSERT_TRUE(request.ok());
      if (request->action == "stream") {
        agent->ws.binary(true);
        for (size_t i = 0; i < kFrames; ++i) {
          // The letter follows the frame's index (0 gives A, 25 gives Z, 26 gives A again), so a
          // lost or swapped frame shows up in the comparison below.
          agent->ws.write(asio::buffer(std::string(kFrameBytes, static_cast<char>('A' + i % 26))));
        }
      }
      AgentMessage reply;
      reply.id = request->id;
      reply.action = request->action;
      // After a stream this text frame is the closing one, and "EOF" marks a normal end. For the
      // stat the error stays empty and the path comes back as data.
      reply.error = request->action == "stream" ? "EOF" : "";
      reply.data = boost::json::string(request->path);
      agent->ws.text(true);
      agent->ws.write(asio::buffer(encodeAgentMessage(reply)));
    }
  });
  AgentMessage stat;
  stat.action = "stat";
  stat.path = "a/b";
  auto reply = session->request(stat, 5s);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->data, boost::json::value("a/b"));
  AgentMessage stream;
  stream.action = "stream";
  StringSink sink;
  Status streamed = session->stream(sink, 5s, stream);
  // Joined before the assertions: one that failed would leave the test with the thread still
  // joinable, which ends the process.
  peer.join();
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  ASSERT_EQ(sink.text.size(), kFrames * kFrameBytes);
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(sink.text[i * kFrameBytes], static_cast<char>('A' + i % 26)) << i;
  }
  // Drops the TCP connection without a WebSocket close, so the server has to notice the loss and
  // take the session out of the registry.
  agent->ws.next_layer().close();
  waitFor([&] { return registry_.find("good") == nullptr; });
}

TEST_F(AgentLinkTest, AnOversizedFrameEndsOnlyItsLinkAndWakesItsWaiters) {
  auto first = connect();
  std::shared_ptr<AgentSession> session = registry_.find("good");
  ASSERT_NE(session, nullptr);
  // Holds a placeholder until the waiter assigns it; it is read only after the join.
  Result<AgentMessage> waited = Error("not run");
  std::thread waiter([&] {
    AgentMessage stat;
    stat.action = "stat";
    waited = session->request(stat, 10s);
  });
  beast::flat_buffer buffer;
  // Reading the request first makes sure it is pending when the link breaks.
  first->ws.read(buffer);  // the request reached the agent
  first->ws.binary(false);
  beast::error_code ec;
  // One byte over the limit. The server may cut the connection while this is still being written,
  // so the error is collected in ec instead of thrown.
  first->ws.write(asio::buffer(std::string(kAgentFrameMax + 1, 'x')), ec);
  waiter.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message(), "agent disconnected");
  waitFor([&] { return registry_.find("good") == nullptr; });
  // The server still takes new links.
  auto second = connect();
  EXPECT_NE(registry_.find("good"), nullptr);
  second->ws.next_layer().close();
  waitFor([&] { return registry_.find("good") == nullptr; });
  std::lock_guard lock(mutex_);
  EXPECT_EQ(opened_, 2);
  EXPECT_EQ(closed_, 2);
}

}  // namespace
}  // namespace zandel
