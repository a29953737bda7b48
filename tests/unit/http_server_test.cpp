// The HTTP server over real loopback sockets: keep-alive and pipelining, the fixed answers for
// broken or oversized heads, timeouts, streaming, the exception net and request cancellation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"

namespace zandel {
namespace {

using namespace std::chrono_literals;

// A connected loopback client socket with blocking helpers.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view data) const {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads until `marker` has arrived, the peer closes, or the timeout passes.
  std::string readUntil(std::string_view marker, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.find(marker) == std::string::npos && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(left)) {
        break;
      }
    }
    return received_;
  }
  // True when the peer closed the connection within the timeout.
  bool waitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(left)) {
        break;
      }
    }
    return closed_;
  }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  [[nodiscard]] const std::string& received() const { return received_; }

 private:
  bool readSome(std::chrono::milliseconds timeout) {
    pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
      return false;
    }
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return true;
    }
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

int countOf(const std::string& text, std::string_view part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("/hello", [](Request&, Response& res) { res.send("hello"); });
    router_.handle("/echo", [](Request& req, Response& res) {
      auto body = req.readBody(1 << 20);
      if (!body.ok()) {
        return res.error(413, body.error().message());
      }
      res.send(std::move(*body));
    });
    router_.handle("/stream", [](Request&, Response& res) {
      for (int i = 0; i < 3; ++i) {
        if (!res.write("part" + std::to_string(i)).ok()) {
          return;
        }
      }
    });
    router_.handle("/throw", [](Request&, Response& res) {
      res.setHeader("X-Before", "kept");
      throw std::runtime_error("boom");
    });
    router_.handle("/wait-for-cancel", [this](Request& req, Response& res) {
      handler_started_ = true;
      saw_cancel_ = req.waitCancelled(10s);
      res.send("done");
    });
    router_.handle("/wait-briefly", [this](Request& req, Response& res) {
      handler_started_ = true;
      saw_cancel_ = req.waitCancelled(500ms);
      res.send("done");
    });
    router_.handle(
        "/inline", [](Request&, Response& res) { res.send("inline"); },
        Dispatch::inlineNonBlocking);
    server_ = std::make_unique<HttpServer>(HttpServer::Options{
        .address = "127.0.0.1:0",
        .handler = router_.handler(),
        .runs_inline = [this](std::string_view path) { return router_.runsInline(path); },
        .read_header_timeout = 1500ms,
        .idle_timeout = 3s,
        .max_header_bytes = 64 * 1024,
        .io_threads = 2,
    });
    ASSERT_TRUE(server_->listen().ok());
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }

  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::atomic<bool> handler_started_{false};
  std::atomic<bool> saw_cancel_{false};
};

TEST_F(HttpServerTest, AnswersWithLengthAndKeepsTheConnection) {
  Client client(port());
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = client.readUntil("hello");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(first.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(first.find("Date: "), std::string::npos);
  client.send("GET /inline HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.readUntil("inline").find("inline"), std::string::npos);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client client(port());
  client.send(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nping"
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(client.waitClosed(5s));
  const std::string& all = client.received();
  EXPECT_EQ(countOf(all, "HTTP/1.1 200 OK"), 3) << all;
  EXPECT_LT(all.find("hello"), all.find("ping"));
  EXPECT_NE(all.find("Connection: close"), std::string::npos);
}

// A body framed by Content-Length is read past the parser; it must end exactly at its length,
// whether the handler reads it or leaves it to be drained, so the next request is intact.
TEST_F(HttpServerTest, LengthBodiesInPiecesEndWhereTheirLengthSays) {
  for (const char* path : {"/echo", "/hello"}) {
    Client client(port());
    client.send(std::string("POST ") + path +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    std::this_thread::sleep_for(50ms);
    client.send("defg");
    std::this_thread::sleep_for(50ms);
    client.send("hijGET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(client.waitClosed(5s)) << path;
    const std::string& all = client.received();
    EXPECT_EQ(countOf(all, "HTTP/1.1 200 OK"), 2) << path << ": " << all;
    EXPECT_EQ(countOf(all, "abcdefghij"), std::string_view(path) == "/echo" ? 1 : 0) << all;
  }
}

TEST_F(HttpServerTest, FixedAnswersForBrokenHeads) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  std::vector<Case> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"head beyond the limit",
       "GET /hello HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    Client client(port());
    client.send(c.request);
    EXPECT_TRUE(client.waitClosed(5s)) << c.name;
    EXPECT_TRUE(client.received().starts_with(c.status_line))
        << c.name << ": " << client.received();
  }
  Client after(port());
  after.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(after.readUntil("hello").find("200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, SlowHeadIsCutOffAtTheHeaderTimeout) {
  Client client(port());
  auto start = std::chrono::steady_clock::now();
  client.send("GET /hel");
  std::this_thread::sleep_for(700ms);
  client.send("lo HTTP/1.1\r\n");
  // The deadline counts from the first byte, not from the last one.
  EXPECT_TRUE(client.waitClosed(3s));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, 2500ms);
  EXPECT_EQ(client.received(), "");
}

TEST_F(HttpServerTest, IdleKeptAliveConnectionIsClosedAfterTheIdleTimeout) {
  Client client(port());
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  client.readUntil("hello");
  std::this_thread::sleep_for(2s);  // longer than the header timeout, shorter than idle
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(countOf(client.readUntil("hellohello", 2s), "200 OK"), 2);
  EXPECT_TRUE(client.waitClosed(5s));
}

TEST_F(HttpServerTest, StreamedAnswerIsChunkedAndTerminated) {
  Client client(port());
  client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = client.readUntil("0\r\n\r\n");
  EXPECT_NE(answer.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(answer.find("5\r\npart0\r\n5\r\npart1\r\n5\r\npart2\r\n0\r\n\r\n"), std::string::npos)
      << answer;
}

TEST_F(HttpServerTest, HeadRequestGetsLengthButNoBody) {
  Client client(port());
  client.send("HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(client.waitClosed(5s));
  EXPECT_NE(client.received().find("Content-Length: 5"), std::string::npos);
  EXPECT_TRUE(client.received().ends_with("\r\n\r\n")) << client.received();
}

TEST_F(HttpServerTest, ExceptionBecomesInternalErrorAndServerGoesOn) {
  Client client(port());
  client.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.waitClosed(5s));
  const std::string& answer = client.received();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nInternal error\n")) << answer;
  EXPECT_NE(answer.find("X-Before: kept"), std::string::npos);
  Client after(port());
  after.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(after.readUntil("hello").find("200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Client client(port());
  client.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(client.readUntil("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n\r\n"));
  client.send("abc");
  EXPECT_NE(client.readUntil("abc").find("200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, ChunkedRequestBodyIsDecoded) {
  Client client(port());
  client.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(client.readUntil("abcde").find("Content-Length: 5"), std::string::npos);
}

TEST_F(HttpServerTest, HandlerSeesTheClientGoAway) {
  {
    Client client(port());
    client.send("GET /wait-for-cancel HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 200 && !handler_started_; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(handler_started_);
  }  // the client disconnects while the handler waits
  for (int i = 0; i < 300 && !saw_cancel_; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(saw_cancel_);
}

TEST_F(HttpServerTest, PipelinedNextRequestIsNotMistakenForCancellation) {
  Client client(port());
  client.send(
      "GET /wait-briefly HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answers = client.readUntil("hello", 3s);
  EXPECT_TRUE(handler_started_);
  EXPECT_FALSE(saw_cancel_);
  EXPECT_LT(answers.find("done"), answers.find("hello"));
}

}  // namespace
}  // namespace zandel
