// The one message format of the agent link, in text frames both ways.
//
// On the wire: a JSON object with "id", "action", "path", "data", "error", "offset", "size" in
// this order, each left out when empty (0, "", null) except "action", then one "\n".
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zandel {

class JsonFields;
class JsonWriter;

struct AgentMessage {
  std::string id;
  std::string action;
  std::string path;
  boost::json::value data;  // null: absent
  std::string error;
  int64_t offset = 0;
  int64_t size = 0;
  // "data" as JSON text the server made itself, written as it is in place of `data` (an
  // upload chunk's quoted base64, which needs no escaping and is half a megabyte long).
  std::string data_json;
};

void describeJson(JsonFields& f, AgentMessage& m);
void writeJson(JsonWriter& w, const AgentMessage& m);

// The text frame for `message`: its JSON and a line end.
std::string encodeAgentMessage(const AgentMessage& message);
// A text frame from an agent; unknown keys are ignored, wrong types are errors.
Result<AgentMessage> decodeAgentMessage(std::string_view frame);

// A fresh message id: 8 bytes of the secure random source as 16 lowercase hexadecimal digits.
Result<std::string> randomID();

}  // namespace zandel
