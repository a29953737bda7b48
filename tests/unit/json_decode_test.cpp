/*
 * Checks what the JSON decoder accepts, refuses and reports, using small record types defined here
 * and a few plain types. The describeJson functions pair a key with a member, and the decoder
 * fills a record through them. decodeJson returns a new value or an error in a Result, while
 * decodeJsonInto works on an object the caller has already filled, which lets the tests see what a
 * document leaves alone. Tests are mostly tables run through one loop, with the input printed when
 * a row fails. Many error rows compare the whole message, so its wording, field path and type name
 * are all pinned.
 */
#include "http/json_decode.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/json_writer.h"

namespace zandel {
namespace {

using namespace std::string_literals;

// Small record nested in Sample, both directly and as a list element. The zero default for size
// matters: an element such as {"name":"y"} must come out with size 0, not an indeterminate number.
struct Item {
  std::string name;
  std::int64_t size = 0;
};

// Members are passed by reference so the decoder can write to them. The key given here is also the
// name shown in error paths, so renaming "size" would change messages such as the one for
// "inner.size".
void describeJson(JsonFields& f, Item& r) {
  f("name", r.name);
  f("size", r.size);
}

// Has one member per kind of target the decoder must handle. The defaults let a test give only the
// key it cares about and still read the other members.
struct Sample {
  std::string text;
  bool flag = false;
  std::int64_t i64 = 0;
  std::int32_t i32 = 0;
  // The narrowest integer here, so a value can fit the parser's 64-bit number and still be too big
  // for the member. A plain cast would turn 300 into 44 instead of reporting it.
  std::int8_t i8 = 0;
  std::uint64_t u64 = 0;
  std::uint32_t u32 = 0;
  double real = 0;
  std::vector<std::string> list;
  std::optional<std::int64_t> maybe;
  // Keeps null and [] apart: null leaves a fresh Sample without a list, while [] gives it a list
  // with no elements.
  std::optional<std::vector<int>> maybe_list;
  Item inner;
  std::vector<Item> items;
  std::vector<std::vector<int>> grid;
  std::map<std::string, int> counts;
  boost::json::value raw;
};

// A member takes part in decoding only once it is listed here. A field added to Sample without a
// line in this function would stay at its default, with its key treated like an unknown one.
void describeJson(JsonFields& f, Sample& r) {
  f("text", r.text);
  f("flag", r.flag);
  f("i64", r.i64);
  f("i32", r.i32);
  f("i8", r.i8);
  f("u64", r.u64);
  f("u32", r.u32);
  f("real", r.real);
  f("list", r.list);
  f("maybe", r.maybe);
  f("maybe_list", r.maybe_list);
  f("inner", r.inner);
  f("items", r.items);
  f("grid", r.grid);
  f("counts", r.counts);
  f("raw", r.raw);
}

// Holds a value for every key of Sample, with several integers at the limit of their type. The
// closing brace must stay the last byte, because the truncation test expects each shorter prefix
// to fail; with a newline after the brace, the longest prefix would already be a complete
// document.
const char kFullDocument[] = R"({
  "text": "h\u00e9llo \ud83d\ude00", "flag": true, "i64": -9223372036854775808, "i32": -2147483648,
  "i8": 127, "u64": 18446744073709551615, "u32": 4294967295, "real": 2.5, "list": ["a", "", "c"],
  "maybe": 0, "maybe_list": [], "inner": {"name": "in", "size": 7},
  "items": [{"name": "x", "size": 1}, {"name": "y"}], "grid": [[1, 2], [], [3]],
  "counts": {"b": 2, "a": 1}, "raw": {"z": [1, "two", null], "a": 1.5}
})";

