// The one message format of the link, in both directions: a JSON object with "id", "action",
// "path", "data", "error", "offset" and "size", each left out when empty.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zda {

struct AgentMessage {
  std::string id;
  std::string action;
  std::string path;
  boost::json::value data;  // null when absent
  std::string error;
  int64_t offset = 0;
  int64_t size = 0;
};

// Reads one text frame. Keys of the wrong type fail the whole message; unknown keys are ignored.
zandel::Result<AgentMessage> parseAgentMessage(std::string_view text);
// Writes the keys in their fixed order, leaving out the empty ones ("action" is always written).
std::string serializeAgentMessage(const AgentMessage& message);

}  // namespace zda
