/*
 * Parses JSON text into a Boost.JSON tree and copies values out of it into typed targets, checking
 * kind and range on the way. A JsonDocument owns the tree; a JsonNode points at one value and at a
 * JsonPath, a chain of steps that serves to word errors. The readers take such nodes, and
 * matchMembers links an object's keys to a record's fields between the two describeJson passes.
 * Nodes and paths own nothing, so the document must outlive them.
 */
#include "http/json_decode.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/strings.h"
#include "http/json_writer.h"

namespace zandel {
namespace {

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    // The parser's three number kinds are one type in JSON, so messages do not tell them apart.
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// `field "a.b"`, or `value` for the top of the document.
std::string target(const JsonPath& path) {
  std::string where = path.text();
  if (where.empty()) {
    return "value";
  }
  return "field \"" + where + "\"";
}

Error rangeError(const JsonNode& node, std::string_view type_name) {
  return Error("json: number out of range for " + target(node.path()) + " of type " +
               std::string(type_name));
}

Error fractionError(const JsonNode& node, std::string_view type_name) {
  return Error("json: cannot unmarshal number with a fraction or exponent into " +
               target(node.path()) + " of type " + std::string(type_name));
}

// A JSON number the parser did not keep as an integer. Integer literals within 64 bits always
// become int64 or uint64, so a double inside that span came with a fraction or exponent; outside
// it the number is out of range for any integer field, however it was written.
Error nonIntegerError(const JsonNode& node, std::string_view type_name) {
  const double number = node.dom().get_double();
  // The bounds are 2^64 and -2^63, both exact as doubles. The lower test includes equality because
  // the literal -9223372036854775809 rounds to exactly -2^63 and must still count as out of range.
  // So 1e30 gives a range error and 1.5 a fraction error.
  const bool beyond_64_bits = !std::isfinite(number) || number >= 18446744073709551616.0 ||
                              number <= -9223372036854775808.0;
  return beyond_64_bits ? rangeError(node, type_name) : fractionError(node, type_name);
}

std::string_view keyView(const boost::json::key_value_pair& member) {
  return {member.key().data(), member.key().size()};
}

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Parses the first value of `text` into `out`, whose storage the result uses.
Status parseFirstValue(std::string_view text, boost::json::value& out) {
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  // Bad bytes inside strings become U+FFFD when the string is read, instead of failing the body.
  options.allow_invalid_utf8 = true;
  boost::json::stream_parser parser(boost::json::storage_ptr(), options);
  // Builds the result in the target's own storage; the default storage given to the constructor
  // serves the parser's temporary data.
  parser.reset(out.storage());
  boost::system::error_code ec;
  // write_some stops after the first complete value instead of rejecting what follows it.
  const std::size_t consumed = parser.write_some(text.data(), text.size(), ec);
  // A top-level number such as 42 could still gain digits, so the parser is not done until told
  // that the input has ended. The same call turns cut-off text such as {"a": into the incomplete
  // error.
  if (!ec && !parser.done()) {
    parser.finish(ec);
  }
  if (ec) {
    if (ec == boost::json::error::incomplete) {
      return Error(isBlank(text) ? "json: empty input" : "json: unexpected end of input");
    }
    return Error("json: " + ec.message() + " at byte " + std::to_string(consumed));
  }
  // Both sides share one storage, so the tree is moved rather than copied.
  out = parser.release();
  return okStatus();
}

}  // namespace

// Steps link from the value up to the top, so they are gathered first and joined in reverse: name,
// [2], items becomes "items[2].name". The nameless top step is left out.
std::string JsonPath::text() const {
  std::vector<const JsonPath*> steps;
  for (const JsonPath* step = this; step != nullptr; step = step->parent) {
    if (step->is_element || !step->name.empty()) {
      steps.push_back(step);
    }
  }
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const JsonPath& step = **it;
    if (step.is_element) {
      out += '[';
      out += std::to_string(step.index);
      out += ']';
    } else {
      // The dot goes between steps, so a leading name gets none, while a name after an index does:
      // "[0].id".
      if (!out.empty()) {
        out += '.';
      }
      out += step.name;
    }
  }
  return out;
}