TEST(JsonDecode, FillsEveryKindOfField) {
  const Result<Sample> decoded = decodeJson<Sample>(kFullDocument);
  // The dereference on the next line needs a value, so a failed decode has to end the test here.
  // The message says why it failed.
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const Sample& s = *decoded;
  EXPECT_EQ(s.text, "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s.i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(s.i8, 127);
  // This value is above the int64 maximum and has no exact double, so it only survives if the
  // decoder keeps it as an unsigned 64-bit integer all the way.
  EXPECT_EQ(s.u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.u32, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(s.real, 2.5);
  EXPECT_EQ(s.list, (std::vector<std::string>{"a", "", "c"}));
  // A zero in the document must give an optional that holds 0. Treating zero as missing would
  // leave it empty.
  EXPECT_EQ(s.maybe, std::optional<std::int64_t>(0));
  ASSERT_TRUE(s.maybe_list.has_value());
  EXPECT_TRUE(s.maybe_list->empty());
  EXPECT_EQ(s.inner.name, "in");
  EXPECT_EQ(s.inner.size, 7);
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0].name, "x");
  EXPECT_EQ(s.items[1].name, "y");
  // The second element has no size key, so it keeps the member's default. The 1 from the element
  // before it must not carry over.
  EXPECT_EQ(s.items[1].size, 0);
  EXPECT_EQ(s.grid, (std::vector<std::vector<int>>{{1, 2}, {}, {3}}));
  // The document lists "b" before "a"; std::map sorts its keys, so the comparison does not depend
  // on the order of the members.
  EXPECT_EQ(s.counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  // The raw value outlives the parsed document and keeps its member order.
  EXPECT_EQ(toJson(s.raw), "{\"z\":[1,\"two\",null],\"a\":1.5}\n");
}

// One refused input and its expected error text. In the table of malformed input a null message
// means that only the start of the text is checked.
struct ErrorCase {
  const char* input;
  const char* message;
};

TEST(JsonDecode, WrongTypesAreErrors) {
  // The path in a message grows as the decoder goes down: a member or map key adds a dot and its
  // name, an array element adds its index from zero in brackets. In
  // {"items":[{"name":"a"},{"name":5}]} the 5 is therefore at items[1].name. The type is that of
  // the value being filled, so "maybe" reports int64 with no mention of the optional, and a
  // vector<int> element reports int32.
  const ErrorCase cases[] = {
      {R"({"text":1})", R"(json: cannot unmarshal number into field "text" of type string)"},
      {R"({"text":true})", R"(json: cannot unmarshal bool into field "text" of type string)"},
      {R"({"text":[]})", R"(json: cannot unmarshal array into field "text" of type string)"},
      {R"({"text":{}})", R"(json: cannot unmarshal object into field "text" of type string)"},
      {R"({"flag":1})", R"(json: cannot unmarshal number into field "flag" of type bool)"},
      {R"({"flag":"true"})", R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"i64":"1"})", R"(json: cannot unmarshal string into field "i64" of type int64)"},
      {R"({"i64":false})", R"(json: cannot unmarshal bool into field "i64" of type int64)"},
      {R"({"u32":[1]})", R"(json: cannot unmarshal array into field "u32" of type uint32)"},
      {R"({"real":"1"})", R"(json: cannot unmarshal string into field "real" of type double)"},
      {R"({"real":true})", R"(json: cannot unmarshal bool into field "real" of type double)"},
      {R"({"list":"a"})", R"(json: cannot unmarshal string into field "list" of type array)"},
      {R"({"list":{}})", R"(json: cannot unmarshal object into field "list" of type array)"},
      {R"({"list":["a",1]})",
       R"(json: cannot unmarshal number into field "list[1]" of type string)"},
      {R"({"maybe":"x"})", R"(json: cannot unmarshal string into field "maybe" of type int64)"},
      {R"({"maybe_list":[1,true]})",
       R"(json: cannot unmarshal bool into field "maybe_list[1]" of type int32)"},
      {R"({"inner":[]})", R"(json: cannot unmarshal array into field "inner" of type object)"},
      {R"({"inner":"x"})", R"(json: cannot unmarshal string into field "inner" of type object)"},
      {R"({"inner":{"size":"7"}})",
       R"(json: cannot unmarshal string into field "inner.size" of type int64)"},
      {R"({"items":[{"name":"a"},{"name":5}]})",
       R"(json: cannot unmarshal number into field "items[1].name" of type string)"},
      {R"({"grid":[[1],[2,"x"]]})",
       R"(json: cannot unmarshal string into field "grid[1][1]" of type int32)"},
      {R"({"counts":{"a":"x"}})",
       R"(json: cannot unmarshal string into field "counts.a" of type int32)"},
      {R"({"counts":[]})", R"(json: cannot unmarshal array into field "counts" of type object)"},
  };
  for (const ErrorCase& c : cases) {
    const Result<Sample> decoded = decodeJson<Sample>(c.input);
    // error() is read on the next line, so an input that decodes by mistake must stop the test
    // first.
    ASSERT_FALSE(decoded.ok()) << c.input;
    EXPECT_EQ(decoded.error().message(), c.message) << c.input;
  }
}

