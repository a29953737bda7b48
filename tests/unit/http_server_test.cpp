// The HTTP server over real loopback sockets: keep-alive and pipelining, the fixed answers for
// broken, oversized or badly framed heads, timeouts, streaming, the exception net and request
// cancellation; and what keeps slow clients from holding threads: bodies read before the
// handler runs (and their shared budget), the inactivity limit, file sends handed to the I/O
// thread, and the cap on connections per peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/ip_range.h"
#include "http/router.h"
#include "http/server.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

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
    // A constructor cannot use ASSERT_EQ, which returns from the function on failure, so a failed
    // connect is recorded and the test runs on.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view data) const {
    // The socket blocks, so one call is expected to take the whole request, however large.
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads until `marker` has arrived, the peer closes, or the timeout passes.
  std::string readUntil(std::string_view marker, std::chrono::milliseconds timeout = 5s) {
    // The deadline is fixed once, so data trickling in cannot stretch the wait beyond the timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.find(marker) == std::string::npos && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(left)) {
        break;
      }
    }
    // Returns all bytes since the connection opened, also on timeout. A marker already present
    // from an earlier answer therefore matches at once, so callers on a reused connection need a
    // marker that is new.
    return received_;
  }
  // True when the peer closed the connection within the timeout.
  bool waitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The end of the stream shows only after the data before it has been read, so this drains the
    // socket on the way. After a true result received() holds all that the server managed to
    // deliver.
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
    // Can be called twice: a test may close early to play a client that leaves, and the destructor
    // then finds -1 and does nothing.
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  [[nodiscard]] const std::string& received() const { return received_; }

 private:
  // False means that nothing came in time. True means either new data or the end of the
  // connection, and closed_ tells the two apart.
  bool readSome(std::chrono::milliseconds timeout) {
    pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
      return false;
    }
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A reset counts as closed just like an orderly end, because the server may drop a connection
    // with unread input.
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
  // The search resumes one character after the start of the last match, so overlapping matches
  // count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Runs one server per test on its own thread. Handlers report what they saw through the atomic
