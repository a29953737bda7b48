// Decoding request records (and the configuration) from JSON text.
//
// A record stays a plain struct and lists its keys in a describeJson function found by
// argument-dependent lookup:
//
//   struct UserLoginReq {
//     std::string username;
//     std::string password;
//   };
//   inline void describeJson(JsonFields& f, UserLoginReq& r) {
//     f("username", r.username);
//     f("password", r.password);
//   }
//   Result<UserLoginReq> req = decodeJson<UserLoginReq>(body);
//
// describeJson is run twice per decoded object (once to learn the keys, once to fill them), so it
// must name the same fields in the same order each time, with names that outlive the call
// (string literals).
//
// Rules:
// - The text holds one JSON value; bytes after the first complete value are not looked at. Empty,
//   cut-off or malformed text is an error. Nesting deeper than kJsonMaxDepth is an error.
// - A record takes an object, or null, which leaves it untouched. Any other value is an error.
// - Each key of the object goes to the field of the same name, or failing that to the first field
//   whose name matches ignoring ASCII case; keys that match no field are ignored. When several
//   keys go to one field, the last one in the document wins.
// - null, anywhere, leaves its target untouched: an absent key and a null key are the same. So a
//   std::optional field stays empty for null, and a null array element stays default-constructed.
// - A value of the wrong type is an error: strings take only strings, bool only true/false,
//   integers only JSON integers within the field's range (1.0 and 1e3 are not integers), doubles
//   any finite number, std::vector an array (which replaces its contents), std::map<std::string,
//   T> an object (merged into it), records an object (merged field by field).
//   boost::json::value takes any value as it is.
// - Strings (and map keys) with invalid UTF-8 are accepted, each offending byte becoming U+FFFD.
//   A string or map key holding U+0000 is an error: no name or path the server handles has one,
//   and C interfaces would see it cut short.
//
// Errors read like `json: cannot unmarshal number into field "username" of type string`, with the
// path of the field ("items[2].name") in it.
#pragma once

#include <boost/json/fwd.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "http/json_writer.h"

namespace zandel {

inline constexpr std::size_t kJsonMaxDepth = 128;

// One step of the way from the document's top to a value, kept on the stack for error texts.
struct JsonPath {
  const JsonPath* parent = nullptr;
  std::string_view name;  // member name; empty for an array element or the top
  std::size_t index = 0;  // array element index
  bool is_element = false;

  [[nodiscard]] std::string text() const;  // "items[2].name"; empty for the top
};

// A non-owning view of one value inside a parsed document, with its path. The value and the path
// must outlive the node.
class JsonNode {
 public:
  JsonNode(const boost::json::value& value, const JsonPath& path) : value_(&value), path_(&path) {}

  [[nodiscard]] const boost::json::value& dom() const { return *value_; }
  [[nodiscard]] const JsonPath& path() const { return *path_; }

  [[nodiscard]] bool isNull() const;
  [[nodiscard]] bool isArray() const;
  [[nodiscard]] bool isObject() const;

  // Arrays: element `index` (below elementCount()), reached through `path`.
  [[nodiscard]] std::size_t elementCount() const;
  [[nodiscard]] JsonNode element(std::size_t index, JsonPath& path) const;

  // Objects: member `index` (below memberCount()), reached through `path`.
  [[nodiscard]] std::size_t memberCount() const;
  // The member's name, with invalid UTF-8 replaced as in string values; an error when it holds
  // U+0000.
  [[nodiscard]] Result<std::string> memberName(std::size_t index) const;
  [[nodiscard]] JsonNode member(std::size_t index, JsonPath& path) const;

  // "json: cannot unmarshal <kind of this value> into field "<path>" of type <type_name>".
  [[nodiscard]] Error typeError(std::string_view type_name) const;

 private:
  const boost::json::value* value_;
  const JsonPath* path_;
};

// The readers for each field type. Each leaves `out` untouched when the node is null.
Status readJson(const JsonNode& node, std::string& out);
Status readJson(const JsonNode& node, bool& out);
Status readJson(const JsonNode& node, double& out);
Status readJson(const JsonNode& node, float& out);
Status readJson(const JsonNode& node, boost::json::value& out);

// Integers of any width; `min`/`max` give the field's range, `type_name` its name in errors.
Status readJsonSigned(const JsonNode& node, std::int64_t& out, std::int64_t min, std::int64_t max,
                      std::string_view type_name);
Status readJsonUnsigned(const JsonNode& node, std::uint64_t& out, std::uint64_t max,
                        std::string_view type_name);

template <std::integral I>
constexpr std::string_view integerTypeName() {
  constexpr bool kSigned = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return kSigned ? "int8" : "uint8";
    case 2:
      return kSigned ? "int16" : "uint16";
    case 4:
      return kSigned ? "int32" : "uint32";
    default:
      return kSigned ? "int64" : "uint64";
  }
}

