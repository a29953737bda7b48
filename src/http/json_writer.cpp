/*
 * Builds JSON text by appending straight to one output string, while a stack of open containers
 * decides where commas and colons go. Value writers call beforeValue() once before emitting
 * anything, and key() does the matching work for object members, so separators are never the
 * caller's concern. Strings pass through a byte-class table and a UTF-8 check, and floating-point
 * numbers are reformatted from their exponent form. Misuse is recorded through fail() and writing
 * goes on, so callers look at failed() after finish(). The DOM overload of writeJson drives the
 * same writer recursively.
 */
#include "http/json_writer.h"

#include <array>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <system_error>

namespace zandel {
namespace {

enum ByteClass : std::uint8_t {
  kPlain,   // copied as it is
  kEscape,  // ASCII that needs an escape
  kHigh,    // first byte of a multibyte sequence, or an invalid byte
};

// Runs at compile time. The counter is an int because a uint8_t would wrap at 255 and never end
// the loop. DEL (0x7F) counts as plain, since JSON requires escapes only below 0x20.
constexpr std::array<std::uint8_t, 256> makeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      classes[c] = kEscape;
    } else if (c >= 0x80) {
      classes[c] = kHigh;
    } else {
      classes[c] = kPlain;
    }
  }
  return classes;
}

constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Continuation bytes have the bit form 10xxxxxx, 0x80 to 0xBF.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence that starts at p[0] (Unicode table 3-7), or 0 when none
// does. `available` is at least 1.
std::size_t validSequenceLength(const unsigned char* p, std::size_t available) {
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    return 1;
  }
  if (lead < 0xC2) {  // continuation byte, or the overlong C0/C1 leads
    return 0;
  }
  if (lead < 0xE0) {
    // The length test comes first so that p[1] is not read past the end of the text.
    return available >= 2 && isContinuation(p[1]) ? 2 : 0;
  }
  if (lead < 0xF0) {
    if (available < 3) {
      return 0;
    }
    // E0 would be overlong below A0; ED from A0 on encodes surrogates.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    // Only the second byte has a narrowed range. E2 82 AC passes with 80 to BF and gives 3, while
    // ED A0 80 fails because A0 is above 9F.
    return p[1] >= low && p[1] <= high && isContinuation(p[2]) ? 3 : 0;
  }
  if (lead < 0xF5) {
    if (available < 4) {
      return 0;
    }
    // F0 would be overlong below 90; F4 from 90 on is above U+10FFFF.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= low && p[1] <= high && isContinuation(p[2]) && isContinuation(p[3]) ? 4 : 0;
  }
  // Leads F5 to FF would encode values above U+10FFFF.
  return 0;
}

// Expects only bytes classed kEscape. These are all below 0x80, which is why the default case can
// hard-code the "00" after the u.
void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

// Rewrites the exponent form of to_chars ("-1.25e+02") as a plain decimal ("-125").
void appendFixed(std::string& out, std::string_view scientific) {
  if (scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  // Skips two characters, the 'e' and the sign, because from_chars does not accept a leading '+'.
  // The sign is applied separately afterwards.
  std::from_chars(scientific.data() + e + 2, scientific.data() + scientific.size(), exponent);
  if (scientific[e + 1] == '-') {
    exponent = -exponent;
  }
  char digits[32];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') {
      digits[count++] = c;
    }
  }
  // The value is below 1, so -exponent - 1 zeros follow the point: "1.5e-03" has digits 15 and
  // becomes 0.0015.
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
    return;
  }
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  // All digits belong to the integer part and zeros fill the rest: "1.2e+03" has 2 digits for 4
  // places and becomes 1200. Zero arrives as "0e+00" and comes out as 0.
  if (count <= integer_digits) {
    out.append(digits, count);
    out.append(integer_digits - count, '0');
    return;
  }
  // The point falls inside the digits: "1.23456e+02" keeps 3 of them in front and becomes 123.456.
  out.append(digits, integer_digits);
  out.push_back('.');
  out.append(digits + integer_digits, count - integer_digits);
}

}  // namespace

// Copies valid stretches in whole runs and breaks a run only at a bad byte. run_start marks the
// first byte not yet copied.
std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < size) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = validSequenceLength(bytes + i, size - i);
    if (length != 0) {
      i += length;
      continue;
    }
    if (out.empty()) {
      // A replacement turns one byte into three, so two extra bytes cover the common case of a
      // single bad byte.
      out.reserve(size + 2);
    }
    out.append(text.data() + run_start, i - run_start);
    out.append(kReplacement);
    // Advances by one byte only, so each byte of a broken sequence is judged again: E2 82 followed
    // by 'A' yields two replacement characters and then A.
    ++i;
    run_start = i;
  }
  // A replacement always moves run_start past 0, so 0 here means nothing was replaced and out is
  // still empty.
  if (run_start == 0) {
    return std::string(text);
  }
  out.append(text.data() + run_start, size - run_start);
  return out;
}

void JsonWriter::fail(std::string_view why) {
  if (failure_.empty()) {
    failure_ = why;
  }
}

// Must run exactly once per value, before its text. In an array it writes the comma; in an object
// key() has already done so, and only the pending key is cleared here.
void JsonWriter::beforeValue() {
  if (stack_.empty()) {
    if (top_written_) {
      fail("json: second top-level value");
    }
    top_written_ = true;
    return;
  }
  Frame& frame = stack_.back();
  if (frame.is_object) {
    if (!frame.awaiting_value) {
      fail("json: object member without a key");
    }
    frame.awaiting_value = false;
    return;
  }
  if (frame.has_members) {
    out_.push_back(',');
  }
  frame.has_members = true;
}