// flags, which the test thread polls while it plays the client.
class HttpServerTest : public ::testing::Test {
 protected:
  // Registers the routes, then starts the server. The dispatch given with a route decides when and
  // on which thread its handler runs, and that is what many of the tests observe.
  void SetUp() override {
    router_.handle("/hello", [](Request&, Response& res) { res.send("hello"); });
    router_.handle("/echo", [this](Request& req, Response& res) {
      // Set before the body is read, so tests can tell a handler that has not started from one
      // that waits for data.
      handler_started_ = true;
      auto body = req.readBody(1 << 20);
      if (!body.ok()) {
        return res.error(413, body.error().message());
      }
      res.send(std::move(*body));
    });
    Handler small = [](Request& req, Response& res) {
      auto body = req.readBody(16);
      if (!body.ok()) {
        return res.error(413, body.error().message());
      }
      res.send(std::move(*body));
    };
    // The cap of the route equals the limit that the handler passes to readBody. A body of 17
    // bytes is then refused by the handler's own call, with its own message.
    router_.handle("/small", small, {.body_cap = 16});
    // Counts the body it streams in; the count is the answer.
    Handler upload = [this](Request& req, Response& res) {
      handler_started_ = true;
      char buffer[4096];
      size_t total = 0;
      for (;;) {
        auto n = req.readSome(buffer, sizeof buffer);
        if (!n.ok()) {
          // Records that the handler itself saw the broken body, which the client could not tell
          // from the closed connection alone.
          body_failed_ = true;
          return res.error(400, n.error().message());
        }
        // Zero bytes without an error marks the regular end of the body, as opposed to a stalled
        // or broken one.
        if (*n == 0) {
          break;
        }
        total += *n;
      }
      res.send(std::to_string(total));
    };
    router_.handle("/upload", upload, {.dispatch = Dispatch::streamingBody});
    // Writes until a write fails.
    Handler flood = [this](Request&, Response& res) {
      std::string block(1 << 20, 'f');
      // Up to 1 GiB in blocks of 1 MiB, far more than socket buffers take, so a client that does
      // not read is certain to hold up a write.
      for (int i = 0; i < 1024; ++i) {
        if (!res.write(block).ok()) {
          answer_failed_ = true;
          return;
        }
      }
    };
    router_.handle("/flood", flood, {.dispatch = Dispatch::streamingAnswer});
    router_.handle("/big", [](Request&, Response& res) { res.send(std::string(64 << 20, 'b')); });
    // A head, the test file in 1 MiB ranges and a tail, chunked.
    Handler file = [this](Request&, Response& res) {
      // The path is read when the request arrives, so a test can create the file and set
      // file_path_ after SetUp has run.
      int fd = ::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat info {};
      if (fd < 0 || ::fstat(fd, &info) != 0) {
        return res.error(500, "no test file");
      }
      bool ok = res.write("<head>").ok();
      for (off_t at = 0; ok && at < info.st_size; at += 1 << 20) {
        // The last range is cut to what is left of the file; without this it would reach past the
        // end.
        auto length = std::min<off_t>(1 << 20, info.st_size - at);
        ok = res.sendFile(fd, static_cast<uint64_t>(at), static_cast<uint64_t>(length)).ok();
      }
      // The descriptor is closed right after this, possibly before the client has taken any of the
      // file. Ranges still to be sent must therefore not depend on the handler's descriptor
      // staying open.
      ok = ok && res.write("<tail>").ok();
      ::close(fd);
      // Set once all writes have been accepted, which tells the test when the handler is finished,
      // not when the client has the data.
      file_sent_ = ok;
    };
    router_.handle("/file", file, {.dispatch = Dispatch::streamingAnswer});
    // Streams 24 MiB from the I/O thread.
    Handler inline_stream = [this](Request&, Response& res) {
      std::string block(1 << 20, 'i');
      bool ok = true;
      for (int i = 0; ok && i < 24; ++i) {
        ok = res.write(block).ok();
      }
      file_sent_ = ok;
    };
    router_.handle("/inline-stream", inline_stream, {.dispatch = Dispatch::inlineNonBlocking});
    router_.handle("/stream", [](Request&, Response& res) {
      for (int i = 0; i < 3; ++i) {
        if (!res.write("part" + std::to_string(i)).ok()) {
          return;
        }
      }
    });
    router_.handle("/throw", [](Request&, Response& res) {
      // Set before the throw, to show that headers already given survive into the error answer.
      res.setHeader("X-Before", "kept");
      throw std::runtime_error("boom");
    });
    router_.handle("/wait-for-cancel", [this](Request& req, Response& res) {
      handler_started_ = true;
      // The wait of 10 s outlasts the test's own polling, so a true flag seen there comes from the
      // cancellation and not from time running out.
      saw_cancel_ = req.waitCancelled(10s);
      res.send("done");
    });
    router_.handle("/wait-briefly", [this](Request& req, Response& res) {
      handler_started_ = true;
      saw_cancel_ = req.waitCancelled(500ms);
      res.send("done");
    });
    router_.handle("/inline", [](Request&, Response& res) { res.send("inline"); },
                   {.dispatch = Dispatch::inlineNonBlocking});
    // The tests' time bounds are built on these limits: 1.5 s for a head, 3 s idle, 1 s without
    // progress. Changing one means adjusting the sleeps and bounds that refer to it. Port 0 lets
    // the system pick a free port, so port() is meaningful after listen().
    server_ = std::make_unique<HttpServer>(HttpServer::Options{
        .address = "127.0.0.1:0",
        .handler = router_.handler(),
        .route_policy =
            [this](std::string_view method, std::string_view path) {
              return policyForMethod(router_.policy(path), method);
            },
        .read_header_timeout = 1500ms,
        .idle_timeout = 3s,
        .inactivity_timeout = 1s,
        .max_header_bytes = 64 * 1024,
        .io_threads = 2,
        .max_connections_per_peer = 0,
        .uncapped_peers = {},
    });
    // Listening comes before the thread starts: the port is then known, and a client that connects
    // before serve() runs waits in the kernel's queue instead of being refused.
    ASSERT_TRUE(server_->listen().ok());
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    // The stop must come before the join, because the thread stays inside serve() until then.
    server_->stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }

