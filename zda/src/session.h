// The protocol core: one Session per connection takes the server's requests, performs them in
// the shared folder and answers over the link. Requests run on a few worker threads, so that
// several can be in flight at once and their replies go out in any order; streams run on a
// thread of their own, one at a time, so that their binary frames never interleave.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link.h"
#include "message.h"
#include "sandbox.h"

namespace zda {

// What "info" reports besides the shared folder.
struct AgentFacts {
  std::string name;     // the machine's host name
  std::string system;   // "linux" or "windows"
  std::string release;  // kernel or Windows release
  std::string version;  // the agent's version
};

struct SessionOptions {
  size_t chunk_bytes = size_t{256} * 1024;
  size_t workers = 4;
};

class Session {
 public:
  Session(Sandbox& sandbox, Link& link, AgentFacts facts, SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One text frame from the server: queued for a worker (or the stream thread); frames that
  // are not messages with an id are dropped.
  void onText(std::string_view frame);
  // Stops taking work, ends a running stream at its next chunk and waits for the threads.
  void stop();

  // The reply to one request other than "stream" (public for the tests of the core).
  AgentMessage handle(const AgentMessage& request);
  // Runs one stream to its end: binary frames, then the closing text frame.
  void runStream(const AgentMessage& request);

 private:
  void workerLoop(std::deque<AgentMessage>& queue);
  void send(const AgentMessage& reply);

  Sandbox& sandbox_;
  Link& link_;
  AgentFacts facts_;
  SessionOptions options_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<AgentMessage> requests_;
  std::deque<AgentMessage> streams_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zda
