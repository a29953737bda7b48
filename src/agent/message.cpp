/*
 * Turns agent messages into JSON text frames and back, and makes the random ids that pair replies
 * with requests. Encoding normally goes through writeJson; a message with ready-made `data_json`
 * is assembled around that text instead, in the same key order.
 */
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

// `head` is never closed, so its buffer ends after the last key before "data". The tail is a whole
// object with an empty action: for offset 5 it starts {"action":"","offset":5}, and dropping the
// first 12 characters leaves ,"offset":5} to follow the data.
std::string encodeAgentMessage(const AgentMessage& message) {
  if (message.data_json.empty()) {
    return toJson(message);
  }
  JsonWriter head;
  head.beginObject();
  if (!message.id.empty()) {
    head.field("id", message.id);
  }
  head.field("action", message.action);
  if (!message.path.empty()) {
    head.field("path", message.path);
  }
  AgentMessage rest;
  rest.error = message.error;
  rest.offset = message.offset;
  rest.size = message.size;
  JsonWriter tail;
  writeJson(tail, rest);  // {"action":"",...}: the keys after "data"
  std::string tail_text = tail.finish();
  constexpr std::string_view kNoAction = "{\"action\":\"\"";
  std::string out;
  out.reserve(head.buffer().size() + message.data_json.size() + tail_text.size() + 16);
  out += head.buffer();
  out += ",\"data\":";
  out += message.data_json;
  out.append(tail_text, kNoAction.size());
  return out;
}

Result<AgentMessage> decodeAgentMessage(std::string_view frame) {
  return decodeJson<AgentMessage>(frame);
}

Result<std::string> randomID() {
  ASSIGN_OR_RETURN(std::string bytes, secureRandomBytes(8));
  return hexEncode(bytes);
}

}  // namespace zandel
