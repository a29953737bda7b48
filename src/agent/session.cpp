/*
 * Matches agent replies to the threads waiting for them and keeps the current session of each
 * token. A caller registers a queue under a fresh id, sends its frame through the link and blocks
 * on the queue, while the read loop asks the session which queue an incoming frame belongs to.
 * Text frames are matched by id; binary frames go to the single running stream. Closing a session
 * ends its queues, which wakes the waiting callers. Queues are ended or abandoned outside the
 * session's mutex.
 */
#include "agent/session.h"

#include <functional>
#include <optional>
#include <vector>

namespace zandel {

const Error errAgentDisconnected = Error::sentinel("agent disconnected");
const Error errAgentTimeout = Error::sentinel("agent timeout");
const Error errAgentStreamTimeout = Error::sentinel("agent stream timeout");

namespace {

// Removes a pending entry and abandons its queue however the caller returns.
class PendingGuard {
 public:
  PendingGuard(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
  ~PendingGuard() { cleanup_(); }
  // A copy would run the cleanup a second time.
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  std::function<void()> cleanup_;
};

}  // namespace

Result<std::string> AgentSession::addPending(const std::shared_ptr<ReplyQueue>& queue,
                                             bool is_stream) {
  ASSIGN_OR_RETURN(std::string id, randomID());
  std::lock_guard lock(mutex_);
  // Checked under the lock that close() takes to end the queues: a queue added after that would
  // wait out its whole time limit.
  if (closed()) {
    return errAgentDisconnected;
  }
  pending_[id] = queue;
  if (is_stream) {
    stream_id_ = id;
  }
  return id;
}

// Safe to repeat: an id no longer registered changes nothing. The queue is abandoned after the
// lock is released, because that may run the read loop's callback.
void AgentSession::removePending(const std::string& id) {
  std::shared_ptr<ReplyQueue> queue;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      queue = std::move(it->second);
      pending_.erase(it);
    }
    // Ending an ordinary request must not clear the id of a stream running beside it.
    if (stream_id_ == id) {
      stream_id_.clear();
    }
  }
  if (queue) {
    queue->abandon();  // a read loop waiting for room in it goes on
  }
}

AgentSession::PendingReply::~PendingReply() {
  if (session_ != nullptr) {
    session_->removePending(id_);
  }
}

// Waits up to the deadline fixed in send(), not for a new period. Requests are answered in text,
// so a binary frame here is an error.
Result<AgentMessage> AgentSession::PendingReply::wait() {
  AgentReply reply;
  switch (queue_->pop(reply, deadline_)) {
    case ReplyQueue::Wait::ended:
      return errAgentDisconnected;
    case ReplyQueue::Wait::timeout:
      return errAgentTimeout;
    case ReplyQueue::Wait::item:
      break;
  }
  if (reply.binary) {
    return Error("unexpected binary reply");
  }
  return decodeAgentMessage(reply.raw);
}

Result<std::unique_ptr<AgentSession::PendingReply>> AgentSession::send(
    AgentMessage message, std::chrono::milliseconds limit) {
  auto queue = std::make_shared<ReplyQueue>(kRequestQueueItems, kReplyQueueBytes);
  // Registered before the frame is sent, so even an immediate reply finds its queue.
  ASSIGN_OR_RETURN(message.id, addPending(queue, false));
  // The deadline is set before sending: with a limit of 10 s and 3 s spent on the write, 7 s
  // remain for the reply. If sending fails, destroying `pending` removes the entry.
  auto pending = std::unique_ptr<PendingReply>(
      new PendingReply(this, message.id, queue, std::chrono::steady_clock::now() + limit));
  RETURN_IF_ERROR(link_->sendText(encodeAgentMessage(message), limit));
  return pending;
}

Result<AgentMessage> AgentSession::request(AgentMessage message, std::chrono::milliseconds limit) {
  ASSIGN_OR_RETURN(std::unique_ptr<PendingReply> pending, send(std::move(message), limit));
  return pending->wait();
}