// A NUL would cut a name short wherever it reaches a C interface; no value the server takes
// has a use for one.
TEST(JsonDecode, StringsAndKeysHoldingNulAreErrors) {
  const ErrorCase cases[] = {
      {R"({"text":"a\u0000b"})", R"(json: the string for field "text" holds U+0000)"},
      {R"({"list":["ok","\u0000"]})", R"(json: the string for field "list[1]" holds U+0000)"},
      {R"({"items":[{"name":"x\u0000"}]})",
       R"(json: the string for field "items[0].name" holds U+0000)"},
      {R"({"counts":{"a\u0000":1}})", R"(json: a key in field "counts" holds U+0000)"},
  };
  for (const ErrorCase& c : cases) {
    const Result<Sample> decoded = decodeJson<Sample>(c.input);
    ASSERT_FALSE(decoded.ok()) << c.input;
    EXPECT_EQ(decoded.error().message(), c.message) << c.input;
  }
  // Other control characters, and a NUL under a key nobody reads, pass.
  const Result<Sample> decoded = decodeJson<Sample>(R"({"text":"a\u0001b","other":"\u0000"})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would be
  // the single byte 0x1B.
  EXPECT_EQ(decoded->text, "a\x01"s + "b");
}

TEST(JsonDecode, IntegersTakeOnlyIntegerLiteralsInRange) {
  // The form of the literal counts, not its value: 1.0 and 1e3 are whole numbers and 1E19 would
  // fit in a uint64, yet all three are refused. 1e400 is reported as out of range even for an
  // integer field. The plain integers sit one step past a limit, as 128 and -129 do for int8, or
  // well beyond it.
  const ErrorCase cases[] = {
      {R"({"i64":1.5})",
       R"(json: cannot unmarshal number with a fraction or exponent into field "i64" of type int64)"},
      {R"({"i64":1.0})",
       R"(json: cannot unmarshal number with a fraction or exponent into field "i64" of type int64)"},
      {R"({"i64":1e3})",
       R"(json: cannot unmarshal number with a fraction or exponent into field "i64" of type int64)"},
      {R"({"i64":-0.0})",
       R"(json: cannot unmarshal number with a fraction or exponent into field "i64" of type int64)"},
      {R"({"u64":1E19})",
       R"(json: cannot unmarshal number with a fraction or exponent into field "u64" of type uint64)"},
      {R"({"i64":9223372036854775808})",
       R"(json: number out of range for field "i64" of type int64)"},
      {R"({"i64":-9223372036854775809})",
       R"(json: number out of range for field "i64" of type int64)"},
      {R"({"i64":100000000000000000000000})",
       R"(json: number out of range for field "i64" of type int64)"},
      {R"({"i64":1e400})", R"(json: number out of range for field "i64" of type int64)"},
      {R"({"i32":2147483648})", R"(json: number out of range for field "i32" of type int32)"},
      {R"({"i32":-2147483649})", R"(json: number out of range for field "i32" of type int32)"},
      {R"({"i8":128})", R"(json: number out of range for field "i8" of type int8)"},
      {R"({"i8":300})", R"(json: number out of range for field "i8" of type int8)"},
      {R"({"i8":-129})", R"(json: number out of range for field "i8" of type int8)"},
      {R"({"u64":-1})", R"(json: number out of range for field "u64" of type uint64)"},
      {R"({"u64":18446744073709551616})",
       R"(json: number out of range for field "u64" of type uint64)"},
      {R"({"u32":4294967296})", R"(json: number out of range for field "u32" of type uint32)"},
      {R"({"u32":-1})", R"(json: number out of range for field "u32" of type uint32)"},
      {R"({"real":1e400})", R"(json: number out of range for field "real" of type double)"},
      {R"({"real":-1e400})", R"(json: number out of range for field "real" of type double)"},
  };
  for (const ErrorCase& c : cases) {
    const Result<Sample> decoded = decodeJson<Sample>(c.input);
    ASSERT_FALSE(decoded.ok()) << c.input;
    EXPECT_EQ(decoded.error().message(), c.message) << c.input;
  }
}

// One accepted input with a test of the decoded Sample. A function is used instead of an expected
// value because each row looks at a different member.
struct AcceptCase {
  const char* input;
  std::function<bool(const Sample&)> check;
};

TEST(JsonDecode, AcceptedValues) {
  // Integer literals are fine for a double field. -9223372036854775808 is a power of two and
  // converts exactly, while 18446744073709551615 rounds to the nearest double, as the same literal
  // does in the C++ expression. 5e-324 is the smallest positive double, so it must not be flushed
  // to zero or reported as out of range.
  const AcceptCase cases[] = {
      {R"({"i64":9223372036854775807})",
       [](const Sample& s) { return s.i64 == std::numeric_limits<std::int64_t>::max(); }},
      {R"({"i64":-0})", [](const Sample& s) { return s.i64 == 0; }},
      {R"({"i8":-128})", [](const Sample& s) { return s.i8 == -128; }},
      {R"({"u64":0})", [](const Sample& s) { return s.u64 == 0; }},
      {R"({"u64":9223372036854775808})",
       [](const Sample& s) { return s.u64 == 9223372036854775808ull; }},
      {R"({"real":1})", [](const Sample& s) { return s.real == 1.0; }},
      {R"({"real":-9223372036854775808})",
       [](const Sample& s) { return s.real == -9223372036854775808.0; }},
      {R"({"real":18446744073709551615})",
       [](const Sample& s) { return s.real == 18446744073709551615.0; }},
      {R"({"real":1.5e300})", [](const Sample& s) { return s.real == 1.5e300; }},
      {R"({"real":5e-324})", [](const Sample& s) { return s.real == 5e-324; }},
      {R"({"flag":false})", [](const Sample& s) { return !s.flag; }},
      {R"({"text":"a\"\\\/\b\f\n\r\t\u0001\u20ac"})",
       [](const Sample& s) { return s.text == "a\"\\/\b\f\n\r\t\x01\xE2\x82\xAC"s; }},
      // Raw bytes that are not UTF-8 are kept as U+FFFD rather than refusing the body.
      {"{\"text\":\"a\xFF\xC0\xAF"
       "b\"}",
       [](const Sample& s) {
         // The bytes FF, C0 and AF are each replaced on their own, which gives three U+FFFD. The
         // trailing "b" is a separate literal because it is a hex digit and would otherwise be
         // read as part of the escape before it.
         return s.text ==
                "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                "b";
       }},
      {"{\"counts\":{\"\xFF\":1}}",
       [](const Sample& s) { return s.counts.count("\xEF\xBF\xBD") == 1; }},
      {R"({"raw":"x"})", [](const Sample& s) { return s.raw.is_string(); }},
      {R"({"raw":[[[]]]})", [](const Sample& s) { return toJson(s.raw) == "[[[]]]\n"; }},
      {R"({"maybe_list":null})", [](const Sample& s) { return !s.maybe_list.has_value(); }},
      {R"({"maybe":null})", [](const Sample& s) { return !s.maybe.has_value(); }},
      {R"({})", [](const Sample& s) { return !s.maybe.has_value() && s.text.empty(); }},
      // A null element is an element left at its zero value.
      {R"({"list":[null,"a"]})",
       [](const Sample& s) {
         // The null still takes up a place in the list. Dropping it would move "a" to index 0 and
         // shift later elements too.
         return s.list == std::vector<std::string>{"", "a"};
       }},
      {R"({"items":[null,{"name":"b"}]})",
       [](const Sample& s) { return s.items.size() == 2 && s.items[1].name == "b"; }},
  };
  for (const AcceptCase& c : cases) {
    const Result<Sample> decoded = decodeJson<Sample>(c.input);
    ASSERT_TRUE(decoded.ok()) << c.input << ": " << decoded.error().message();
    EXPECT_TRUE(c.check(*decoded)) << c.input;
  }
}

