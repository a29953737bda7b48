// The agent session and registry without sockets: a fake link hands every frame the session
// sends to a fake agent, which answers through the same delivery the read loop uses. These are
// the tests scripts/tsan-agent runs under ThreadSanitizer, together with the link's tests.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/handlers.h"
#include "agent/kit.h"
#include "agent/message.h"
#include "agent/reply_queue.h"
#include "agent/session.h"

namespace zandel {
namespace {

using namespace std::chrono_literals;

// Frames sent by the session go to `on_frame` on a thread of the fake's own, in order.
class FakeLink final : public AgentLink {
 public:
  explicit FakeLink(std::function<void(const AgentMessage&)> on_frame)
      : on_frame_(std::move(on_frame)), thread_([this] { run(); }) {}
  // Frames already queued are still handed over, since run() returns only once the queue is empty.
  // The lock is released before the join because run() needs it to finish.
  ~FakeLink() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Fails only after closeNow(). Frames accepted before that still reach the callback.
  Status sendText(std::string frame, std::chrono::milliseconds /*limit*/) override {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return Error("closed");
    }
    frames_.push_back(std::move(frame));
    changed_.notify_all();
    return okStatus();
  }
  // Only marks and counts, so that tests can check how often the session closes its link.
  void closeNow() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ++close_calls_;
  }
  int closeCalls() {
    std::lock_guard lock(mutex_);
    return close_calls_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Waking with an empty queue can only mean stopping, which is why the next test looks at the
      // queue alone.
      changed_.wait(lock, [this] { return stopping_ || !frames_.empty(); });
      if (frames_.empty()) {
        return;
      }
      std::string frame = std::move(frames_.front());
      frames_.pop_front();
      // The callback runs without the lock. It may take long or wait for room in a queue, and the
      // session must be able to send or close meanwhile.
      lock.unlock();
      auto message = decodeAgentMessage(frame);
      ASSERT_TRUE(message.ok()) << frame;
      on_frame_(*message);
      lock.lock();
    }
  }

  std::function<void(const AgentMessage&)> on_frame_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> frames_;
  bool closed_ = false;
  bool stopping_ = false;
  int close_calls_ = 0;
  // Declared last, so the mutex, the condition and the queue exist before run() starts using them.
  std::thread thread_;
};

// Delivers a frame as the read loop does: to the queue that waits for it, else nowhere.
bool deliverText(AgentSession& session, const AgentMessage& message) {
  // The message goes through its encoded form, so the session finds the waiting queue from the
  // frame's text, as it would for one from the network.
  std::string frame = encodeAgentMessage(message);
  auto queue = session.queueForText(frame);
  if (!queue) {
    return false;
  }
  AgentReply reply{.raw = frame, .binary = false};
  // The same reply is offered again after "full", so this relies on a refused push leaving it
  // intact.
  while (queue->tryPush(reply) == ReplyQueue::Push::full) {
    std::this_thread::sleep_for(1ms);
  }
  // True means that a queue was found. A push answered with "abandoned" also ends the loop and
  // gets here.
  return true;
}

