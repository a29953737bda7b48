// The routes of remote devices: the agents' WebSocket endpoint, the device list with its kit,
// and the three routes that reach files through a connected device.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/session.h"
#include "http/handler.h"

namespace zandel {

// "/ws/agent": a route marked as an upgrade; checks the token, then hands the connection to
// the agent link.
void handleAgentWS(Request& request, Response& response);
// "/api/agents": GET lists (and provisions), POST creates, DELETE removes a device.
void handleAgents(Request& request, Response& response);
// "/api/agents/bundle": one device's kit as a ZIP.
void handleAgentBundle(Request& request, Response& response);
// "/api/agents/fs": one file action passed to the device.
void handleAgentFS(Request& request, Response& response);
// "/api/agents/stream": a file of the device, with byte ranges (streams).
void handleAgentStream(Request& request, Response& response);
// "/api/agents/upload": the raw body written to the device in chunks (streams).
void handleAgentUpload(Request& request, Response& response);

// The caller's connected device `agent_id`. Errors: "agent not found" (no such device of this
// user), "agent offline" (known but not connected), a database error.
Result<std::shared_ptr<AgentSession>> agentSessionForUser(const std::string& username,
                                                          int64_t agent_id);

// A time limit of a request or stream on the link, shortened by the test-only setting
// "agent_time_divisor" (the idle link's pings keep their pace).
std::chrono::milliseconds agentTimeLimit(std::chrono::milliseconds limit);

// Percent-encodes every byte but ASCII letters, digits, "-", "." and "_"; "" becomes "file".
std::string urlEncodeFilename(std::string_view name);

// The byte range a "Range" header asks of a file of `size` bytes (only the first range). A
// missing start reads as the suffix form (the last N bytes); a start at or past the end of a
// file that has bytes is unsatisfiable (416).
struct AgentByteRange {
  int64_t start = 0;
  int64_t end = 0;
  int64_t length = 0;
  bool partial = false;
  bool unsatisfiable = false;
};
AgentByteRange parseAgentRange(std::string_view header, int64_t size);

// Cleans an upload name ("\\" as "/", one leading "/" dropped, "." and ".." resolved); nullopt
// when it leaves its folder or holds a NUL.
std::optional<std::string> cleanAgentUploadName(std::string_view name);

}  // namespace zandel