Status AgentSession::stream(ByteSink& sink, std::chrono::milliseconds limit, AgentMessage message) {
  // One stream at a time, since `stream_id_` can name only one receiver for binary frames.
  std::lock_guard stream_lock(stream_mutex_);
  auto queue = std::make_shared<ReplyQueue>(kStreamQueueItems, kReplyQueueBytes);
  ASSIGN_OR_RETURN(message.id, addPending(queue, true));
  // Declared after the stream lock and so destroyed before it: the entry is gone before another
  // stream can register.
  PendingGuard guard([this, id = message.id] { removePending(id); });
  RETURN_IF_ERROR(link_->sendText(encodeAgentMessage(message), limit));
  // Binary frames carry no id. Once the sink has failed (the browser left), the rest of this
  // stream is still read and dropped up to its closing frame, with the stream lock held: the
  // next stream would otherwise take this one's late frames for its own.
  std::optional<Error> sink_error;
  for (;;) {
    AgentReply reply;
    // The limit restarts with each frame, so it bounds the agent's silence and not the whole
    // transfer.
    switch (queue->pop(reply, std::chrono::steady_clock::now() + limit)) {
      case ReplyQueue::Wait::ended:
        return sink_error ? *sink_error : errAgentDisconnected;
      case ReplyQueue::Wait::timeout:
        return sink_error ? *sink_error : errAgentStreamTimeout;
      case ReplyQueue::Wait::item:
        break;
    }
    if (reply.binary) {
      if (!sink_error) {
        if (Status written = sink.write(reply.raw); !written.ok()) {
          sink_error = written.error();
        }
      }
      continue;
    }
    // A text frame closes the stream. An earlier sink failure takes precedence over whatever that
    // frame reports.
    if (sink_error) {
      return *sink_error;
    }
    ASSIGN_OR_RETURN(AgentMessage end, decodeAgentMessage(reply.raw));
    // "EOF" in the error field is the normal end of the data, as is an empty error.
    if (!end.error.empty() && end.error != "EOF") {
      return Error(end.error);
    }
    return okStatus();
  }
}

void AgentSession::close() {
  std::vector<std::shared_ptr<ReplyQueue>> queues;
  {
    std::lock_guard lock(mutex_);
    // Only the first call goes on. Setting the flag under the mutex means a concurrent addPending
    // either has its queue collected below or sees the session closed.
    if (closed_.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    for (auto& [id, queue] : pending_) {
      queues.push_back(queue);
    }
  }
  for (auto& queue : queues) {
    queue->end();
  }
  link_->closeNow();
}

// Decodes the frame just to find its id; the waiting side decodes it again. Null, for a malformed
// frame or an id nobody waits for, makes the read loop drop it.
std::shared_ptr<ReplyQueue> AgentSession::queueForText(std::string_view frame) {
  auto message = decodeAgentMessage(frame);
  if (!message.ok() || message->id.empty()) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  auto it = pending_.find(message->id);
  return it == pending_.end() ? nullptr : it->second;
}

std::shared_ptr<ReplyQueue> AgentSession::queueForBinary() {
  std::lock_guard lock(mutex_);
  if (stream_id_.empty()) {
    return nullptr;
  }
  auto it = pending_.find(stream_id_);
  return it == pending_.end() ? nullptr : it->second;
}

size_t AgentSession::pendingCount() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void AgentRegistry::add(const std::shared_ptr<AgentSession>& session) {
  std::unique_lock lock(mutex_);
  auto& slot = sessions_[session->token()];
  // A reconnecting agent replaces its older session, which is closed; adding the same session
  // again leaves it open.
  if (slot && slot != session) {
    slot->close();
  }
  slot = session;
}

void AgentRegistry::remove(const AgentSession* session) {
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(session->token());
  // The session may already have been replaced under its token; the late end of an old link must
  // not remove the new one.
  if (it != sessions_.end() && it->second.get() == session) {
    sessions_.erase(it);
  }
}

// The returned pointer keeps the session alive even if it is removed meanwhile, though it may be
// closed by the time it is used.
std::shared_ptr<AgentSession> AgentRegistry::find(const std::string& token) const {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(token);
  return it == sessions_.end() ? nullptr : it->second;
}

void AgentRegistry::closeToken(const std::string& token) {
  std::shared_ptr<AgentSession> session;
  {
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) {
      return;
    }
    // Taken out under the lock and closed after it, so find() no longer returns this session once
    // its closing begins.
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->close();
}

size_t AgentRegistry::size() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

AgentRegistry& agentRegistry() {
  static auto* registry = new AgentRegistry();  // never destroyed: links may end during exit
  return *registry;
}

}  // namespace zandel