bool deliverBinary(AgentSession& session, std::string bytes) {
  // Binary bytes are passed without an id, so the session can only give them to the stream that is
  // running now.
  auto queue = session.queueForBinary();
  if (!queue) {
    return false;
  }
  AgentReply reply{.raw = std::move(bytes), .binary = true};
  while (queue->tryPush(reply) == ReplyQueue::Push::full) {
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The id leads the reply back to its request, and the echoed path lets the caller see that it got
// its own answer.
AgentMessage replyTo(const AgentMessage& request) {
  AgentMessage reply;
  reply.id = request.id;
  reply.action = request.action;
  reply.data = boost::json::string(request.path);
  return reply;
}

class StringSink final : public ByteSink {
 public:
  Status write(std::string_view data) override {
    // The check comes before the append, so the write that reaches the limit still succeeds. With
    // a limit of 1000 and writes of 100 bytes, ten pass and the eleventh fails. A negative limit
    // turns this off.
    if (fail_after_ >= 0 && static_cast<int64_t>(text.size()) >= fail_after_) {
      return Error("client gone");
    }
    text.append(data);
    return okStatus();
  }
  void failAfter(int64_t bytes) { fail_after_ = bytes; }
  std::string text;

 private:
  int64_t fail_after_ = -1;
};

TEST(AgentSessionTest, RequestsFromManyThreadsGetTheirOwnReplies) {
  std::shared_ptr<AgentSession> session;
  // Replies go out in reverse order of arrival, whatever has gathered every millisecond.
  std::mutex held_mutex;
  std::vector<AgentMessage> held;
  std::atomic<bool> done{false};
  // The callback only collects requests; the replier thread answers them. The replier may refer to
  // the session before it is assigned below, because requests come only from that session and an
  // empty batch touches nothing.
  auto link = std::make_shared<FakeLink>([&](const AgentMessage& request) {
    std::lock_guard lock(held_mutex);
    held.push_back(request);
  });
  std::thread replier([&] {
    while (!done) {
      std::vector<AgentMessage> batch;
      {
        std::lock_guard lock(held_mutex);
        // Swapping empties the list in one short step, so the link's thread can go on collecting
        // while the batch is delivered.
        batch.swap(held);
      }
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        deliverText(*session, replyTo(*it));
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  session = std::make_shared<AgentSession>("t", link);
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        AgentMessage message;
        message.action = "stat";
        // Each of the 400 requests has its own path, such as "3/17", so a reply given to the wrong
        // caller cannot pass the comparison.
        message.path = std::to_string(t) + "/" + std::to_string(i);
        auto reply = session->request(message, 5s);
        if (!reply.ok() || reply->data != boost::json::value(message.path)) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Set only after every caller has returned; a replier that stopped earlier would leave requests
  // to run into their limit.
  done = true;
  replier.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Answered requests must leave no waiting entry behind.
  EXPECT_EQ(session->pendingCount(), 0u);
}

TEST(AgentSessionTest, TimeoutsDisconnectsAndStrayFrames) {
  std::shared_ptr<AgentSession> session;
  std::mutex seen_mutex;
  std::vector<AgentMessage> seen;
  auto link = std::make_shared<FakeLink>([&](const AgentMessage& request) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(request);
  });
  session = std::make_shared<AgentSession>("t", link);
  AgentMessage stat;
  stat.action = "stat";

  // The agent records the request but does not answer, so the 50 ms limit has to end it.
  auto timed_out = session->request(stat, 50ms);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), "agent timeout");
  // The late reply, an unknown id, a frame without id and binary data with no stream running
  // all find nobody waiting.
  AgentMessage late;
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), 1u);
    // The test sets no id itself. The recorded request carries the one it was sent with, which
    // makes this a real but late reply.
    late = replyTo(seen[0]);
  }
  EXPECT_FALSE(deliverText(*session, late));
  AgentMessage unknown;
  unknown.id = "0123456789abcdef";
  EXPECT_FALSE(deliverText(*session, unknown));
  EXPECT_FALSE(deliverText(*session, AgentMessage{}));
  EXPECT_EQ(session->queueForText("{not json"), nullptr);
  EXPECT_FALSE(deliverBinary(*session, "bytes"));

  // A request waiting when the session ends fails at once, not at its limit.
  auto started = std::chrono::steady_clock::now();
  // The pause gives the request below time to start waiting. The second close() checks that
  // closing again does not reach the link, which must count one call.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    session->close();
    session->close();
  });
  auto cut = session->request(stat, 10s);
  closer.join();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "agent disconnected");
  // Well below the request's limit of 10 seconds, so it was woken and did not time out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(link->closeCalls(), 1);
  // And so does every later request.
  auto after = session->request(stat, 10s);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "agent disconnected");
}

