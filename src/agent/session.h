// One connected agent (AgentSession) and the registry of connected agents (AgentRegistry).
//
// A session matches replies to requests by message id. Requests and streams are made from
// handlers' threads, which block on a reply queue of their own (reply_queue.h) with a time
// limit; the link's read loop, on an I/O thread, delivers every frame into the queue that waits
// for it and drops the rest. Binary frames belong to the one stream running on the session.
// Ending the session ends every queue, so each waiting request and stream fails at once with
// "agent disconnected".
//
// Locks, never held while waiting on the network or a queue except stream_mutex_:
//   - mutex_ guards pending_, stream_id_ and closed_;
//   - stream_mutex_ is held for a whole stream, so a session runs one stream at a time;
//   - the link serialises its own writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/message.h"
#include "agent/reply_queue.h"
#include "base/byte_stream.h"
#include "base/error.h"

namespace zandel {

// The largest frame an agent may send, text or binary; a larger one ends its link. Big enough
// for the listing of a folder with some 100,000 entries; agents stream files in 256 KiB frames.
inline constexpr size_t kAgentFrameMax = size_t{16} << 20;
// Items and bytes one reply queue holds before the read loop waits for room.
inline constexpr size_t kRequestQueueItems = 64;
inline constexpr size_t kStreamQueueItems = 128;
inline constexpr size_t kReplyQueueBytes = size_t{16} << 20;

// What a session needs of its network link. Thread-safe.
class AgentLink {
 public:
  virtual ~AgentLink() = default;
  // Sends one text frame, blocking the caller until it is written. A frame not written within
  // `limit` closes the link (half a frame cannot be taken back) and fails.
  virtual Status sendText(std::string frame, std::chrono::milliseconds limit) = 0;
  // Drops the connection at once, without a closing handshake. Any thread; idempotent.
  virtual void closeNow() = 0;
};

class AgentSession {
 public:
  AgentSession(std::string token, std::shared_ptr<AgentLink> link)
      : token_(std::move(token)), link_(std::move(link)) {}
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  [[nodiscard]] const std::string& token() const { return token_; }

  // Sends `message` under a fresh id and waits up to `limit` for the reply with that id. The
  // reply's own "error" is not looked at. Errors: "agent disconnected", "agent timeout",
  // "unexpected binary reply", a send or random-source failure, a reply that does not decode.
  Result<AgentMessage> request(AgentMessage message, std::chrono::milliseconds limit);
  // A request sent and not yet answered; the caller may do other work before it waits.
  class PendingReply {
   public:
    ~PendingReply();
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    // The reply, or the errors of request(); call once.
    Result<AgentMessage> wait();

   private:
    friend class AgentSession;
    PendingReply(AgentSession* session, std::string id, std::shared_ptr<ReplyQueue> queue,
                 std::chrono::steady_clock::time_point deadline)
        : session_(session), id_(std::move(id)), queue_(std::move(queue)), deadline_(deadline) {}
    AgentSession* session_;
    std::string id_;
    std::shared_ptr<ReplyQueue> queue_;
    std::chrono::steady_clock::time_point deadline_;
  };
  // The first half of request(): sends `message` under a fresh id; the limit counts from now.
  // The session must outlive the result.
  Result<std::unique_ptr<PendingReply>> send(AgentMessage message, std::chrono::milliseconds limit);
  // Sends `message` (a "stream") under a fresh id and copies the binary frames of its answer
  // into `sink` until the closing text frame, allowing `limit` of silence before each frame.
  // One stream per session at a time: a second waits for the first. Errors: "agent
  // disconnected", "agent stream timeout", the closing frame's "error" unless it is "EOF", the
  // sink's write error.
  Status stream(ByteSink& sink, std::chrono::milliseconds limit, AgentMessage message);

  // Ends the session: the link is dropped and every waiting request and stream fails. Only the
  // first call acts.
  void close();
  [[nodiscard]] bool closed() const { return closed_.load(std::memory_order_acquire); }

  // For the read loop: the queue that waits for this text frame (by its "id"), or for this
  // binary frame (the running stream's); null when nobody waits (the frame is dropped).
  std::shared_ptr<ReplyQueue> queueForText(std::string_view frame);
  std::shared_ptr<ReplyQueue> queueForBinary();

  // Requests and streams waiting right now (for tests and figures).
  [[nodiscard]] size_t pendingCount();

 private:
  // Registers a queue under a fresh id; fails when the session has ended.
  Result<std::string> addPending(const std::shared_ptr<ReplyQueue>& queue, bool is_stream);
  void removePending(const std::string& id);

  const std::string token_;
  const std::shared_ptr<AgentLink> link_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<ReplyQueue>> pending_;
  std::string stream_id_;
  std::atomic<bool> closed_{false};
  std::mutex stream_mutex_;
};

// Connected agents by token, at most one session per token. Thread-safe: lookups share a
// reader-writer lock, registration and removal take it alone.
class AgentRegistry {
 public:
  // Registers `session`; a session already registered for its token is closed (while the lock
  // is held) and replaced, so the newest connection always wins.
  void add(const std::shared_ptr<AgentSession>& session);
  // Removes the token's entry only if it is still `session`.
  void remove(const AgentSession* session);
  [[nodiscard]] std::shared_ptr<AgentSession> find(const std::string& token) const;
  // Closes and removes the token's session, if any (a deleted device).
  void closeToken(const std::string& token);
  [[nodiscard]] size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<AgentSession>> sessions_;
};

// The process-wide registry.
AgentRegistry& agentRegistry();

// The errors waiting callers see.
extern const Error errAgentDisconnected;
extern const Error errAgentTimeout;
extern const Error errAgentStreamTimeout;

}  // namespace zandel
