// What the connection does for a route before and around its handler: where the handler runs,
// and how much of the request body arrives before it starts.
#pragma once

#include <cstddef>
#include <string_view>

namespace zandel {

// The body cap of a route that names none: JSON bodies.
inline constexpr size_t kDefaultBodyCap = size_t{1} << 20;

enum class Dispatch {
  // Short handlers on the worker pool. The connection reads the body first (up to body_cap
  // plus one byte, so the handler still sees a body that is too large), without a thread;
  // the handler then reads it from memory.
  worker,
  // Answers from memory without blocking, on the I/O thread. The body is not read.
  inlineNonBlocking,
  // Handlers that usually answer from memory (a cached session) but sometimes must block: run
  // first on the I/O thread, and again from the start on the worker pool when they ask for it
  // (Response::retryOnWorker) before answering. A request whose body has not arrived whole
  // goes to the worker at once, as with Dispatch::worker.
  inlineFirst,
  // Handlers that stream a large body (uploads) or a large answer (downloads, views), each
  // kind on a bounded pool of its own: they never take the threads short handlers need, and
  // stalled uploads do not hold up downloads. They start once the first body bytes have
  // arrived (at once without a body) and read the rest themselves.
  streamingBody,
  streamingAnswer,
};

// Whether a route's methods differ in kind.
enum class MethodKinds {
  // Every method as the policy says.
  alike,
  // One path that takes files, serves them and answers short requests: PUT streams its body
  // like an upload (Dispatch::streamingBody), GET and HEAD stream their answer like a download
  // (Dispatch::streamingAnswer), every other method as the policy says.
  transfersStream,
};

struct RoutePolicy {
  Dispatch dispatch = Dispatch::worker;
  // For Dispatch::worker: the most body bytes the handler reads.
  size_t body_cap = kDefaultBodyCap;
  // The handler may switch the connection to another protocol (Response::switchProtocols); the
  // connection then leaves it to the handler's UpgradeHandler and serves no further request.
  bool upgrade = false;
  MethodKinds methods = MethodKinds::alike;
};

// The policy of a request with `method` on a route with `policy`.
inline RoutePolicy policyForMethod(RoutePolicy policy, std::string_view method) {
  if (policy.methods == MethodKinds::transfersStream) {
    if (method == "PUT") {
      policy.dispatch = Dispatch::streamingBody;
    } else if (method == "GET" || method == "HEAD") {
      policy.dispatch = Dispatch::streamingAnswer;
    }
  }
  return policy;
}

}  // namespace zandel