TEST(AgentSessionTest, StreamsCopyBinaryFramesUntilTheClosingFrame) {
  struct Case {
    const char* name;
    std::string closing_error;  // the closing frame's "error"; "-" sends none
    std::string want_error;     // "" for success
  };
  const Case cases[] = {
      {"EOF ends well", "EOF", ""},
      {"no error ends well", "", ""},
      {"an error text fails", "read failed", "read failed"},
      {"silence times out", "-", "agent stream timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<AgentSession> session;
    auto link = std::make_shared<FakeLink>([&](const AgentMessage& request) {
      ASSERT_EQ(request.action, "stream");
      // Offset and size have been encoded and decoded on the way here, so this also checks that
      // both survive.
      ASSERT_EQ(request.offset, 10);
      ASSERT_EQ(request.size, 300);
      // 300 one-byte frames: a queue with fewer places fills up, and deliverBinary has to wait for
      // room.
      for (int i = 0; i < 300; ++i) {
        deliverBinary(*session, std::string(1, static_cast<char>('a' + i % 26)));
      }
      // For "-" nothing follows the data, and only the 200 ms limit given to stream() can end it.
      if (c.closing_error != "-") {
        AgentMessage end;
        end.id = request.id;
        end.error = c.closing_error;
        deliverText(*session, end);
      }
    });
    session = std::make_shared<AgentSession>("t", link);
    AgentMessage message;
    message.action = "stream";
    message.offset = 10;
    message.size = 300;
    StringSink sink;
    Status streamed = session->stream(sink, 200ms, message);
    // All 300 bytes arrive in each case, also where the stream ends in an error: a failure does
    // not hold back what came before it.
    EXPECT_EQ(sink.text.size(), 300u);
    if (c.want_error.empty()) {
      EXPECT_TRUE(streamed.ok()) << streamed.error().message();
    } else {
      ASSERT_FALSE(streamed.ok());
      EXPECT_EQ(streamed.error().message(), c.want_error);
    }
    EXPECT_FALSE(deliverBinary(*session, "late")) << "no stream runs any more";
  }
}

// A sink that fails early leaves most of the first stream's frames on their way. Binary frames
// carry no id, so unless they are read off first they would end up in the next stream's output.
TEST(AgentSessionTest, AStreamWhoseClientLeftIsDrainedBeforeTheNextStarts) {
  std::shared_ptr<AgentSession> session;
  std::atomic<int> streams{0};
  auto link = std::make_shared<FakeLink>([&](const AgentMessage& request) {
    // Frames of the first stream are filled with x and later ones with y, so a leftover is visible
    // in the text.
    char letter = streams++ == 0 ? 'x' : 'y';
    for (int i = 0; i < 400; ++i) {
      deliverBinary(*session, std::string(100, letter));
    }
    AgentMessage end;
    end.id = request.id;
    end.error = "EOF";
    deliverText(*session, end);
  });
  session = std::make_shared<AgentSession>("t", link);
  AgentMessage message;
  message.action = "stream";
  StringSink leaving;
  // The sink refuses once it holds 1000 bytes, a small part of the 40000 (400 frames of 100 bytes)
  // that the agent sends.
  leaving.failAfter(1000);
  Status first = session->stream(leaving, 2s, message);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "client gone");
  StringSink next;
  ASSERT_TRUE(session->stream(next, 2s, message).ok());
  EXPECT_EQ(next.text, std::string(40000, 'y')) << "no frame of the first stream";
}

