// The protocol core without a network: messages in their wire form, the configuration file and
// the server address, the reconnection delays, and a Session answering through a recording link.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "base64.h"
#include "config.h"
#include "message.h"
#include "reconnect.h"
#include "session.h"

namespace zda {
namespace {

namespace fs = std::filesystem;

TEST(AgentMessage, ParsesTheServersFramesAndRefusesWrongTypes) {
  // The raw string ends with a newline, so trailing white space after the object has to be
  // accepted.
  auto message = parseAgentMessage(
      R"({"id":"0123456789abcdef","action":"stream","path":"a/b","offset":5,"size":9007199254740993}
)");
  ASSERT_TRUE(message.ok()) << message.error().message();
  EXPECT_EQ(message->id, "0123456789abcdef");
  EXPECT_EQ(message->action, "stream");
  EXPECT_EQ(message->path, "a/b");
  EXPECT_EQ(message->offset, 5);
  EXPECT_EQ(message->size, 9007199254740993);  // beyond a double's exact integers
  EXPECT_TRUE(message->data.is_null());

  // Covers empty text, a non-object, cut-off JSON, wrong types, a fraction, and an offset of 2^64
  // - 1, which does not fit a signed 64-bit field.
  for (const char* bad : {"", "[]", "{", R"({"id":5})", R"({"offset":1.5})", R"({"size":"1"})",
                          R"({"offset":18446744073709551615})"}) {
    EXPECT_FALSE(parseAgentMessage(bad).ok()) << bad;
  }
}

// The comparison is on the exact text, so key order matters as well as content. "action" is
// written even when empty, while the other fields vanish when they are empty, null or zero.
TEST(AgentMessage, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  struct Case {
    AgentMessage message;
    const char* json;
  };
  const Case cases[] = {
      {{"1", "stat", "", nullptr, "", 0, 0}, R"({"id":"1","action":"stat"})"},
      {{"", "", "", nullptr, "", 0, 0}, R"({"action":""})"},
      {{"2", "browse", "p", boost::json::parse(R"([{"a":1}])"), "bad", 3, 4},
       R"({"id":"2","action":"browse","path":"p","data":[{"a":1}],"error":"bad","offset":3,"size":4})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serializeAgentMessage(c.message), c.json);
  }
}

TEST(AgentConfig, ReadsTheKitsFileAndRefusesBrokenOnes) {
  auto config = parseAgentConfig(R"({
  "allowed_root": ".",
  "chunk_size_kb": 64,
  "reconnect_delay_seconds": 2,
  "server_url": "wss://files.example:8443/ws/agent",
  "token": "abc"
})");
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->chunk_size_kb, 64);
  EXPECT_EQ(config->reconnect_delay_seconds, 2);
  // Only the address and the token are given here, which pins down the defaults of the other three
  // settings.
  auto defaults = parseAgentConfig(R"({"server_url":"ws://h/ws/agent","token":"t"})");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->allowed_root, ".");
  EXPECT_EQ(defaults->chunk_size_kb, 256);
  EXPECT_EQ(defaults->reconnect_delay_seconds, 5);

  struct Case {
    const char* text;
    const char* reason;
  };
  // Each reason is just a fragment of the expected message, so the wording around it may change.
  // Note that 1e3 is refused although its value is whole: the number must be written as an
  // integer.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"7", "not a JSON object"},
      {R"({"token":"t"})", "\"server_url\" is missing"},
      {R"({"server_url":"ws://h/"})", "\"token\" is missing"},
      {R"({"server_url":"http://h/","token":"t"})", "ws:// or wss://"},
      {R"({"server_url":"ws://h/","token":"t","chunk_size_kb":0})", "between 1 and"},
      {R"({"server_url":"ws://h/","token":"t","chunk_size_kb":1e3})", "whole number"},
      {R"({"server_url":"ws://h/","token":"t","reconnect_delay_seconds":-1})", "between"},
      {R"({"server_url":"ws://h/","token":7})", "must be a text"},
      {R"({"server_url":"ws://h:99999/","token":"t"})", "bad port"},
      {R"({"server_url":"ws://u@h/","token":"t"})", "user name"},
      {R"({"server_url":"ws:///x","token":"t"})", "no host"},
      {R"({"server_url":"ws://h/","token":"t","allowed_root":""})", "empty"},
  };
  for (const auto& c : cases) {
    auto result = parseAgentConfig(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_NE(result.error().message().find(c.reason), std::string::npos)
        << c.text << ": " << result.error().message();
  }
}

TEST(ServerAddress, SplitsTheUrlAndAddsTheToken) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    uint16_t port;
    const char* target;
  };
  // Together these cover the default ports 80 and 443, an empty path that becomes "/", brackets
  // stripped from an IPv6 host, a dropped fragment, and "&" instead of "?" when the address
  // already has a query.
  const Case cases[] = {
      {"ws://localhost:10041/ws/agent", false, "localhost", 10041, "/ws/agent?token=t%2B%20k"},
      {"wss://files.example/ws/agent", true, "files.example", 443, "/ws/agent?token=t%2B%20k"},
      {"ws://h", false, "h", 80, "/?token=t%2B%20k"},
      {"ws://[::1]:81/ws/agent?x=1#f", false, "::1", 81, "/ws/agent?x=1&token=t%2B%20k"},
  };
  for (const auto& c : cases) {
    // The token holds a plus sign and a space because both are easily garbled in a query; they
    // must arrive as %2B and %20.
    auto address = serverAddress(c.url, "t+ k");
    ASSERT_TRUE(address.ok()) << c.url;
    EXPECT_EQ(address->secure, c.secure) << c.url;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->target, c.target) << c.url;
    EXPECT_EQ(address->display.find("t+ k"), std::string::npos);  // no token in log lines
  }
}

TEST(AgentConfig, SandboxOptionRewritesOnlyTheRootInTheKitsFormat) {
  // The input keys are out of order and include an unknown nested "z". The expected text has them
  // sorted at both levels with "z" kept, and the quotes in the new root escaped.
  auto text = configWithAllowedRoot(
      R"({"token":"t","server_url":"ws://h/ws/agent","allowed_root":".","chunk_size_kb":256,"z":{"b":[1,2],"a":{}}})",
      "/srv/share \"x\"");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({
  "allowed_root": "/srv/share \"x\"",
  "chunk_size_kb": 256,
  "server_url": "ws://h/ws/agent",
  "token": "t",
  "z": {
    "a": {},
    "b": [
      1,
      2
    ]
  }
})");
  EXPECT_FALSE(configWithAllowedRoot("not json", "/x").ok());
}

TEST(ReconnectDelay, DoublesUpToTheCapWithSpreadAndStartsOverAfterAConnection) {
  ReconnectDelay delay(std::chrono::seconds(5), std::chrono::seconds(60));
  // The delay doubles from 5 until 80 would pass the cap, and then stays at 60.
  const double expected[] = {5, 10, 20, 40, 60, 60, 60};
  for (const double seconds : expected) {
    const double got = static_cast<double>(delay.next().count()) / 1000.0;
    // The spread allows 20 percent either way, so the first delay lies between 4 and 6 seconds and
    // a capped one between 48 and 72. The extra 0.001 absorbs rounding to whole milliseconds.
    EXPECT_GE(got, seconds * 0.8 - 0.001);
    EXPECT_LE(got, seconds * 1.2 + 0.001);
  }
  delay.reset();
  const double got = static_cast<double>(delay.next().count()) / 1000.0;
  // 6 is the upper bound for the first step of 5; without the reset the delay would be at least
  // 48.
  EXPECT_LE(got, 6.0);
}

// Records what the session sends.
class RecordingLink : public Link {
 public:
  // Called from the session's threads while the test thread reads, so the recorded state is
  // touched only under the lock.
  zandel::Status sendText(std::string text) override {
    const std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
    frames_.push_back("T");
    changed_.notify_all();
    return zandel::okStatus();
  }
  zandel::Status sendBinary(std::string_view bytes) override {
    const std::lock_guard lock(mu_);
    binary_.append(bytes);
    binary_sizes_.push_back(bytes.size());
    frames_.push_back("B");
    changed_.notify_all();
    return zandel::okStatus();
  }
  // Waits for `count` text frames.
  std::vector<std::string> texts(size_t count) {
    std::unique_lock lock(mu_);
    // After ten seconds it gives up and returns what has arrived, so a missing reply shows up as a
    // wrong count in the test instead of a hang.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return texts_.size() >= count; });
    return texts_;
  }
  std::string binary() {
    const std::lock_guard lock(mu_);
    return binary_;
  }
  std::vector<size_t> binarySizes() {
    const std::lock_guard lock(mu_);
    return binary_sizes_;
  }
  std::vector<std::string> frames() {
    const std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  // The payloads are joined into one string; their boundaries survive only in binary_sizes_.
  std::string binary_;
  std::vector<size_t> binary_sizes_;
  // One letter per frame, "T" or "B", in order of arrival: the only record of how text and binary
  // frames follow each other.
  std::vector<std::string> frames_;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random suffix keeps test runs that share a temporary folder apart.
    root_ = fs::temp_directory_path() / ("zda-session-" + std::to_string(random()));
    fs::create_directories(root_);
    auto sandbox = Sandbox::open(root_.string());
    // A fatal failure in SetUp keeps the test body from running, so sandbox_ is not dereferenced
    // while null.
    ASSERT_TRUE(sandbox.ok());
    sandbox_ = std::move(*sandbox);
  }
  void TearDown() override {
    // The error code overload keeps a failed clean-up from throwing.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Builds a new session for each request and calls handle directly on the test's thread, past the
  // queues. What carries over between calls is therefore only the folder on disk.
  AgentMessage call(const std::string& json) {
    auto request = parseAgentMessage(json);
    EXPECT_TRUE(request.ok()) << json;
    SessionOptions options;
    options.chunk_bytes = 1000;
    Session session(*sandbox_, link_, {"host", "linux", "6.1", "1.2.3"}, options);
    return session.handle(*request);
  }

  fs::path root_;
  std::unique_ptr<Sandbox> sandbox_;
  RecordingLink link_;
};

TEST_F(SessionTest, AnswersEachActionWithItsIdAndTheRightData) {
  struct Case {
    const char* request;
    const char* error;  // part of the expected error, "" for success
  };
  // The cases build on each other and must stay in this order. Cases 1 to 4 create a/b/f and an
  // empty a/e, 8 turns f into g, 10 copies a/b to the new folder c, and 12 moves c into the
  // existing a as a/c. Case 13 then finds a/b/g taken, 14 deletes a/c, and 14a to 14c put a copy
  // of e in the root and remove it again.
  const Case cases[] = {
      {R"({"id":"1","action":"mkdir","path":"a/b"})", ""},
      {R"({"id":"2","action":"write","path":"a/b/f","data":"aGVsbG8="})", ""},
      {R"({"id":"3","action":"write","path":"a/b/f","data":"IQ==","offset":5})", ""},
      {R"({"id":"4","action":"write","path":"a/e"})", ""},
      {R"({"id":"5","action":"write","path":"a/x","data":"??"})", "base64"},
      {R"({"id":"6","action":"write","path":"a/x","data":{}})", "base64"},
      {R"({"id":"7","action":"write","path":"a/x","data":"","offset":-1})", "negative"},
      {R"({"id":"8","action":"rename","path":"a/b/f","data":{"new_path":"g"}})", ""},
      {R"({"id":"9","action":"rename","path":"a/b/g"})", "\"new_path\" is required"},
      {R"({"id":"10","action":"copy","path":"a/b","data":{"dest_path":"c"}})", ""},
      {R"({"id":"11","action":"copy","path":"a","data":{"dest_path":"a/b"}})", "inside itself"},
      {R"({"id":"12","action":"move","path":"c","data":{"dest_path":"a"}})", ""},
      {R"({"id":"13","action":"move","path":"a/c/g","data":{"dest_path":"a/b/g"}})",
       "already exists"},
      {R"({"id":"14","action":"delete","path":"a/c"})", ""},
      {R"({"id":"14a","action":"copy","path":"a/e","data":{"dest_path":""}})", ""},
      {R"({"id":"14b","action":"rename","path":"e","data":{"new_path":""}})", "is required"},
      {R"({"id":"14c","action":"delete","path":"e"})", ""},
      {R"({"id":"15","action":"delete","path":"/"})", "cannot be deleted"},
      {R"({"id":"16","action":"move","path":"","data":{"dest_path":"x"}})", "cannot be"},
      {R"({"id":"17","action":"run","path":"x"})", "unknown action"},
      {R"({"id":"18","action":"stat","path":"../x"})", "leaves"},
  };
  for (const auto& c : cases) {
    const AgentMessage reply = call(c.request);
    const auto request = parseAgentMessage(c.request);
    EXPECT_EQ(reply.id, request->id);
    if (*c.error == '\0') {
      EXPECT_EQ(reply.error, "") << c.request;
    } else {
      EXPECT_NE(reply.error.find(c.error), std::string::npos) << c.request << ": " << reply.error;
      EXPECT_TRUE(reply.data.is_null());
    }
  }
  std::ifstream in(root_ / "a" / "b" / "g");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "hello" came from the first write and "!" from the second at offset 5, so this also shows that
  // a later write keeps the earlier bytes.
  EXPECT_EQ(text, "hello!");
  EXPECT_TRUE(fs::exists(root_ / "a" / "e"));
  EXPECT_FALSE(fs::exists(root_ / "a" / "c"));
  EXPECT_FALSE(fs::exists(root_ / "c"));

  const AgentMessage listing = call(R"({"id":"b","action":"browse","path":"a/b"})");
  ASSERT_TRUE(listing.data.is_array());
  ASSERT_EQ(listing.data.as_array().size(), 1u);
  const auto& entry = listing.data.as_array()[0].as_object();
  EXPECT_EQ(entry.at("name").as_string(), "g");
  EXPECT_EQ(entry.at("is_dir").as_bool(), false);
  // The six bytes of "hello!".
  EXPECT_EQ(entry.at("size").as_int64(), 6);
  EXPECT_EQ(entry.at("mod_time").as_string().size(), 16u);  // YYYY-MM-DD HH:MM

  // The request carries data that "info" does not use; it must be ignored, not refused.
  const AgentMessage info = call(R"({"id":"i","action":"info","path":"","data":{"x":1}})");
  const auto& facts = info.data.as_object();
  EXPECT_EQ(facts.at("name").as_string(), "host");
  EXPECT_EQ(facts.at("system").as_string(), "linux");
  EXPECT_EQ(facts.at("version").as_string(), "1.2.3");
  EXPECT_EQ(facts.at("root").as_string(), root_.string());
  EXPECT_TRUE(facts.contains("free_bytes"));
}

TEST_F(SessionTest, StreamsSendTheRangeInChunksThenOneClosingTextFrame) {
  std::string content(4500, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    // The pattern repeats only every 256 bytes, and a chunk of 1000 is no multiple of that, so
    // swapped or repeated chunks would change the result.
    content[i] = static_cast<char>(i * 7);
  }
  std::ofstream(root_ / "f", std::ios::binary) << content;
  SessionOptions options;
  options.chunk_bytes = 1000;
  // The facts stay empty because only "info" reads them.
  Session session(*sandbox_, link_, {}, options);
  // Bytes 250 to 3249, which make exactly three full chunks.
  session.onText(R"({"id":"s1","action":"stream","path":"f","offset":250,"size":3000})");
  // Only 500 bytes remain after offset 4000, so the request for 9000 ends in "EOF" once they have
  // been sent.
  session.onText(R"({"id":"s2","action":"stream","path":"f","offset":4000,"size":9000})");
  session.onText(R"({"id":"s3","action":"stream","path":"missing"})");
  session.onText(R"({"action":"stream","path":"f","size":10})");  // no id: dropped
  // Waits for all three closing frames before stopping, because stop throws away streams that are
  // still queued.
  const auto texts = link_.texts(3);
  session.stop();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], R"({"id":"s1","action":"stream"})");
  EXPECT_EQ(texts[1], R"({"id":"s2","action":"stream","error":"EOF"})");
  EXPECT_NE(texts[2].find(R"("id":"s3")"), std::string::npos);
  // The third stream fails on opening, so it adds a text frame but no binary one.
  EXPECT_NE(texts[2].find("No such file"), std::string::npos);
  EXPECT_EQ(link_.binary(), content.substr(250, 3000) + content.substr(4000));
  EXPECT_EQ(link_.binarySizes(), (std::vector<size_t>{1000, 1000, 1000, 500}));
  // Streams run one after another: every binary frame of s1 comes before its text frame.
  EXPECT_EQ(link_.frames(), (std::vector<std::string>{"B", "B", "B", "T", "B", "T", "T"}));
}

}  // namespace
}  // namespace zda
