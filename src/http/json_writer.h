// Byte-exact JSON output.
//
// Every JSON answer of the server goes through JsonWriter, so the bytes are fixed here and nowhere
// else: no whitespace inside the document, one "\n" after it, record keys in the order the code
// writes them, map keys in byte order, "<" ">" "&" and U+2028/U+2029 escaped so a document can be
// embedded in a page, and invalid UTF-8 replaced rather than passed on to the client.
//
// Records get a free function found by argument-dependent lookup:
//
//   void writeJson(JsonWriter& w, const FileInfo& f) {
//     w.beginObject();
//     w.field("name", f.name);
//     w.field("size", f.size);
//     w.endObject();
//   }
//   std::string body = toJson(files);  // std::vector<FileInfo> -> "[{...},{...}]\n"
//
// Empty versus absent lists: a std::vector is always written as an array ("[]" when empty); a
// std::optional<std::vector<T>> is written as null when it holds nothing. A handler that "starts
// from no list" keeps the optional empty until it adds the first element.
#pragma once

#include <boost/json/fwd.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zandel {

// Integers written and read as JSON numbers; bool and char are not numbers here.
template <class T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// Map comparators that iterate std::string keys in byte order (std::string compares bytes as
// unsigned char).
template <class Compare>
concept ByteOrderedKeys =
    std::same_as<Compare, std::less<std::string>> || std::same_as<Compare, std::less<>>;

// Streams one JSON document into a string it owns. Commas and colons are placed from the nesting
// state. Misuse (a value where a key is due, an unbalanced end, a second top-level value) and
// values JSON cannot hold (NaN, infinities, written as null) do not stop the writer; they set
// failed() and keep the first failure's text. Not thread-safe; one writer per document.
class JsonWriter {
 public:
  JsonWriter() = default;
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();

  // The name of the next member of the current object.
  void key(std::string_view name);

  void value(std::string_view text);
  void value(const char* text);  // a null pointer is written as null
  void value(bool flag);
  void value(std::int64_t number);
  void value(std::uint64_t number);
  void value(int number) { value(static_cast<std::int64_t>(number)); }
  // Any other integer width (unsigned, short, long long, ...).
  template <JsonInteger I>
  void value(I number) {
    if constexpr (std::is_signed_v<I>) {
      value(static_cast<std::int64_t>(number));
    } else {
      value(static_cast<std::uint64_t>(number));
    }
  }
  // Shortest text that reads back as the same double: plain decimals for 1e-6 <= |x| < 1e21 and
  // zero, otherwise exponent form ("1e+21", "1.5e-07").
  void value(double number);
  void value(float number);  // shortest text for the float itself, not for its double widening
  void value(std::nullptr_t) { null(); }
  void value(char) = delete;  // a char is neither a one-letter string nor a number here
  void null();

  // key(name) followed by writeJson(*this, v), so records, lists, maps and optionals nest.
  template <class T>
  void field(std::string_view name, const T& v);

  [[nodiscard]] bool failed() const { return !failure_.empty(); }
  // Text of the first failure, empty when none.
  [[nodiscard]] const std::string& failure() const { return failure_; }

  // The document written so far, without the line end.
  [[nodiscard]] const std::string& buffer() const { return out_; }

  // Appends the line end and hands the document over. An unfinished document (open containers,
  // nothing written) sets failed(). Afterwards only failed() and failure() may be used.
  std::string finish();

 private:
  struct Frame {
    bool is_object;
    bool has_members;
    bool awaiting_value;  // objects only: a key was written, its value is due
  };

  void beforeValue();
  void fail(std::string_view why);
  void writeString(std::string_view text);
  template <class Float>
  void writeFloat(Float number);

  std::string out_;
  std::vector<Frame> stack_;
  bool top_written_ = false;
  std::string failure_;
};

// `text` with every byte that does not start a complete, valid UTF-8 sequence (stray continuation
// bytes, overlong forms, encoded surrogates, code points above U+10FFFF, cut-off sequences)
// replaced by U+FFFD; decoding resumes at the next byte.
std::string sanitizeUtf8(std::string_view text);

// Anything JsonWriter::value takes.
template <class T>
concept JsonScalar = requires(JsonWriter& w, const T& v) {
  w.value(v);
};

template <JsonScalar T>
void writeJson(JsonWriter& w, const T& v) {
  w.value(v);
}

template <class T>
void writeJson(JsonWriter& w, const std::vector<T>& list);
template <class T, ByteOrderedKeys Compare>
void writeJson(JsonWriter& w, const std::map<std::string, T, Compare>& map);
template <class T>
void writeJson(JsonWriter& w, const std::optional<T>& maybe);

// A parsed DOM value, written with the rules above. Object members keep their order (it is a value
// passed through, not a map of ours); numbers keep their kind (integers stay exact).
void writeJson(JsonWriter& w, const boost::json::value& v);

// An array of `fn(w, element)` for each element of `range`, for listings written straight from
// their source without building records first.
template <class Range, class Fn>
void writeArray(JsonWriter& w, const Range& range, Fn&& fn) {
  w.beginArray();
  for (const auto& element : range) {
    fn(w, element);
  }
  w.endArray();
}

template <class T>
void writeJson(JsonWriter& w, const std::vector<T>& list) {
  w.beginArray();
  for (const auto& element : list) {
    writeJson(w, element);
  }
  w.endArray();
}

template <class T, ByteOrderedKeys Compare>
void writeJson(JsonWriter& w, const std::map<std::string, T, Compare>& map) {
  w.beginObject();
  for (const auto& [name, element] : map) {
    w.key(name);
    writeJson(w, element);
  }
  w.endObject();
}

template <class T>
void writeJson(JsonWriter& w, const std::optional<T>& maybe) {
  if (maybe.has_value()) {
    writeJson(w, *maybe);
  } else {
    w.null();
  }
}

template <class T>
void JsonWriter::field(std::string_view name, const T& v) {
  key(name);
  writeJson(*this, v);
}

// The document for `v` followed by its line end. Values JSON cannot hold come out as null; use
// encodeJson to refuse them instead.
template <class T>
std::string toJson(const T& v) {
  JsonWriter w;
  writeJson(w, v);
  return w.finish();
}

// Like toJson, but any writer failure is an error.
template <class T>
Result<std::string> encodeJson(const T& v) {
  JsonWriter w;
  writeJson(w, v);
  std::string text = w.finish();
  if (w.failed()) {
    return Error(w.failure());
  }
  return text;
}

}  // namespace zandel