  // Declared before server_ and so destroyed after it: the server's handler and route policy both
  // use the router.
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  // The flags are atomic because handlers set them on server threads while the test thread reads
  // them.
  std::atomic<bool> handler_started_{false};
  std::atomic<bool> saw_cancel_{false};
  std::atomic<bool> body_failed_{false};
  std::atomic<bool> answer_failed_{false};
  std::atomic<bool> file_sent_{false};
  std::string file_path_;
};

// Polls `flag` for up to `timeout`.
bool becomesTrue(const std::atomic<bool>& flag, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!flag && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Reads the flag once more, so a change during the last sleep still counts.
  return flag;
}

TEST_F(HttpServerTest, AnswersWithLengthAndKeepsTheConnection) {
  Client client(port());
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = client.readUntil("hello");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(first.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(first.find("Date: "), std::string::npos);
  // A second request on the same socket shows that the first answer did not end the connection. It
  // also covers a handler that runs on the I/O thread.
  client.send("GET /inline HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.readUntil("inline").find("inline"), std::string::npos);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client client(port());
  // All three requests leave in one send, so the server holds the later ones while it answers the
  // first. The last one asks for the close that waitClosed needs.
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
    // The pauses make the pieces of 3, 4 and 3 bytes arrive in separate reads. The last piece
    // carries the next request straight after the tenth body byte, so an error of one byte either
    // way would spoil its request line.
    std::this_thread::sleep_for(50ms);
    client.send("defg");
    std::this_thread::sleep_for(50ms);
    client.send("hijGET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(client.waitClosed(5s)) << path;
    const std::string& all = client.received();
    EXPECT_EQ(countOf(all, "HTTP/1.1 200 OK"), 2) << path << ": " << all;
    // /echo sends the joined body back once. /hello ignores it, so there the server has to discard
    // those 10 bytes itself.
    EXPECT_EQ(countOf(all, "abcdefghij"), std::string_view(path) == "/echo" ? 1 : 0) << all;
  }
}

TEST_F(HttpServerTest, FixedAnswersForBrokenHeads) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  // The oversized head has 70 KiB against a limit of 64 KiB. The two Transfer-Encoding cases
  // differ in their status: a coding order that leaves the body's end undefined gets 400, an
  // unsupported coding gets 501.
  std::vector<Case> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"head beyond the limit",
       "GET /hello HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"NUL in the path", "GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"NUL in a query value", "GET /hello?name=a%00 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // The body would be read as a second request.
      {"chunked not last",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"unknown coding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    Client client(port());
    client.send(c.request);
    // The close is part of the contract: after a head that cannot be trusted, the server cannot
    // know where a next request would begin.
    EXPECT_TRUE(client.waitClosed(5s)) << c.name;
    const std::string& answer = client.received();
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer;
    // The server's own answers carry the security headers like every other answer.
    EXPECT_NE(answer.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos) << c.name;
    EXPECT_NE(answer.find("\r\nContent-Security-Policy: default-src 'self';"), std::string::npos)
        << c.name;
  }
  // HTTP/1.0 may leave Host out.
  Client old(port());
  // No Connection header is needed for the close that follows, since HTTP/1.0 connections are not
  // kept alive unless the client asks for it.
  old.send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.waitClosed(5s));
  EXPECT_TRUE(old.received().starts_with("HTTP/1.1 200 OK")) << old.received();
  // A fresh connection shows that the broken requests did not harm the server for others.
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
  // The lower bound lies 100 ms under the 1500 ms limit as tolerance, and the upper bound leaves a
  // second for a busy machine.
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, 2500ms);
  // An unfinished head is dropped without an answer, not even a 408.
  EXPECT_EQ(client.received(), "");
}

