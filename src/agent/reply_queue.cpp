/*
 * Hands replies from the read loop to one waiting reader under a single mutex. Room callbacks are
 * taken under the lock but run after it is released, so they may use the queue again.
 */
#include "agent/reply_queue.h"

namespace zandel {

ReplyQueue::Push ReplyQueue::tryPush(AgentReply& reply) {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) {
      return Push::abandoned;
    }
    // `reply` is left untouched here, so the caller can offer it again.
    if (fullLocked()) {
      return Push::full;
    }
    bytes_ += reply.raw.size();
    items_.push_back(std::move(reply));
  }
  changed_.notify_one();
  return Push::accepted;
}

bool ReplyQueue::notifyWhenRoom(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  // Rechecked under the lock: room made since the failed push gives false, and the producer
  // retries instead of missing its wake-up.
  if (abandoned_ || !fullLocked()) {
    return false;
  }
  on_room_ = std::move(callback);
  return true;
}

std::function<void()> ReplyQueue::takeRoomCallbackLocked() {
  std::function<void()> callback;
  callback.swap(on_room_);
  return callback;
}

ReplyQueue::Wait ReplyQueue::pop(AgentReply& out, std::chrono::steady_clock::time_point deadline) {
  std::function<void()> on_room;
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [this] { return !items_.empty() || ended_; })) {
      return Wait::timeout;
    }
    if (items_.empty()) {
      return Wait::ended;
    }
    out = std::move(items_.front());
    items_.pop_front();
    bytes_ -= out.raw.size();
    // One pop may not be enough when the byte bound is exceeded; the callback then stays
    // registered.
    if (on_room_ && !fullLocked()) {
      on_room = takeRoomCallbackLocked();
    }
  }
  if (on_room) {
    on_room();
  }
  return Wait::item;
}

void ReplyQueue::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

void ReplyQueue::abandon() {
  std::function<void()> on_room;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    items_.clear();
    bytes_ = 0;
    on_room = takeRoomCallbackLocked();
  }
  if (on_room) {
    on_room();
  }
}

}  // namespace zandel
