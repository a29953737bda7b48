#include "agent/message.h"

#include "base/crypto.h"
#include "http/json_decode.h"
#include "http/json_writer.h"

namespace zandel {

void describeJson(JsonFields& f, AgentMessage& m) {
  f("id", m.id);
  f("action", m.action);
  f("path", m.path);
  f("data", m.data);
  f("error", m.error);
  f("offset", m.offset);
  f("size", m.size);
}

void writeJson(JsonWriter& w, const AgentMessage& m) {
  w.beginObject();
  if (!m.id.empty()) {
    w.field("id", m.id);
  }
  w.field("action", m.action);
  if (!m.path.empty()) {
    w.field("path", m.path);
  }
  if (!m.data.is_null()) {
    w.field("data", m.data);
  }
  if (!m.error.empty()) {
    w.field("error", m.error);
  }
  if (m.offset != 0) {
    w.field("offset", m.offset);
  }
  if (m.size != 0) {
    w.field("size", m.size);
  }
  w.endObject();
}

std::string encodeAgentMessage(const AgentMessage& message) { return toJson(message); }

Result<AgentMessage> decodeAgentMessage(std::string_view frame) {
  return decodeJson<AgentMessage>(frame);
}

Result<std::string> randomID() {
  ASSIGN_OR_RETURN(std::string bytes, secureRandomBytes(8));
  return hexEncode(bytes);
}

}  // namespace zandel