// Every value set here differs from the member's default, so a decoder that resets a member cannot
// go unnoticed.
Sample presetSample() {
  Sample s;
  s.text = "keep";
  s.flag = true;
  s.i64 = 5;
  s.real = 1.5;
  s.list = {"x", "y"};
  s.maybe = 3;
  s.inner.name = "inner";
  s.counts = {{"a", 1}};
  return s;
}

TEST(JsonDecode, NullAndAbsentLeaveFieldsUntouched) {
  // The third input is two adjacent literals joined into one document. It includes "maybe":null,
  // which leaves the 3 in place here; null makes the optional empty in a fresh Sample only because
  // it starts out empty.
  const char* inputs[] = {
      "null",
      "{}",
      R"({"text":null,"flag":null,"i64":null,"real":null,"list":null,"maybe":null,)"
      R"("inner":null,"counts":null,"raw":null})",
      R"({"inner":{"name":null}})",
  };
  for (const char* input : inputs) {
    // Built anew for each input, so a change made by one document cannot affect the checks for the
    // next.
    Sample s = presetSample();
    ASSERT_TRUE(decodeJsonInto(input, s).ok()) << input;
    EXPECT_EQ(s.text, "keep") << input;
    EXPECT_TRUE(s.flag) << input;
    EXPECT_EQ(s.i64, 5) << input;
    EXPECT_EQ(s.real, 1.5) << input;
    EXPECT_EQ(s.list, (std::vector<std::string>{"x", "y"})) << input;
    EXPECT_EQ(s.maybe, std::optional<std::int64_t>(3)) << input;
    EXPECT_EQ(s.inner.name, "inner") << input;
    EXPECT_EQ(s.counts.size(), 1u) << input;
  }
}