bool JsonNode::isNull() const { return value_->is_null(); }
bool JsonNode::isArray() const { return value_->is_array(); }
bool JsonNode::isObject() const { return value_->is_object(); }

std::size_t JsonNode::elementCount() const { return value_->get_array().size(); }

// The caller supplies the storage for the new step, which points back to this node's path. Both
// must stay alive while the returned node is in use.
JsonNode JsonNode::element(std::size_t index, JsonPath& path) const {
  path = JsonPath{.parent = path_, .name = {}, .index = index, .is_element = true};
  return JsonNode(value_->get_array()[index], path);
}

std::size_t JsonNode::memberCount() const { return value_->get_object().size(); }

Result<std::string> JsonNode::memberName(std::size_t index) const {
  // Members are addressed by position, so the same index in member() refers to the same pair.
  std::string_view key = keyView(*(value_->get_object().begin() + index));
  if (key.find('\0') != std::string_view::npos) {
    return Error("json: a key in " + target(*path_) + " holds U+0000");
  }
  return sanitizeUtf8(key);
}

JsonNode JsonNode::member(std::size_t index, JsonPath& path) const {
  const boost::json::key_value_pair& pair = *(value_->get_object().begin() + index);
  // The step's name is a view of the key inside the document, not a copy.
  path = JsonPath{.parent = path_, .name = keyView(pair), .index = 0, .is_element = false};
  return JsonNode(pair.value(), path);
}

Error JsonNode::typeError(std::string_view type_name) const {
  return Error("json: cannot unmarshal " + std::string(kindName(*value_)) + " into " +
               target(*path_) + " of type " + std::string(type_name));
}

Status readJson(const JsonNode& node, std::string& out) {
  const boost::json::value& v = node.dom();
  if (v.is_null()) {
    return okStatus();
  }
  if (!v.is_string()) {
    return node.typeError("string");
  }
  std::string_view text(v.get_string().data(), v.get_string().size());
  // The view carries its length, so a U+0000 in the middle is found rather than ending the text.
  // `out` is assigned only after the checks, so a refused string leaves it as it was.
  if (text.find('\0') != std::string_view::npos) {
    return Error("json: the string for " + target(node.path()) + " holds U+0000");
  }
  out = sanitizeUtf8(text);
  return okStatus();
}

Status readJson(const JsonNode& node, bool& out) {
  const boost::json::value& v = node.dom();
  if (v.is_null()) {
    return okStatus();
  }
  if (!v.is_bool()) {
    return node.typeError("bool");
  }
  out = v.get_bool();
  return okStatus();
}

Status readJson(const JsonNode& node, double& out) {
  const boost::json::value& v = node.dom();
  switch (v.kind()) {
    case boost::json::kind::null:
      return okStatus();
    case boost::json::kind::int64:
      // Integers beyond 2^53 may lose precision here: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(v.get_int64());
      return okStatus();
    case boost::json::kind::uint64:
      out = static_cast<double>(v.get_uint64());
      return okStatus();
    case boost::json::kind::double_:
      // The parser turns literals beyond the range of double into infinities.
      if (!std::isfinite(v.get_double())) {
        return rangeError(node, "double");
      }
      out = v.get_double();
      return okStatus();
    default:
      return node.typeError("double");
  }
}

Status readJson(const JsonNode& node, float& out) {
  double number = 0;
  // Null must be caught before the double reader, which would leave `number` at 0 and so overwrite
  // the field with 0.
  if (node.isNull()) {
    return okStatus();
  }
  // Checked here so that the message names float instead of double.
  if (!node.dom().is_number()) {
    return node.typeError("float");
  }
  RETURN_IF_ERROR(readJson(node, number));
  // 1e39 is a valid double but above the largest float, about 3.4e38, so it is refused before the
  // cast.
  if (std::fabs(number) > std::numeric_limits<float>::max()) {
    return rangeError(node, "float");
  }
  out = static_cast<float>(number);
  return okStatus();
}

Status readJson(const JsonNode& node, boost::json::value& out) {
  if (node.isNull()) {
    return okStatus();
  }
  out = node.dom();  // copied into out's own storage, so it outlives the document
  return okStatus();
}