template <JsonInteger I>
Status readJson(const JsonNode& node, I& out) {
  if constexpr (std::is_signed_v<I>) {
    std::int64_t number = out;
    RETURN_IF_ERROR(readJsonSigned(node, number, std::numeric_limits<I>::min(),
                                   std::numeric_limits<I>::max(), integerTypeName<I>()));
    out = static_cast<I>(number);
  } else {
    std::uint64_t number = out;
    RETURN_IF_ERROR(
        readJsonUnsigned(node, number, std::numeric_limits<I>::max(), integerTypeName<I>()));
    out = static_cast<I>(number);
  }
  return okStatus();
}

// Collects and fills the fields of one record; see describeJson above.
class JsonFields {
 public:
  template <class F>
  void operator()(std::string_view name, F& field) {
    if (collecting_) {
      names_.push_back(name);
      return;
    }
    const std::size_t index = next_++;
    if (!status_.ok() || index >= matches_.size() || matches_[index] == nullptr) {
      return;
    }
    JsonPath path{.parent = &node_.path(), .name = name, .index = 0, .is_element = false};
    status_ = readJson(JsonNode(*matches_[index], path), field);
  }

  // Fills `record` from an object node (null leaves it untouched).
  template <class T>
  static Status decodeRecord(const JsonNode& node, T& record) {
    if (node.isNull()) {
      return okStatus();
    }
    if (!node.isObject()) {
      return node.typeError("object");
    }
    JsonFields fields(node);
    describeJson(fields, record);
    fields.matchMembers();
    describeJson(fields, record);
    return fields.status_;
  }

 private:
  explicit JsonFields(const JsonNode& node) : node_(node) {}
  // Ends the collecting pass: picks the member value for each collected name.
  void matchMembers();

  const JsonNode& node_;
  bool collecting_ = true;
  std::vector<std::string_view> names_;
  std::vector<const boost::json::value*> matches_;
  std::size_t next_ = 0;
  Status status_;
};

template <class T>
concept JsonRecord = requires(JsonFields& fields, T& record) {
  describeJson(fields, record);
};

template <JsonRecord T>
Status readJson(const JsonNode& node, T& out) {
  return JsonFields::decodeRecord(node, out);
}

template <class T>
Status readJson(const JsonNode& node, std::vector<T>& out) {
  if (node.isNull()) {
    return okStatus();
  }
  if (!node.isArray()) {
    return node.typeError("array");
  }
  const std::size_t count = node.elementCount();
  out.clear();
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    JsonPath path;
    const JsonNode element = node.element(i, path);
    RETURN_IF_ERROR(readJson(element, out[i]));
  }
  return okStatus();
}

template <class T, ByteOrderedKeys Compare>
Status readJson(const JsonNode& node, std::map<std::string, T, Compare>& out) {
  if (node.isNull()) {
    return okStatus();
  }
  if (!node.isObject()) {
    return node.typeError("object");
  }
  const std::size_t count = node.memberCount();
  for (std::size_t i = 0; i < count; ++i) {
    JsonPath path;
    const JsonNode member = node.member(i, path);
    ASSIGN_OR_RETURN(std::string key, node.memberName(i));
    T element{};
    RETURN_IF_ERROR(readJson(member, element));
    out.insert_or_assign(std::move(key), std::move(element));
  }
  return okStatus();
}

template <class T>
Status readJson(const JsonNode& node, std::optional<T>& out) {
  if (node.isNull()) {
    return okStatus();
  }
  if (!out.has_value()) {
    out.emplace();
  }
  return readJson(node, *out);
}

// Owns one parsed document for decodeJsonInto.
class JsonDocument {
 public:
  JsonDocument();
  ~JsonDocument();
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  // Parses the first JSON value of `text`.
  Status parse(std::string_view text);
  // The parsed value; only after parse() succeeded.
  [[nodiscard]] JsonNode root() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  JsonPath top_;
};

// Decodes the first JSON value of `text` into `out`, which keeps whatever the text does not set.
// On error `out` may be partly filled.
template <class T>
Status decodeJsonInto(std::string_view text, T& out) {
  JsonDocument document;
  RETURN_IF_ERROR(document.parse(text));
  return readJson(document.root(), out);
}

// A value-initialised T filled from the first JSON value of `text`.
template <class T>
Result<T> decodeJson(std::string_view text) {
  T out{};
  RETURN_IF_ERROR(decodeJsonInto(text, out));
  return out;
}

// The first JSON value of `text` as a DOM, with the same rules for what follows it.
Result<boost::json::value> parseJsonValue(std::string_view text);

}  // namespace zandel
