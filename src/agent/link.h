// The WebSocket side of an agent session: it owns the released HTTP connection on its I/O
// thread, answers the handshake, runs the read loop as a coroutine there and writes the frames
// handlers' threads hand it, one at a time, in order.
//
// The connection's executor must run on one thread (the HTTP server gives every connection a
// single-threaded context), which is what serialises the link's state without a strand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/session.h"
#include "http/response.h"

namespace zandel {

struct AgentLinkOptions {
  // Silence from the agent after which the link is dropped; a ping goes out after half of it,
  // so a live agent always answers in time and a dead peer is found.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Called on the I/O thread once the handshake has succeeded, and after the link has ended
  // (the session already closed). Must not block.
  std::function<void(const std::shared_ptr<AgentSession>&)> on_open;
  std::function<void(const std::shared_ptr<AgentSession>&)> on_close;
};

// Takes over `connection` (on its I/O thread, from an UpgradeHandler) for the agent `token`.
void runAgentLink(std::unique_ptr<UpgradedConnection> connection, std::string token,
                  AgentLinkOptions options);

}  // namespace zandel