TEST(AgentSessionTest, StreamsOfOneSessionRunOneAtATime) {
  std::shared_ptr<AgentSession> session;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto link = std::make_shared<FakeLink>([&](const AgentMessage& request) {
    // Each stream is served on a thread of its own, so the link can hand over another request at
    // once. Two streams allowed to overlap would then raise the count above 1. The request is
    // copied because the reference ends with the callback.
    std::thread([&, request] {
      int now = ++running;
      most = std::max(most.load(), now);
      for (int i = 0; i < 20; ++i) {
        deliverBinary(*session, request.path);
        std::this_thread::sleep_for(1ms);
      }
      // Lowered before the closing frame goes out, since that frame lets the next stream start;
      // the other way round, two could be counted although they never overlapped.
      --running;
      AgentMessage end;
      end.id = request.id;
      deliverText(*session, end);
    }).detach();
  });
  session = std::make_shared<AgentSession>("t", link);
  std::vector<std::thread> threads;
  // Given its full size before the threads start, so no sink moves while a thread writes to it.
  std::vector<StringSink> sinks(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      AgentMessage message;
      message.action = "stream";
      message.path = std::string(1, static_cast<char>('a' + t));
      EXPECT_TRUE(session->stream(sinks[t], 2s, message).ok());
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(most.load(), 1);
  for (int t = 0; t < 4; ++t) {
    // Each sink must hold its own letter 20 times and nothing from the other streams.
    EXPECT_EQ(sinks[t].text, std::string(20, static_cast<char>('a' + t)));
  }
  while (running.load() != 0) {
    std::this_thread::sleep_for(1ms);
  }
}

TEST(AgentRegistryTest, ANewerSessionReplacesAndOutlivesTheOlder) {
  AgentRegistry registry;
  auto old_link = std::make_shared<FakeLink>([](const AgentMessage&) {});
  auto new_link = std::make_shared<FakeLink>([](const AgentMessage&) {});
  auto older = std::make_shared<AgentSession>("tok", old_link);
  auto newer = std::make_shared<AgentSession>("tok", new_link);
  registry.add(older);
  EXPECT_EQ(registry.find("tok"), older);
  registry.add(newer);
  // Adding a session under a token already in use closes the earlier one and, through it, its
  // link.
  EXPECT_TRUE(older->closed());
  EXPECT_EQ(old_link->closeCalls(), 1);
  EXPECT_EQ(registry.find("tok"), newer);
  registry.remove(older.get());  // the older link's read loop ends later
  // Removal goes by the session and not by its token; otherwise the late end of the old link would
  // drop its successor.
  EXPECT_EQ(registry.find("tok"), newer);
  // Closes the session and also takes it out of the registry, as the next checks show.
  registry.closeToken("tok");
  EXPECT_TRUE(newer->closed());
  EXPECT_EQ(registry.find("tok"), nullptr);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(AgentRegistryTest, ConcurrentRegistrationsLeaveOneSessionPerToken) {
  AgentRegistry registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // 800 registrations share five tokens, so the threads keep replacing each other's
        // sessions.
        std::string token = "tok" + std::to_string(i % 5);
        auto session = std::make_shared<AgentSession>(
            token, std::make_shared<FakeLink>([](const AgentMessage&) {}));
        registry.add(session);
        (void)registry.find("tok" + std::to_string((i + t) % 5));
        if (i % 3 == 0) {
          // By now another thread may have replaced this session, and then the removal must leave
          // the newer one in place.
          registry.remove(session.get());
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // How many tokens are left depends on timing, so only the upper bound can be checked.
  EXPECT_LE(registry.size(), 5u);
}

TEST(ReplyQueueTest, BoundsItemsAndBytesAndWakesTheProducer) {
  // At most 2 items and 10 bytes.
  ReplyQueue queue(2, 10);
  AgentReply small{.raw = "abc", .binary = false};
  AgentReply big{.raw = std::string(50, 'x'), .binary = true};
  // An empty queue takes an item of any size; otherwise a reply larger than the bound could never
  // be delivered.
  EXPECT_EQ(queue.tryPush(big), ReplyQueue::Push::accepted) << "one item over the byte bound fits";
  EXPECT_EQ(queue.tryPush(small), ReplyQueue::Push::full) << "bytes";
  std::atomic<int> woken{0};
  // True means the callback is kept until there is room. The pop below makes room and must call it
  // once.
  EXPECT_TRUE(queue.notifyWhenRoom([&] { ++woken; }));
  AgentReply out;
  EXPECT_EQ(queue.pop(out, std::chrono::steady_clock::now()), ReplyQueue::Wait::item);
  EXPECT_EQ(out.raw.size(), 50u);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(queue.tryPush(small), ReplyQueue::Push::accepted);
  AgentReply again{.raw = "de", .binary = false};
  // The two items add up to 5 bytes, so the refusal that follows comes from the item count, not
  // from the bytes.
  EXPECT_EQ(queue.tryPush(again), ReplyQueue::Push::accepted);
  AgentReply third{.raw = "f", .binary = false};
  EXPECT_EQ(queue.tryPush(third), ReplyQueue::Push::full) << "items";
  EXPECT_TRUE(queue.notifyWhenRoom([&] { ++woken; }));
  queue.abandon();
  EXPECT_EQ(woken.load(), 2) << "a producer waiting on an abandoned queue goes on";
  EXPECT_EQ(queue.tryPush(third), ReplyQueue::Push::abandoned);
  // False because no room will be made any more: the producer must not wait, and the callback is
  // not kept.
  EXPECT_FALSE(queue.notifyWhenRoom([&] { ++woken; }));

  ReplyQueue ended(4, 100);
  AgentReply last{.raw = "last", .binary = false};
  ASSERT_EQ(ended.tryPush(last), ReplyQueue::Push::accepted);
  // Ending differs from abandoning: items already queued can still be taken, and only then does
  // pop() report the end.
  ended.end();
  auto soon = std::chrono::steady_clock::now() + 1s;
  EXPECT_EQ(ended.pop(out, soon), ReplyQueue::Wait::item) << "what came before the end";
  EXPECT_EQ(ended.pop(out, soon), ReplyQueue::Wait::ended);
  ReplyQueue idle(4, 100);
  // Nothing is queued and the queue has not ended, so pop() gives up at its deadline.
  EXPECT_EQ(idle.pop(out, std::chrono::steady_clock::now() + 10ms), ReplyQueue::Wait::timeout);
}

TEST(AgentMessageTest, EmptyFieldsAreLeftOutButAction) {
  struct Case {
    AgentMessage message;
    std::string want;
  };
  AgentMessage full;
  full.id = "00ff";
  full.action = "write";
  full.path = "a/b";
  full.data = boost::json::string("<&>");
  full.error = "e";
  full.offset = 524288;
  full.size = -1;
  const Case cases[] = {
      {AgentMessage{}, "{\"action\":\"\"}\n"},
      {full,
       "{\"id\":\"00ff\",\"action\":\"write\",\"path\":\"a/b\",\"data\":\"\\u003c\\u0026\\u003e\","
       "\"error\":\"e\",\"offset\":524288,\"size\":-1}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeAgentMessage(c.message), c.want);
  }
  // Data given as ready JSON text encodes to the same bytes as the value itself.
  for (int64_t offset : {0, 524288}) {
    AgentMessage as_value;
    as_value.id = "01";
    as_value.action = "write";
    as_value.path = "a\"b";
    as_value.data = boost::json::string("QUJD");
    as_value.offset = offset;
    AgentMessage as_text = as_value;
    // The value is cleared so that the ready text is the only source of the data field.
    as_text.data = nullptr;
    as_text.data_json = "\"QUJD\"";
    EXPECT_EQ(encodeAgentMessage(as_text), encodeAgentMessage(as_value));
  }
  auto decoded = decodeAgentMessage(cases[1].want);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->offset, 524288);
  EXPECT_EQ(decoded->data, boost::json::value("<&>"));
  // Numbers must be whole and the id must be a string; neither is converted.
  EXPECT_FALSE(decodeAgentMessage("{\"offset\":1.5}").ok());
  EXPECT_FALSE(decodeAgentMessage("{\"id\":7}").ok());
  auto id = randomID();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(AgentRangeTest, FirstRangeOnly) {
  struct Case {
    const char* header;
    int64_t size;
    int64_t start, end, length;
    bool partial;
    bool unsatisfiable = false;
  };
  // End is inclusive, so 900 to 999 is 100 bytes, and an end past the file is cut to 999. "-100"
  // means the last 100 bytes. A start that is not a number counts as 0, while an end that is not a
  // number counts as 0 too and gives length 0. A start at or after the size is unsatisfiable.
  const Case cases[] = {
      {"", 1000, 0, 999, 1000, false},
      {"bytes=0-99", 1000, 0, 99, 100, true},
      {"bytes=900-", 1000, 900, 999, 100, true},
      {"bytes=900-5000", 1000, 900, 999, 100, true},
      {"bytes=0-99,200-299", 1000, 0, 99, 100, true},
      {"bytes=5", 1000, 0, 999, 1000, false},
      {"bytes=-100", 1000, 900, 999, 100, true},
      {"bytes=-5000", 1000, 0, 999, 1000, true},
      {"bytes=x-10", 1000, 0, 10, 11, true},
      {"bytes=10-x", 1000, 10, 0, 0, false},
      {"bytes=2000-", 1000, 2000, 999, 0, false, true},
      {"bytes=1000-1000", 1000, 1000, 999, 0, false, true},
      {"items=0-1", 1000, 0, 999, 1000, false},
      {"bytes=0-", 0, 0, -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    AgentByteRange range = parseAgentRange(c.header, c.size);
    EXPECT_EQ(range.start, c.start);
    EXPECT_EQ(range.end, c.end);
    EXPECT_EQ(range.length, c.length);
    EXPECT_EQ(range.partial, c.partial);
    EXPECT_EQ(range.unsatisfiable, c.unsatisfiable);
  }
}

TEST(AgentUploadNameTest, CleanedOrRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // Backslashes count as separators, and one leading slash is dropped. A ".." is resolved while it
  // stays inside, so "a/../b.txt" becomes "b.txt", but climbing out is refused. So are names with
  // nothing left, such as "a/..", a double leading slash and a zero byte.
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},      {"\\a\\b.txt", "a/b.txt"},
      {"/a//./b.txt", "a/b.txt"},  {"a/../b.txt", "b.txt"},
      {"../x", std::nullopt},      {"/../x", std::nullopt},
      {"a/../../x", std::nullopt}, {"..", std::nullopt},
      {".", std::nullopt},         {"a/..", std::nullopt},
      {"//x", std::nullopt},       {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanAgentUploadName(c.name), c.want);
  }
}

TEST(AgentKitTest, FileNamesConfigurationAndReadme) {
  // Each UTF-8 byte is escaped separately, so the five Cyrillic letters give ten escapes, and the
  // space becomes %20 rather than a plus sign.
  EXPECT_EQ(urlEncodeFilename("отчёт 2024.pdf"), "%D0%BE%D1%82%D1%87%D1%91%D1%82%202024.pdf");
  EXPECT_EQ(urlEncodeFilename("a-b_c.~"), "a-b_c.%7E");
  // An empty name is replaced, so the result is never empty.
  EXPECT_EQ(urlEncodeFilename(""), "file");
  // The text is compared exactly: keys in alphabetical order, two spaces of indent, & and <
  // escaped, and no newline at the end.
  EXPECT_EQ(buildAgentConfig("t0k", "wss://h/ws/agent?a=1&b=<"),
            "{\n  \"allowed_root\": \".\",\n  \"chunk_size_kb\": 256,\n"
            "  \"reconnect_delay_seconds\": 5,\n"
            "  \"server_url\": \"wss://h/ws/agent?a=1\\u0026b=\\u003c\",\n  \"token\": \"t0k\"\n}");
  // Apart from its opening lines, the text is checked only for the parts a user needs: the server
  // address, both install commands and the name of the folder setting.
  std::string readme = buildAgentReadme("Office", "ws://x/ws/agent");
  EXPECT_TRUE(
      readme.starts_with("Zandel Agent (ZDA)\n========================\n\nУстройство: Office\n"));
  EXPECT_NE(readme.find("Сервер:     ws://x/ws/agent\n\nWindows:\n"), std::string::npos);
  EXPECT_NE(readme.find("zda.exe --install"), std::string::npos);
  EXPECT_NE(readme.find("./zda --install"), std::string::npos);
  EXPECT_NE(readme.find("allowed_root"), std::string::npos);
}

}  // namespace
}  // namespace zandel