TEST(JsonDecode, ArraysReplaceAndObjectsMerge) {
  Sample s = presetSample();
  // The new list has one element where the old had two, so writing over elements in place would
  // leave "y" behind. The object keeps its name because only size is given, and the map gains "b"
  // beside the existing "a".
  ASSERT_TRUE(decodeJsonInto(R"({"list":["z"],"inner":{"size":2},"counts":{"b":2}})", s).ok());
  EXPECT_EQ(s.list, std::vector<std::string>{"z"});
  EXPECT_EQ(s.inner.name, "inner");
  EXPECT_EQ(s.inner.size, 2);
  EXPECT_EQ(s.counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
}

TEST(JsonDecode, TopValueMustBeAnObjectOrNull) {
  // With no field to name, the message says "value" in place of a path. An array holding one
  // matching object is refused as well; it is not unwrapped.
  const ErrorCase cases[] = {
      {"[]", "json: cannot unmarshal array into value of type object"},
      {"[{\"text\":\"a\"}]", "json: cannot unmarshal array into value of type object"},
      {"1", "json: cannot unmarshal number into value of type object"},
      {"\"text\"", "json: cannot unmarshal string into value of type object"},
      {"true", "json: cannot unmarshal bool into value of type object"},
  };
  for (const ErrorCase& c : cases) {
    const Result<Sample> decoded = decodeJson<Sample>(c.input);
    ASSERT_FALSE(decoded.ok()) << c.input;
    EXPECT_EQ(decoded.error().message(), c.message) << c.input;
  }
}

TEST(JsonDecode, BytesAfterTheFirstValueAreIgnored) {
  // Decoding stops once the first value is complete, so what follows need not be JSON or even
  // UTF-8, as the last input shows with its FF byte. In the fourth input the second object must
  // not overwrite "a" with "b".
  const char* inputs[] = {
      R"({"text":"a"})",         R"(  {"text":"a"}  )",
      R"({"text":"a"} garbage)", R"({"text":"a"}{"text":"b"})",
      R"({"text":"a"}]})",       "{\"text\":\"a\"}\n\xFF",
  };
  for (const char* input : inputs) {
    const Result<Sample> decoded = decodeJson<Sample>(input);
    ASSERT_TRUE(decoded.ok()) << input << ": " << decoded.error().message();
    EXPECT_EQ(decoded->text, "a") << input;
  }
}

TEST(JsonDecode, MalformedInputIsAnError) {
  // Input that ends too early gets a message of its own, separate from input that is wrong. "nul"
  // counts as cut off because one more letter would complete it. Rows with nullptr are syntax
  // errors, such as comments, trailing commas, leading zeros and raw control bytes.
  const ErrorCase cases[] = {
      {"", "json: empty input"},
      {" \n\t ", "json: empty input"},
      {"{", "json: unexpected end of input"},
      {R"({"text":)", "json: unexpected end of input"},
      {R"({"text":"a")", "json: unexpected end of input"},
      {"nul", "json: unexpected end of input"},
      {R"({"text" "a"})", nullptr},
      {R"({'text':"a"})", nullptr},
      {R"({"text":"a",})", nullptr},
      {R"({"list":["a",]})", nullptr},
      {R"(/* note */ {})", nullptr},
      {R"({"i64":01})", nullptr},
      {R"({"real":NaN})", nullptr},
      {R"({"i64":+1})", nullptr},
      {R"({"real":.5})", nullptr},
      {"{\"text\":\"a\x01\"}", nullptr},
      {R"({"text":"\x"})", nullptr},
      {"}", nullptr},
  };
  for (const ErrorCase& c : cases) {
    const Result<Sample> decoded = decodeJson<Sample>(c.input);
    ASSERT_FALSE(decoded.ok()) << c.input;
    if (c.message != nullptr) {
      EXPECT_EQ(decoded.error().message(), c.message) << c.input;
    } else {
      // rfind with position 0 can only match at the start of the text, so this tests for a prefix
      // without searching the rest of the message.
      EXPECT_EQ(decoded.error().message().rfind("json: ", 0), 0u) << decoded.error().message();
    }
  }
}

TEST(JsonDecode, SyntaxErrorsSayWhere) {
  const Result<Sample> decoded = decodeJson<Sample>(R"({"text":"a",,})");
  ASSERT_FALSE(decoded.ok());
  // Offsets count from zero: the opening brace is byte 0, the first comma byte 11 and the second
  // comma, where the syntax breaks, byte 12.
  EXPECT_NE(decoded.error().message().find("at byte 12"), std::string::npos)
      << decoded.error().message();
}

TEST(JsonDecode, NestingIsLimited) {
  // The object around the arrays is a level too: nested(2) gives {"raw":[[]]}, which is three
  // deep. With kJsonMaxDepth - 1 arrays the document is therefore exactly kJsonMaxDepth deep and
  // must pass.
  const auto nested = [](std::size_t depth) {
    return R"({"raw":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(decodeJson<Sample>(nested(kJsonMaxDepth - 1)).ok());
  EXPECT_FALSE(decodeJson<Sample>(nested(kJsonMaxDepth + 1)).ok());
  // Deep enough that a decoder recursing once per bracket without a limit could use up its stack.
  // The expected outcome is an ordinary error.
  EXPECT_FALSE(decodeJson<Sample>(nested(100000)).ok());
}

TEST(JsonDecode, UnknownKeysAreIgnored) {
  // "text " and "texts" check that a key is compared whole, neither trimmed nor matched by prefix.
  // The "text" inside "other" checks that a skipped value is skipped with everything in it.
  const Result<Sample> decoded = decodeJson<Sample>(
      R"({"nope":1,"text":"a","other":{"deep":[1,{"text":"b"}]},"text ":"c","texts":"d"})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->text, "a");
}

struct KeyCase {
  const char* input;
  const char* text;
};

TEST(JsonDecode, KeysMatchIgnoringCaseAndTheLastOneWins) {
  // When several spellings of a key occur, their order in the document decides. In
  // {"text":"a","Text":"b"} the later "Text" wins although the earlier key was the exact one.
  const KeyCase cases[] = {
      {R"({"TEXT":"a"})", "a"},
      {R"({"Text":"a"})", "a"},
      {R"({"tExT":"a"})", "a"},
      {R"({"text":"a","text":"b"})", "b"},
      {R"({"text":"a","Text":"b"})", "b"},
      {R"({"Text":"b","text":"a"})", "a"},
      // Only ASCII letters fold: the Kelvin sign and dotless i do not stand for k and i.
      {"{\"t\xC4\xB1xt\":\"a\"}", ""},
  };
  for (const KeyCase& c : cases) {
    const Result<Sample> decoded = decodeJson<Sample>(c.input);
    ASSERT_TRUE(decoded.ok()) << c.input << ": " << decoded.error().message();
    EXPECT_EQ(decoded->text, c.text) << c.input;
  }
}

// Two fields whose names differ only in case: an exact key goes to its own field, any other
// spelling to the first field that matches.
struct CaseTwins {
  std::string lower;
  std::string upper;
};

// The order of these calls matters: "Value" matches neither name exactly and goes to the field
// listed first, so swapping the lines would send it to upper.
void describeJson(JsonFields& f, CaseTwins& r) {
  f("value", r.lower);
  f("VALUE", r.upper);
}

TEST(JsonDecode, ExactKeyMatchComesFirst) {
  struct TwinCase {
    const char* input;
    const char* lower;
    const char* upper;
  };
  // In the last row "VALUE" fills upper by exact match, then "Value" falls back to lower. Had it
  // gone to the nearest or most recently used field, upper would have lost its "u".
  const TwinCase cases[] = {
      {R"({"VALUE":"u","value":"l"})", "l", "u"},
      {R"({"Value":"f"})", "f", ""},
      {R"({"VALUE":"u","Value":"f"})", "f", "u"},
  };
  for (const TwinCase& c : cases) {
    const Result<CaseTwins> decoded = decodeJson<CaseTwins>(c.input);
    ASSERT_TRUE(decoded.ok()) << c.input;
    EXPECT_EQ(decoded->lower, c.lower) << c.input;
    EXPECT_EQ(decoded->upper, c.upper) << c.input;
  }
}

TEST(JsonDecode, NonRecordTopValues) {
  // Whether an array is allowed at the top depends on the requested type: a vector takes one,
  // while Sample refuses it. The empty object still counts as an element.
  const Result<std::vector<Item>> items = decodeJson<std::vector<Item>>(R"([{"name":"a"},{}])");
  ASSERT_TRUE(items.ok()) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].name, "a");

  // Unlike an object, a number has no closing character, so the decoder has to see the space to
  // know that 42 is complete, and then ignore the tail.
  const Result<std::int64_t> number = decodeJson<std::int64_t>("42 tail");
  ASSERT_TRUE(number.ok());
  EXPECT_EQ(*number, 42);

  const Result<std::string> wrong = decodeJson<std::string>("42");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal number into value of type string");
}

TEST(JsonParseValue, FirstValueOnly) {
  const Result<boost::json::value> array = parseJsonValue(" [1,\"a\"] tail");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(toJson(*array), "[1,\"a\"]\n");

  // A second valid value is ignored just like the stray text above. as_int64 also checks the kind,
  // since it does not convert from a double.
  const Result<boost::json::value> number = parseJsonValue("1 2");
  ASSERT_TRUE(number.ok());
  EXPECT_EQ(number->as_int64(), 1);

  EXPECT_FALSE(parseJsonValue("").ok());
  EXPECT_FALSE(parseJsonValue("[1,").ok());
  EXPECT_FALSE(parseJsonValue("[1,]").ok());
}

// Every cut of a valid document before its last byte is incomplete, and no single-byte change
// may crash the decoder, whatever it makes of the result.
TEST(JsonDecode, TruncatedAndCorruptedDocuments) {
  const std::string document = kFullDocument;
  ASSERT_TRUE(decodeJson<Sample>(document).ok());
  // Lengths run from 0, the empty input, to one byte short of the whole. The string_view is
  // followed in memory by the rest of the document and not by a NUL, so a decoder that read past
  // the given length would find the missing bytes and could succeed.
  for (std::size_t length = 0; length < document.size(); ++length) {
    EXPECT_FALSE(decodeJson<Sample>(std::string_view(document).substr(0, length)).ok())
        << "cut at " << length;
    EXPECT_FALSE(parseJsonValue(std::string_view(document).substr(0, length)).ok())
        << "cut at " << length;
  }
  // Mostly bytes that mean something to a JSON parser, such as quotes, brackets, number parts and
  // the escape character, plus a NUL and a byte that is never valid in UTF-8.
  const char replacements[] = {'\0', '"', '{', ']', ',', '1', '.', 'e', '-', '\\', '\xFF'};
  for (std::size_t position = 0; position < document.size(); ++position) {
    for (char replacement : replacements) {
      // Starts from the intact document each time, so exactly one position is replaced and changes
      // do not pile up.
      std::string corrupted = document;
      corrupted[position] = replacement;
      // The result is dropped on purpose, because some replacements still give a valid document: a
      // '1' in place of the "h" in the text value, for example, only changes the string.
      static_cast<void>(decodeJson<Sample>(corrupted));
    }
  }
}

}  // namespace
}  // namespace zandel