Status readJsonSigned(const JsonNode& node, std::int64_t& out, std::int64_t min, std::int64_t max,
                      std::string_view type_name) {
  const boost::json::value& v = node.dom();
  switch (v.kind()) {
    case boost::json::kind::null:
      return okStatus();
    case boost::json::kind::int64: {
      const std::int64_t number = v.get_int64();
      // The caller narrows the result to its field's width after this check. For an int8 field 200
      // exceeds the maximum of 127 and is refused instead of wrapping to -56.
      if (number < min || number > max) {
        return rangeError(node, type_name);
      }
      out = number;
      return okStatus();
    }
    case boost::json::kind::uint64:
      // The parser uses uint64 only above the int64 range.
      return rangeError(node, type_name);
    case boost::json::kind::double_:
      return nonIntegerError(node, type_name);
    default:
      return node.typeError(type_name);
  }
}

Status readJsonUnsigned(const JsonNode& node, std::uint64_t& out, std::uint64_t max,
                        std::string_view type_name) {
  const boost::json::value& v = node.dom();
  switch (v.kind()) {
    case boost::json::kind::null:
      return okStatus();
    case boost::json::kind::int64: {
      const std::int64_t number = v.get_int64();
      // The sign is tested before the cast, since -1 would become 2^64 - 1 and pass for a 64-bit
      // field. Non-negative numbers up to the int64 maximum arrive as this kind, larger ones as
      // uint64.
      if (number < 0 || static_cast<std::uint64_t>(number) > max) {
        return rangeError(node, type_name);
      }
      out = static_cast<std::uint64_t>(number);
      return okStatus();
    }
    case boost::json::kind::uint64: {
      const std::uint64_t number = v.get_uint64();
      if (number > max) {
        return rangeError(node, type_name);
      }
      out = number;
      return okStatus();
    }
    case boost::json::kind::double_:
      return nonIntegerError(node, type_name);
    default:
      return node.typeError(type_name);
  }
}

// Runs after the names are collected and before the fields are filled. matches_ gets one slot per
// name in the same order, and a slot left null makes the filling pass skip that field. next_ is
// still 0 here because the collecting pass returns before advancing it.
void JsonFields::matchMembers() {
  collecting_ = false;
  matches_.assign(names_.size(), nullptr);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  for (const boost::json::key_value_pair& member : node_.dom().get_object()) {
    const std::string_view key = keyView(member);
    std::size_t field = kNone;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == key) {
        field = i;
        break;
      }
    }
    // Exact names are tried over the whole list first. With fields "ID" and "id", the key "id"
    // therefore reaches the second, although the first also matches ignoring case.
    if (field == kNone) {
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (equalsIgnoringAsciiCase(names_[i], key)) {
          field = i;
          break;
        }
      }
    }
    if (field != kNone) {
      // Overwriting gives the later key the field, even when the earlier one matched exactly: for
      // a single field "id", {"id":1,"ID":2} yields 2.
      matches_[field] = &member.value();
    }
  }
}

struct JsonDocument::State {
  // Decoding copies what it keeps, so the whole document can live in one arena.
  State() : value(boost::json::storage_ptr(&arena)) {}
  // Must stay declared before `value`: members are destroyed in reverse order, so the tree goes
  // while its memory still exists.
  boost::json::monotonic_resource arena;
  boost::json::value value;
};

JsonDocument::JsonDocument() : state_(std::make_unique<State>()) {}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
JsonDocument::~JsonDocument() = default;

Status JsonDocument::parse(std::string_view text) { return parseFirstValue(text, state_->value); }

// top_ has no name, so an error about the root itself says "value" instead of naming a field.
JsonNode JsonDocument::root() const { return JsonNode(state_->value, top_); }

Result<boost::json::value> parseJsonValue(std::string_view text) {
  // Uses the default storage rather than an arena, so the result does not depend on anything local
  // to this call.
  boost::json::value value;
  RETURN_IF_ERROR(parseFirstValue(text, value));
  return value;
}

}  // namespace zandel
