/*
 * Converts between the JSON text of a frame and AgentMessage. Parsing checks the syntax, then the
 * root, then one key after another, and the first problem ends it with an error. Serializing
 * leaves out fields that hold their default, and parsing gives a missing key that same default, so
 * both directions agree on what an absent key means.
 */
#include "message.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace zda {

namespace {

// A missing key and an explicit null both succeed and leave `out` untouched, so the caller's
// default stays.
zandel::Status readString(const boost::json::object& object, std::string_view key,
                          std::string& out) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) {
    return zandel::okStatus();
  }
  if (!value->is_string()) {
    return zandel::Error("\"" + std::string(key) + "\" is not a string");
  }
  out = std::string(value->as_string());
  return zandel::okStatus();
}

// Treats missing and null like readString. The type decides, not just the value: 5 is accepted,
// 5.0 is parsed as a double and refused, and 9223372036854775808, one above INT64_MAX, is refused
// too.
zandel::Status readInteger(const boost::json::object& object, std::string_view key, int64_t& out) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) {
    return zandel::okStatus();
  }
  if (value->is_int64()) {
    out = value->as_int64();
  } else if (value->is_uint64() && value->as_uint64() <= INT64_MAX) {
    out = static_cast<int64_t>(value->as_uint64());
  } else {
    // Fractions and numbers beyond 64 bits are no byte positions.
    return zandel::Error("\"" + std::string(key) + "\" is not a 64-bit integer");
  }
  return zandel::okStatus();
}

}  // namespace

zandel::Result<AgentMessage> parseAgentMessage(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(text, ec);
  if (ec) {
    return zandel::Error("bad message: " + ec.message());
  }
  if (!root.is_object()) {
    return zandel::Error("bad message: not a JSON object");
  }
  const auto& object = root.as_object();
  AgentMessage message;
  RETURN_IF_ERROR(readString(object, "id", message.id));
  RETURN_IF_ERROR(readString(object, "action", message.action));
  RETURN_IF_ERROR(readString(object, "path", message.path));
  RETURN_IF_ERROR(readString(object, "error", message.error));
  RETURN_IF_ERROR(readInteger(object, "offset", message.offset));
  RETURN_IF_ERROR(readInteger(object, "size", message.size));
  // Copied as it is, whatever its JSON type; an explicit null ends up the same as no "data".
  if (const auto* data = object.if_contains("data")) {
    message.data = *data;
  }
  return message;
}

std::string serializeAgentMessage(const AgentMessage& message) {
  boost::json::object object;
  if (!message.id.empty()) {
    object["id"] = message.id;
  }
  object["action"] = message.action;
  if (!message.path.empty()) {
    object["path"] = message.path;
  }
  if (!message.data.is_null()) {
    object["data"] = message.data;
  }
  if (!message.error.empty()) {
    object["error"] = message.error;
  }
  // An offset of 0 is not written and reads back as 0.
  if (message.offset != 0) {
    object["offset"] = message.offset;
  }
  if (message.size != 0) {
    object["size"] = message.size;
  }
  // boost::json::object keeps insertion order, which is the order above.
  return boost::json::serialize(object);
}

}  // namespace zda
