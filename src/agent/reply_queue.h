// The queue between an agent's read loop and one request or stream waiting for its replies.
//
// The read loop runs on an I/O thread and must never block, so it only ever tries to push; when
// the queue is full it asks to be told when room appears and waits without a thread (the link's
// own business). The waiting side is a handler's thread, blocking with a deadline. A queue is
// bounded in items (the capacity) and in bytes (so a few huge frames cannot pile up); a single
// item larger than the byte bound is still taken when the queue is empty. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace zandel {

struct AgentReply {
  std::string raw;
  bool binary = false;
};

class ReplyQueue {
 public:
  ReplyQueue(size_t capacity, size_t byte_capacity)
      : capacity_(capacity), byte_capacity_(byte_capacity) {}

  enum class Push { accepted, full, abandoned };
  // Takes `reply` (moved from when accepted) unless the queue is full or its reader has left.
  Push tryPush(AgentReply& reply);
  // Calls `callback` once, from whichever thread makes room or abandons the queue, unless there
  // is room already or the reader has left: then false and no call.
  bool notifyWhenRoom(std::function<void()> callback);

  enum class Wait { item, timeout, ended };
  // Waits until an item is there (given in `out`), the deadline passes, or end() was called
  // (items queued before end() are still given out first).
  Wait pop(AgentReply& out, std::chrono::steady_clock::time_point deadline);

  // The link has ended: every waiting and later pop() gives `ended` once the queue is empty.
  void end();
  // The reader has left: later pushes are refused and a producer waiting for room is woken.
  void abandon();

 private:
  [[nodiscard]] bool fullLocked() const {
    return items_.size() >= capacity_ || (!items_.empty() && bytes_ >= byte_capacity_);
  }
  // Takes the registered room callback, to be called outside the lock.
  std::function<void()> takeRoomCallbackLocked();

  const size_t capacity_;
  const size_t byte_capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<AgentReply> items_;
  size_t bytes_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
  std::function<void()> on_room_;
};

}  // namespace zandel