TEST_F(HttpServerTest, IdleKeptAliveConnectionIsClosedAfterTheIdleTimeout) {
  Client client(port());
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  client.readUntil("hello");
  std::this_thread::sleep_for(2s);  // longer than the header timeout, shorter than idle
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // The second head lies between the two bodies, so this marker does not occur and the call reads
  // for its full 2 s. That still lies within the idle limit of 3 s, and the close is awaited next.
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
  // The answer ends with the blank line after its headers, so no body byte followed, although
  // Content-Length still gives the 5 bytes that a GET would get.
  EXPECT_TRUE(client.received().ends_with("\r\n\r\n")) << client.received();
}

TEST_F(HttpServerTest, ExceptionBecomesInternalErrorAndServerGoesOn) {
  Client client(port());
  client.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.waitClosed(5s));
  const std::string& answer = client.received();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error")) << answer;
  // The blank line directly before the text proves that this is the whole body: the client gets a
  // fixed message in place of the exception's "boom".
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
  // The client holds its body back, so nothing but the interim answer can arrive here. A server
  // that waited silently for the body would run into the timeout.
  EXPECT_TRUE(client.readUntil("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n\r\n"));
  client.send("abc");
  EXPECT_NE(client.readUntil("abc").find("200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, ChunkedRequestBodyIsDecoded) {
  Client client(port());
  client.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // The chunks "abc" and "de" must come back joined as 5 bytes, so chunk sizes and line ends were
  // taken out before the handler saw the body.
  EXPECT_NE(client.readUntil("abcde").find("Content-Length: 5"), std::string::npos);
}

TEST_F(HttpServerTest, HandlerSeesTheClientGoAway) {
  {
    Client client(port());
    client.send("GET /wait-for-cancel HTTP/1.1\r\nHost: x\r\n\r\n");
    // The client has to stay until the handler runs. If it left earlier, the request might end
    // before there was a handler to cancel.
    for (int i = 0; i < 200 && !handler_started_; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(handler_started_);
  }  // the client disconnects while the handler waits
  // Polls for up to 3 s, well short of the 10 s that the handler is willing to wait.
  for (int i = 0; i < 300 && !saw_cancel_; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(saw_cancel_);
}

TEST_F(HttpServerTest, PipelinedNextRequestIsNotMistakenForCancellation) {
  Client client(port());
  // The second request is already readable on the socket while the first handler waits its 500 ms.
  // Input from the client must not be taken for its departure.
  client.send(
      "GET /wait-briefly HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answers = client.readUntil("hello", 3s);
  EXPECT_TRUE(handler_started_);
  EXPECT_FALSE(saw_cancel_);
  EXPECT_LT(answers.find("done"), answers.find("hello"));
}

// The body of a short handler is read before a worker thread is taken: a client that sends a
// head and stalls holds no thread, and the handler finds the body in memory.
TEST_F(HttpServerTest, ShortHandlersStartOnceTheirBodyHasArrived) {
  for (bool chunked : {false, true}) {
    // Both rounds share one fixture, so the flag left over from the first has to be cleared.
    handler_started_ = false;
    Client client(port());
    client.send(chunked ? "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n"
                        : "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    // With 3 of 10 body bytes sent, the handler must still not run. The rest completes the same 10
    // bytes in either framing: one remainder of 7, or a chunk of 7 and the final empty chunk.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(handler_started_) << "chunked: " << chunked;
    client.send(chunked ? "7\r\ndefghij\r\n0\r\n\r\n" : "defghij");
    std::string answer = client.readUntil("abcdefghij");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nabcdefghij")) << answer;
  }
}

TEST_F(HttpServerTest, BodiesOverTheCapReachTheHandlerAsTooLarge) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  // The sizes straddle the cap of 16 bytes. In the chunked case the size 10 is hexadecimal for 16,
  // so each chunk fits by itself and only their sum of 32 is over.
  std::vector<Case> cases = {
      {"at the cap",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'a'),
       "HTTP/1.1 200 OK"},
      {"one byte over",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'a'),
       "HTTP/1.1 413 Request Entity Too Large"},
      {"far over, sent whole",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
           std::string(100000, 'a'),
       "HTTP/1.1 413 Request Entity Too Large"},
      // The rest never comes: the handler answers from the first cap + 1 bytes.
      {"far over, rest withheld",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(17, 'a'),
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunked over",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
           std::string(16, 'a') + "\r\n10\r\n" + std::string(16, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
  };
  for (const Case& c : cases) {
    Client client(port());
    client.send(c.request);
    // Waits for the status line alone, as the case that withholds its body cannot count on more
    // traffic or a close.
    std::string answer = client.readUntil("\n", 3s);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer;
    if (c.status_line.find("413") != std::string::npos) {
      // This text comes from readBody's error by way of the handler, so it shows that the handler
      // ran. The marker is lower case and so does not match "Too Large" in the status line.
      EXPECT_NE(client.readUntil("large").find("http: request body too large"), std::string::npos)
          << c.name;
    }
  }
}

TEST_F(HttpServerTest, StreamingHandlersStartWithTheirFirstBodyBytes) {
  Client client(port());
  client.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  // The complete head is not enough: a thread is not taken for a streaming handler until there is
  // something to read.
  EXPECT_FALSE(handler_started_);
  client.send("abc");
  // Unlike a short handler, this one starts with 3 of the 6 bytes; the other half is sent once it
  // is running.
  EXPECT_TRUE(becomesTrue(handler_started_, 2s));
  client.send("def");
  EXPECT_TRUE(client.readUntil("\r\n\r\n6").ends_with("\r\n\r\n6")) << client.received();
}

// A body that stops arriving ends the request and its connection after the inactivity limit
// (1 s here), whoever reads it; one that keeps trickling in does not.
TEST_F(HttpServerTest, StalledBodiesEndAtTheInactivityLimit) {
  // The two paths stall in different places: /echo while the server collects the body before the
  // handler, /upload inside the handler's own readSome.
  for (const char* path : {"/echo", "/upload"}) {
    Client client(port());
    auto start = std::chrono::steady_clock::now();
    client.send(std::string("POST ") + path +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
    EXPECT_TRUE(client.waitClosed(4s)) << path;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << path;
    EXPECT_EQ(client.received().find("200 OK"), std::string::npos) << path;
  }
  // Set by the /upload handler, whose read has to fail instead of reporting a regular end after 3
  // of 100 bytes.
  EXPECT_TRUE(body_failed_);

  Client trickle(port());
  trickle.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  // Five gaps of 400 ms make 2 s in total, twice the limit, yet no single gap reaches it. The
  // limit therefore has to restart with each byte received.
  for (char c : std::string("abcde")) {
    std::this_thread::sleep_for(400ms);
    trickle.send(std::string(1, c));
  }
  EXPECT_TRUE(trickle.readUntil("\r\n\r\n5").ends_with("\r\n\r\n5")) << trickle.received();
}

// An answer the client stops reading ends after the inactivity limit: streamed by a handler
// (its write fails), or complete and written by the connection (the connection closes before
// all of it was taken).
TEST_F(HttpServerTest, AnswersNobodyReadsEndAtTheInactivityLimit) {
  Client flood(port());
  flood.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  // Nothing is read from this socket. Once the buffers are full a write makes no progress, and
  // after the limit of 1 s it fails, which ends the handler's loop.
  EXPECT_TRUE(becomesTrue(answer_failed_, 5s));

  Client big(port());
  big.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading earlier would count as progress and keep the answer alive, so the client stays idle
  // well beyond the limit first. waitClosed then takes what the kernel had already buffered.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(big.waitClosed(5s));
  // Less than the 64 MiB body alone arrived, so the close cut the answer short.
  EXPECT_LT(big.received().size(), size_t{64} << 20);
}

// A file range the socket cannot take at once is handed to the I/O thread together with what
// the handler writes after it: the handler's thread is free before the client has read
// anything, and the client still gets every byte in order.
TEST_F(HttpServerTest, FileSendsThatWouldBlockAreHandedToTheIoThread) {
  testing::TempDir dir;
  file_path_ = dir.file("data");
  std::string content;
  // Running numbers make a lost, repeated or swapped range visible, which a constant fill would
  // hide. The loop stops at 25,165,826 bytes, 2 past 24 MiB, so the handler also sends a short
  // last range of 2 bytes.
  for (int i = 0; content.size() < (size_t{24} << 20); ++i) {
    content += std::to_string(i) + ",";
  }
  {
    int fd = ::open(file_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  Client client(port());
  client.send("GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The client has not read a byte so far, so the flag can only be set if the handler did not have
  // to wait for the socket.
  EXPECT_TRUE(becomesTrue(file_sent_, 3s)) << "the handler waited for the client";
  ASSERT_TRUE(client.waitClosed(10s));
  fake::Answer answer = fake::parseWireAnswer(client.received(), false);
  EXPECT_EQ(answer.problem, "");
  EXPECT_EQ(answer.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size instead of two texts of 24 MiB.
  // Head and tail show that plain writes keep their place around the file ranges.
  EXPECT_TRUE(answer.body == "<head>" + content + "<tail>") << answer.body.size();
}

// What a handler on an I/O thread streams is sent once it is done: that thread serves other
// connections and never waits for a client that does not read.
TEST_F(HttpServerTest, StreamsFromTheIoThreadNeverWaitForTheClient) {
  Client client(port());
  client.send("GET /inline-stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The client is not reading yet, so 24 MiB of writes must be accepted without waiting for the
  // socket to take them.
  EXPECT_TRUE(becomesTrue(file_sent_, 3s)) << "the I/O thread waited for the client";
  ASSERT_TRUE(client.waitClosed(10s));
  fake::Answer answer = fake::parseWireAnswer(client.received(), false);
  EXPECT_EQ(answer.problem, "");
  // The 24 blocks of 1 MiB must arrive whole: what was held back during the handler is sent after
  // it returns.
  EXPECT_EQ(answer.body.size(), size_t{24} << 20);
}

// Bodies read for handlers that have not started share one budget: a body that needs more of
// it than is left waits, without a thread, until another request gives its share back.
TEST(HttpServerBodyBudgetTest, EarlyBodiesWaitForTheSharedBudget) {
  Router router;
  // Counts handler starts. It is declared before the server, which is thus destroyed first, while
  // handlers refer to the counter.
  std::atomic<int> started{0};
  router.handle("/echo", [&started](Request& req, Response& res) {
    ++started;
    auto body = req.readBody(1 << 20);
    res.send(body.ok() ? std::to_string(body->size()) : body.error().message());
  });
  // A server apart from the fixture, because the budget of 1 MiB has to be small enough for one
  // request to use it up. The inactivity limit of 1 s is what later frees it.
  HttpServer server(HttpServer::Options{
      .address = "127.0.0.1:0",
      .handler = router.handler(),
      .route_policy =
          [&router](std::string_view method, std::string_view path) {
            return policyForMethod(router.policy(path), method);
          },
      .inactivity_timeout = 1s,
      .io_threads = 2,
      .early_body_budget = 1 << 20,
      .max_connections_per_peer = 0,
      .uncapped_peers = {},
  });
  ASSERT_TRUE(server.listen().ok());
  std::thread serving([&server] { (void)server.serve(); });
  {
    // Takes nearly all of the budget for the first 1 MB of its body, and stalls.
    Client holder(server.port());
    // The announced length is the whole budget, 1,048,576 bytes, and 48,576 of them are held back.
    // The body therefore stays incomplete and its handler cannot start.
    holder.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                std::string(1000000, 'h'));
    // Gives the server time to charge the holder's bytes to the budget before the second request
    // competes for it.
    std::this_thread::sleep_for(200ms);
    Client waiting(server.port());
    auto start = std::chrono::steady_clock::now();
    waiting.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" +
                 std::string(300000, 'w'));
    std::this_thread::sleep_for(300ms);
    // The second body was sent whole but needs 300,000 bytes where about 48,576 are left, so
    // neither handler may have started.
    EXPECT_EQ(started, 0);
    // The holder's request ends at the inactivity limit and gives the budget back.
    std::string answer = waiting.readUntil("\r\n\r\n300000", 4s);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n300000")) << answer;
    // The clock started about 200 ms after the holder's last byte, so the budget comes free some
    // 800 ms into this measurement. An answer before 500 ms would mean that the body had not
    // waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    // One start in all: the holder's request ended without reaching its handler.
    EXPECT_EQ(started, 1);
  }
  server.stop();
  serving.join();
}

TEST(HttpServerPeerCapTest, ConnectionsBeyondThePeerCapAreClosedAtOnce) {
  Router router;
  router.handle("/hello", [](Request&, Response& res) { res.send("hello"); });
  // The same connections are made twice: first with the cap of 3 applied to loopback, then with
  // loopback among the exempt ranges, where the fourth must be served like the others.
  for (bool loopback_uncapped : {false, true}) {
    std::vector<IpRange> uncapped;
    if (loopback_uncapped) {
      uncapped.push_back(*IpRange::parse("127.0.0.0/8"));
    }
    HttpServer server(HttpServer::Options{
        .address = "127.0.0.1:0",
        .handler = router.handler(),
        .route_policy =
            [&router](std::string_view method, std::string_view path) {
              return policyForMethod(router.policy(path), method);
            },
        .io_threads = 2,
        .max_connections_per_peer = 3,
        .uncapped_peers = uncapped,
    });
    ASSERT_TRUE(server.listen().ok());
    std::thread serving([&server] { (void)server.serve(); });
    // Held by pointer because a Client can be neither copied nor moved. Keeping them in the vector
    // keeps their connections open and counted.
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < 3; ++i) {
      open.push_back(std::make_unique<Client>(server.port()));
      open.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      // Waiting for each answer makes sure that the server has accepted and counted all three
      // before the extra client connects.
      EXPECT_NE(open.back()->readUntil("hello").find("200 OK"), std::string::npos);
    }
    Client extra(server.port());
    if (loopback_uncapped) {
      extra.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(extra.readUntil("hello").find("200 OK"), std::string::npos);
    } else {
      // The connect itself succeeds, since the kernel completes it before the server looks at the
      // peer. The refusal shows as a close without a single byte.
      EXPECT_TRUE(extra.waitClosed(2s));
      EXPECT_EQ(extra.received(), "");
      // A connection that ends gives its place back.
      open.front()->close();
      bool served = false;
      // The server learns of the closed connection on its own thread some time later, so the freed
      // place is tried for repeatedly, up to 50 times.
      for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        std::this_thread::sleep_for(20ms);
        Client again(server.port());
        // A refused connection is closed at once, so 50 ms of silence is taken to mean that this
        // one was accepted. A refused one goes out of scope with its round, before the next try.
        if (!again.waitClosed(50ms)) {
          again.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
          served = again.readUntil("hello").find("200 OK") != std::string::npos;
        }
      }
      EXPECT_TRUE(served);
    }
    server.stop();
    serving.join();
  }
}

}  // namespace
}  // namespace zandel