void JsonWriter::beginObject() {
  // The container is itself a value of its parent, so this has to happen before the push makes the
  // new frame the top of the stack.
  beforeValue();
  out_.push_back('{');
  stack_.push_back(Frame{.is_object = true, .has_members = false, .awaiting_value = false});
}

void JsonWriter::endObject() {
  if (stack_.empty() || !stack_.back().is_object) {
    fail("json: endObject without an open object");
    // Nothing is popped or written on a mismatched end, so the frame that is really open stays
    // intact.
    return;
  }
  if (stack_.back().awaiting_value) {
    fail("json: key without a value");
  }
  stack_.pop_back();
  out_.push_back('}');
}

void JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(Frame{.is_object = false, .has_members = false, .awaiting_value = false});
}

void JsonWriter::endArray() {
  if (stack_.empty() || stack_.back().is_object) {
    fail("json: endArray without an open array");
    return;
  }
  stack_.pop_back();
  out_.push_back(']');
}

void JsonWriter::key(std::string_view name) {
  if (stack_.empty() || !stack_.back().is_object) {
    fail("json: key outside an object");
  } else {
    Frame& frame = stack_.back();
    if (frame.awaiting_value) {
      fail("json: key where a value is due");
    }
    if (frame.has_members) {
      out_.push_back(',');
    }
    frame.has_members = true;
    frame.awaiting_value = true;
  }
  // The name and colon are written even after misuse; only the recorded failure tells that the
  // text is not valid JSON.
  writeString(name);
  out_.push_back(':');
}

void JsonWriter::writeString(std::string_view text) {
  out_.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    const std::uint8_t byte_class = kByteClasses[c];
    if (byte_class == kPlain) {
      ++i;
      continue;
    }
    std::size_t consumed = 1;
    std::string_view replacement;
    if (byte_class == kHigh) {
      const std::size_t length = validSequenceLength(bytes + i, size - i);
      const bool line_separator =
          length == 3 && c == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] & 0xFE) == 0xA8;
      if (length != 0 && !line_separator) {
        i += length;
        continue;
      }
      if (line_separator) {
        // Valid JSON, but they end a line in older JavaScript.
        replacement = bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        consumed = 3;
      } else {
        replacement = kReplacement;
      }
    }
    // Flushes the untouched run before the replacement. For a<b this appends a, then the escape,
    // and b follows as the last run after the loop.
    out_.append(text.data() + run_start, i - run_start);
    if (byte_class == kEscape) {
      appendAsciiEscape(out_, c);
    } else {
      out_.append(replacement);
    }
    i += consumed;
    run_start = i;
  }
  out_.append(text.data() + run_start, size - run_start);
  out_.push_back('"');
}

void JsonWriter::value(std::string_view text) {
  beforeValue();
  writeString(text);
}

void JsonWriter::value(const char* text) {
  // A string_view cannot be built from a null pointer. null() calls beforeValue() itself, so it
  // must not be called here as well.
  if (text == nullptr) {
    null();
    return;
  }
  value(std::string_view(text));
}

void JsonWriter::value(bool flag) {
  beforeValue();
  out_.append(flag ? "true" : "false");
}

void JsonWriter::value(std::int64_t number) {
  beforeValue();
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminator, hence the explicit end pointer.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void JsonWriter::value(std::uint64_t number) {
  beforeValue();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

template <class Float>
void JsonWriter::writeFloat(Float number) {
  if (std::isnan(number)) {
    fail("json: unsupported value: NaN");
    // null() places the separator, so this path returns before the beforeValue() call below.
    null();
    return;
  }
  if (std::isinf(number)) {
    fail(number > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    null();
    return;
  }
  beforeValue();
  // The shortest digits come from the exponent form; fixed-form to_chars would print the exact
  // binary value instead (123456789012345683968 rather than 123456789012345680000).
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const Float magnitude = std::fabs(number);
  // Zero is excluded because it is below 1e-6 and would otherwise be written as "0e+00".
  if (magnitude != 0 &&
      (magnitude < static_cast<Float>(1e-6) || magnitude >= static_cast<Float>(1e21))) {
    out_.append(scientific);
    return;
  }
  appendFixed(out_, scientific);
}

void JsonWriter::value(double number) { writeFloat(number); }

void JsonWriter::value(float number) { writeFloat(number); }

void JsonWriter::null() {
  beforeValue();
  out_.append("null");
}

std::string JsonWriter::finish() {
  if (!stack_.empty()) {
    fail("json: unfinished document");
  } else if (!top_written_) {
    fail("json: empty document");
  }
  out_.push_back('\n');
  // out_ is a member, so without the explicit move the whole document would be copied.
  return std::move(out_);
}

// Recurses once per nesting level, so call-stack use grows with the depth of the value.
void writeJson(JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.null();
      return;
    case boost::json::kind::bool_:
      w.value(v.get_bool());
      return;
    case boost::json::kind::int64:
      w.value(v.get_int64());
      return;
    // Kept apart from int64 so that integers above 9223372036854775807 are written exactly.
    case boost::json::kind::uint64:
      w.value(v.get_uint64());
      return;
    case boost::json::kind::double_:
      w.value(v.get_double());
      return;
    case boost::json::kind::string: {
      const boost::json::string& text = v.get_string();
      w.value(std::string_view(text.data(), text.size()));
      return;
    }
    case boost::json::kind::array:
      w.beginArray();
      for (const boost::json::value& element : v.get_array()) {
        writeJson(w, element);
      }
      w.endArray();
      return;
    case boost::json::kind::object:
      w.beginObject();
      for (const boost::json::key_value_pair& member : v.get_object()) {
        w.key(std::string_view(member.key().data(), member.key().size()));
        writeJson(w, member.value());
      }
      w.endObject();
      return;
  }
}

}  // namespace zandel
