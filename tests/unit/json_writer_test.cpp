/*
 * Checks the text the JSON writer produces, from string escaping and number formats up to whole
 * records, and the failures it records. Values go in either through toJson, which returns a
 * complete document, or through explicit calls on a JsonWriter that end with finish(). Misuse and
 * numbers JSON cannot hold do not stop the writer; it keeps the first failure for failed() and
 * failure(), and encodeJson turns such a failure into an error Result. The finished text ends with
 * a newline, which is why expected values add one. Fixed tables cover the edge cases, and seeded
 * random loops cover bytes and doubles more widely.
 */
#include "http/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zandel {
namespace {

using namespace std::string_literals;

// UTF-8 form of U+FFFD, the replacement character. It must stay above kUtf8Cases, which builds its
// strings from it: objects like these in one source file are initialized in the order they are
// defined, so moving it below would make the table read an unconstructed string.
const std::string kFffd = "\xEF\xBF\xBD";

std::string encoded(std::string_view text) { return toJson(text); }

// The input is a std::string and not a C string, so that it can carry a NUL in the middle.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;  // the document without its line end
};

TEST(JsonWriterStrings, Escapes) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. The neighbours E2 80 A7 and E2 80 AA share the
  // first two bytes and must pass unchanged, so the writer has to look at the third byte before it
  // escapes. The NUL row needs the s suffix, as a plain literal would be cut after the "a".
  const EscapeCase cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"slash and DEL pass", "/\x7f", "\"/\x7f\""},
      {"newline", "\n", R"("\n")"},
      {"carriage return", "\r", R"("\r")"},
      {"tab", "\t", R"("\t")"},
      {"backspace", "\b", R"("\b")"},
      {"form feed", "\f", R"("\f")"},
      {"NUL", "a\0b"s, R"("a\u0000b")"},
      {"other controls in lower-case hex", "\x01\x0b\x1b\x1f", R"("\u0001\u000b\u001b\u001f")"},
      {"html characters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"line separator", "a\xE2\x80\xA8z", R"("a\u2028z")"},
      {"paragraph separator", "\xE2\x80\xA9", R"("\u2029")"},
      {"neighbour of the separators passes", "\xE2\x80\xA7\xE2\x80\xAA",
       "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"escapes between plain runs", "ab\"cd<ef\nx", R"("ab\"cd\u003cef\nx")"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(encoded(c.input), c.expected + "\n") << c.name;
  }
}

// One byte string and its form after invalid UTF-8 has been replaced. Valid input is expected back
// unchanged.
struct Utf8Case {
  const char* name;
  std::string input;
  std::string sanitized;
};

// Replacement is per byte, not per sequence: the cut-off pair E2 82 gives two U+FFFD, and the
// encoded surrogate ED A0 80 gives three. A byte that is valid by itself is kept even when it ends
// a broken sequence, so C3 followed by "(" gives one U+FFFD and the "(". Valid rows at the edges
// of the ranges catch checks that are one step too strict.
const Utf8Case kUtf8Cases[] = {
    {"two-byte", "\xC3\xA9", "\xC3\xA9"},
    {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"four-byte emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"lowest three-byte", "\xE0\xA0\x80", "\xE0\xA0\x80"},
    {"highest below surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"lowest above surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
    {"lowest four-byte", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
    {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"lone continuation", "\x80", kFffd},
    {"continuation between letters",
     "a\xBF"
     "b",
     "a" + kFffd + "b"},
    {"overlong slash", "\xC0\xAF", kFffd + kFffd},
    {"overlong C1", "\xC1\xBF", kFffd + kFffd},
    {"overlong three-byte", "\xE0\x9F\xBF", kFffd + kFffd + kFffd},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},
    {"encoded surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
    {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
    {"lead F5", "\xF5\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},
    {"FE and FF", "\xFE\xFF", kFffd + kFffd},
    {"truncated at the end", "\xE2\x82", kFffd + kFffd},
    {"truncated before ASCII", "\xE2\x82z", kFffd + kFffd + "z"},
    {"truncated four-byte", "\xF0\x9F\x98", kFffd + kFffd + kFffd},
    {"two-byte lead without continuation", "\xC3(", kFffd + "("},
    {"valid after invalid", "\xFF\xC3\xA9", kFffd + "\xC3\xA9"},
};

TEST(JsonWriterStrings, Utf8) {
  for (const Utf8Case& c : kUtf8Cases) {
    // The same table drives sanitizeUtf8 and the writer, so the two must agree. This works because
    // none of the rows contain a character that JSON output would escape.
    EXPECT_EQ(sanitizeUtf8(c.input), c.sanitized) << c.name;
    EXPECT_EQ(encoded(c.input), "\"" + c.sanitized + "\"\n") << c.name;
  }
}

TEST(JsonWriterStrings, KeysAreEscapedLikeValues) {
  JsonWriter w;
  w.beginObject();
  w.field("<k\xFF>", 1);
  w.endObject();
  EXPECT_EQ(w.finish(), "{\"\\u003ck" + kFffd + "\\u003e\":1}\n");
}

// Random byte strings with a bias towards the bytes that need care: whatever goes in, the output
// must be strict JSON (valid UTF-8, no raw controls) that reads back as the sanitized input.
TEST(JsonWriterStrings, RandomBytesReadBackAsSanitizedInput) {
  // Includes the pieces of longer sequences, such as E2, 80 and A8, so that valid, cut-off and
  // misordered sequences all turn up often. Uniformly random bytes would seldom form one.
  const unsigned char interesting[] = {'a',  'b',  '"',  '\\', '<',  '>',  '&',  '\n', 0x00,
                                       0x1f, 0x7f, 0x80, 0xBF, 0xC0, 0xC3, 0xA9, 0xE2, 0x80,
                                       0xA8, 0xED, 0xA0, 0xF0, 0x9F, 0xF4, 0x90, 0xFF};
  // The fixed seed makes each run use the same inputs, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      // About one byte in four is drawn from all 256 values and the rest from the list. sizeof
      // gives the number of entries because each is one byte wide.
      const unsigned pick =
          random() % 4 == 0 ? random() % 256 : interesting[random() % sizeof interesting];
      input.push_back(static_cast<char>(pick));
    }
    const std::string out = encoded(input);
    ASSERT_EQ(out.back(), '\n');
    // The line end has to go before the loop below, which would reject it as a raw control byte.
    const std::string document = out.substr(0, out.size() - 1);
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up compare as large numbers. As
    // a signed char they would be negative and fail the test against 0x20.
    for (unsigned char c : document) {
      ASSERT_GE(c, 0x20) << "raw control byte in output";
      ASSERT_TRUE(c != '<' && c != '>' && c != '&');
    }
    ASSERT_EQ(document.find("\xE2\x80\xA8"), std::string::npos);
    boost::system::error_code ec;
    // This overload reports through ec and does not throw on bad syntax, so a failure can be
    // printed together with the document.
    const boost::json::value parsed = boost::json::parse(document, ec);
    ASSERT_FALSE(ec) << ec.message() << " in " << document;
    const boost::json::string& text = parsed.as_string();
    // Built from pointer and length because the text may contain NUL bytes, where a C string would
    // end.
    EXPECT_EQ(std::string(text.data(), text.size()), sanitizeUtf8(input));
  }
}

TEST(JsonWriterStrings, LongRunsAroundEscapes) {
  std::string input(5000, 'x');
  input[0] = '<';
  input[2500] = '\xE2';  // cut-off sequence in the middle of a long plain run
  input[4999] = '"';
  // Positions 1 to 2499 are 2499 plain characters and 2501 to 4998 are 2498. The E2 is followed by
  // an x, so it is replaced alone and the x after it is kept.
  std::string expected =
      "\"\\u003c" + std::string(2499, 'x') + kFffd + std::string(2498, 'x') + "\\\"\"\n";
  EXPECT_EQ(encoded(input), expected);
}

// A sequence of writer calls and the text it should lead to: the document in CommasAndNesting, the
// failure message in MisuseSetsFailed.
struct StructureCase {
  const char* name;
  std::function<void(JsonWriter&)> write;
  std::string expected;
};

TEST(JsonWriterStructure, CommasAndNesting) {
  // The callers never write a comma; the writer must work out where one is due. The nested rows
  // are the hard part: after an inner container closes, the next sibling needs a comma, as in
  // [[],[[]],{}], while the first element of a new container does not. A null char pointer is
  // written as null and not read as a string.
  const StructureCase cases[] = {
      {"empty object", [](JsonWriter& w) { w.beginObject(), w.endObject(); }, "{}"},
      {"empty array", [](JsonWriter& w) { w.beginArray(), w.endArray(); }, "[]"},
      {"scalar top", [](JsonWriter& w) { w.value(5); }, "5"},
      {"null top", [](JsonWriter& w) { w.null(); }, "null"},
      {"mixed array",
       [](JsonWriter& w) {
         w.beginArray();
         w.value(1);
         w.value("x");
         w.value(true);
         w.value(false);
         w.null();
         w.value(1.5);
         w.endArray();
       },
       R"([1,"x",true,false,null,1.5])"},
      {"nested empties",
       [](JsonWriter& w) {
         w.beginArray();
         w.beginArray();
         w.endArray();
         w.beginArray();
         w.beginArray();
         w.endArray();
         w.endArray();
         w.beginObject();
         w.endObject();
         w.endArray();
       },
       "[[],[[]],{}]"},
      {"objects in objects",
       [](JsonWriter& w) {
         w.beginObject();
         w.key("a");
         w.beginObject();
         w.key("b");
         w.beginArray();
         w.value(1);
         w.beginObject();
         w.field("c", nullptr);
         w.endObject();
         w.endArray();
         w.endObject();
         w.field("d", std::vector<int>{});
         w.field("e", std::string("s"));
         w.endObject();
       },
       R"({"a":{"b":[1,{"c":null}]},"d":[],"e":"s"})"},
      {"null char pointer", [](JsonWriter& w) { w.value(static_cast<const char*>(nullptr)); },
       "null"},
  };
  for (const StructureCase& c : cases) {
    JsonWriter w;
    c.write(w);
    EXPECT_EQ(w.finish(), c.expected + "\n") << c.name;
    EXPECT_FALSE(w.failed()) << c.name << ": " << w.failure();
  }
}

TEST(JsonWriterStructure, MisuseSetsFailed) {
  // Each row breaks one rule of the call order or writes a number JSON has no form for. Inside an
  // object a key must come before each value, a container must be closed by its own kind of end
  // call, and the top level holds exactly one value.
  const StructureCase cases[] = {
      {"value without key",
       [](JsonWriter& w) {
         w.beginObject();
         w.value(1);
         w.endObject();
       },
       "json: object member without a key"},
      {"key in array",
       [](JsonWriter& w) {
         w.beginArray();
         w.key("a");
         w.value(1);
         w.endArray();
       },
       "json: key outside an object"},
      {"key at top", [](JsonWriter& w) { w.key("a"), w.value(1); }, "json: key outside an object"},
      {"two keys",
       [](JsonWriter& w) {
         w.beginObject();
         w.key("a");
         w.key("b");
         w.value(1);
         w.endObject();
       },
       "json: key where a value is due"},
      {"dangling key",
       [](JsonWriter& w) {
         w.beginObject();
         w.key("a");
         w.endObject();
       },
       "json: key without a value"},
      {"endObject closes array", [](JsonWriter& w) { w.beginArray(), w.endObject(); },
       "json: endObject without an open object"},
      {"endArray closes object", [](JsonWriter& w) { w.beginObject(), w.endArray(); },
       "json: endArray without an open array"},
      {"endArray at top", [](JsonWriter& w) { w.value(1), w.endArray(); },
       "json: endArray without an open array"},
      {"second top value", [](JsonWriter& w) { w.value(1), w.value(2); },
       "json: second top-level value"},
      {"unfinished", [](JsonWriter& w) { w.beginArray(); }, "json: unfinished document"},
      {"nothing written", [](JsonWriter&) {}, "json: empty document"},
      {"NaN", [](JsonWriter& w) { w.value(std::nan("")); }, "json: unsupported value: NaN"},
      {"+Inf", [](JsonWriter& w) { w.value(std::numeric_limits<double>::infinity()); },
       "json: unsupported value: +Inf"},
      {"-Inf float", [](JsonWriter& w) { w.value(-std::numeric_limits<float>::infinity()); },
       "json: unsupported value: -Inf"},
  };
  for (const StructureCase& c : cases) {
    JsonWriter w;
    c.write(w);
    // Must run before failed() is asked: an array left open or a document with nothing in it only
    // counts as a failure once the caller says it is done. The returned text is not checked here.
    static_cast<void>(w.finish());
    EXPECT_TRUE(w.failed()) << c.name;
    EXPECT_EQ(w.failure(), c.expected) << c.name;
  }
}

TEST(JsonWriterStructure, NonFiniteNumbersAreWrittenAsNull) {
  JsonWriter w;
  w.beginArray();
  w.value(1);
  w.value(std::nan(""));
  w.value(2);
  w.endArray();
  // The null keeps the 2 at its index, so the array stays valid and no element moves. Since the
  // text alone would look normal, the failure has to be reported separately.
  EXPECT_EQ(w.finish(), "[1,null,2]\n");
  EXPECT_EQ(w.failure(), "json: unsupported value: NaN");
}

TEST(JsonWriterStructure, FirstFailureIsKept) {
  JsonWriter w;
  w.beginArray();
  w.value(std::nan(""));
  // A second failure of a different kind, so that its message would show if it replaced the first.
  w.value(std::numeric_limits<double>::infinity());
  w.endArray();
  static_cast<void>(w.finish());
  EXPECT_EQ(w.failure(), "json: unsupported value: NaN");
}

struct NumberCase {
  double number;
  const char* expected;
};

TEST(JsonWriterNumbers, Doubles) {
  // Plain digits are used for magnitudes from 1e-6 up to but not including 1e21, and for zero;
  // outside that range the form has an exponent with a sign and at least two digits, as in 1e-07.
  // The digits are the shortest that read back as the same double: 123456789012345678901 becomes
  // 12345678901234568 padded with zeros. 9007199254740993 is 2^53 + 1, which no double can hold,
  // so the literal is already ...992.
  const NumberCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {123456789.0, "123456789"},
      {1.0 / 3.0, "0.3333333333333333"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-07"},
      {1e-7, "1e-07"},
      {-1.2345e-7, "-1.2345e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(toJson(c.number), std::string(c.expected) + "\n") << c.expected;
  }
}

// Any finite double: the text reads back as the same double, in the form its magnitude calls for.
TEST(JsonWriterNumbers, RandomDoublesRoundTrip) {
  std::mt19937_64 random(777);
  for (int round = 0; round < 20000; ++round) {
    std::uint64_t bits = random();
    // Half the rounds keep a fully random exponent, which mostly gives extremely large or small
    // numbers; the other half are steered to where the output form changes.
    if (round % 2 == 0) {
      // Exponents near the form boundaries and the ordinary range.
      const std::uint64_t exponent = 1023 - 30 + random() % 110;
      // The mask keeps the sign bit and the 52 fraction bits and clears the 11 exponent bits,
      // which are then filled with the chosen exponent.
      bits = (bits & 0x800FFFFFFFFFFFFFull) | (exponent << 52);
    }
    double number = 0;
    std::memcpy(&number, &bits, sizeof number);
    // An exponent of all ones means infinity or NaN, which fully random bits can produce. Those
    // have no JSON number, so the round is skipped.
    if (!std::isfinite(number)) {
      continue;
    }
    std::string text = toJson(number);
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), number) << text;
    const double magnitude = std::fabs(number);
    // Zero is below 1e-6 but is written in plain form, so it has to be excluded.
    const bool exponent_form = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    EXPECT_EQ(text.find('e') != std::string::npos, exponent_form) << text;
  }
}

TEST(JsonWriterNumbers, FloatsUseTheirOwnShortestForm) {
  // Widened to double, 0.1f is about 0.10000000149, so the writer must find the shortest digits
  // for the float itself to get 0.1.
  EXPECT_EQ(toJson(0.1f), "0.1\n");
  // 16777217 is 2^24 + 1, one more than a float can hold exactly, so the literal itself rounds to
  // 16777216.
  EXPECT_EQ(toJson(16777217.0f), "16777216\n");
  EXPECT_EQ(toJson(1e-7f), "1e-07\n");
  EXPECT_EQ(toJson(1e21f), "1e+21\n");
}

TEST(JsonWriterNumbers, Integers) {
  // The 64-bit limits would lose digits if they went through a double, which is exact only up to
  // 2^53.
  EXPECT_EQ(toJson(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808\n");
  EXPECT_EQ(toJson(std::numeric_limits<std::int64_t>::max()), "9223372036854775807\n");
  EXPECT_EQ(toJson(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615\n");
  EXPECT_EQ(toJson(std::numeric_limits<int>::min()), "-2147483648\n");
  EXPECT_EQ(toJson(std::numeric_limits<unsigned>::max()), "4294967295\n");
  EXPECT_EQ(toJson(std::numeric_limits<long long>::min()), "-9223372036854775808\n");
  EXPECT_EQ(toJson(static_cast<short>(-5)), "-5\n");
  // uint8_t is normally a character type, so this guards against it being written as the byte FF
  // instead of a number.
  EXPECT_EQ(toJson(static_cast<std::uint8_t>(255)), "255\n");
  EXPECT_EQ(toJson(std::size_t{0}), "0\n");
  EXPECT_EQ(toJson(true), "true\n");
}

struct Entry {
  std::string name;
  std::int64_t size = 0;
  // Without a list the key is still written, with null as its value; an empty list is written as
  // [].
  std::optional<std::vector<std::string>> tags;
};

// Lets toJson write an Entry, alone or inside a vector. The order of the field calls is the order
// of the keys in the output, so moving a line changes the document. The object opened here must be
// closed here as well, or the writer would treat what follows as more members of it.
void writeJson(JsonWriter& w, const Entry& e) {
  w.beginObject();
  w.field("name", e.name);
  w.field("size", e.size);
  w.field("tags", e.tags);
  w.endObject();
}

TEST(JsonWriterComposition, RecordsInListsKeepDeclaredKeyOrder) {
  // The names are deliberately out of order, so a writer that sorted the list would fail. The
  // designated initializers have to follow the order in which the members are declared.
  const std::vector<Entry> entries = {
      {.name = "b.txt", .size = 3, .tags = std::nullopt},
      {.name = "a&b", .size = -1, .tags = std::vector<std::string>{}},
      {.name = "", .size = 0, .tags = std::vector<std::string>{"x", "y"}},
  };
  EXPECT_EQ(toJson(entries), R"([{"name":"b.txt","size":3,"tags":null},)"
                             R"({"name":"a\u0026b","size":-1,"tags":[]},)"
                             R"({"name":"","size":0,"tags":["x","y"]}])"
                             "\n");
}

TEST(JsonWriterComposition, EmptyListVersusAbsentList) {
  EXPECT_EQ(toJson(std::vector<int>{}), "[]\n");
  EXPECT_EQ(toJson(std::optional<std::vector<int>>{}), "null\n");
  EXPECT_EQ(toJson(std::optional<std::vector<int>>{std::vector<int>{}}), "[]\n");
  // An empty optional inside a list is written as null and not left out, so 3 keeps index 2.
  EXPECT_EQ(toJson(std::vector<std::optional<int>>{1, std::nullopt, 3}), "[1,null,3]\n");
}

TEST(JsonWriterComposition, MapKeysInByteOrder) {
  // std::string compares bytes as unsigned values, so the order is "", then "B" (0x42) before "a"
  // (0x61), "aa" after its prefix "a", and the key starting with C3 last. The output follows the
  // map's own order.
  const std::map<std::string, int> map = {{"b", 1}, {"a", 2},  {"B", 3},
                                          {"", 4},  {"aa", 5}, {"\xC3\xA9", 6}};
  EXPECT_EQ(toJson(map), "{\"\":4,\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\xC3\xA9\":6}\n");
  // With std::less<> this is a different map type from the one above, so it checks that the writer
  // does not insist on the default comparator.
  const std::map<std::string, std::vector<int>, std::less<>> nested = {{"z", {}}, {"y", {1, 2}}};
  EXPECT_EQ(toJson(nested), "{\"y\":[1,2],\"z\":[]}\n");
  EXPECT_EQ(toJson(std::map<std::string, int>{}), "{}\n");
}

TEST(JsonWriterComposition, WriteArrayMapsElements) {
  const std::vector<int> sizes = {1, 22, 333};
  JsonWriter w;
  // writeArray supplies the brackets and the commas between elements; the callback has to write
  // exactly one complete value for each element it is given.
  writeArray(w, sizes, [](JsonWriter& out, int size) {
    out.beginObject();
    out.field("size", size);
    out.endObject();
  });
  EXPECT_EQ(w.finish(), R"([{"size":1},{"size":22},{"size":333}])"
                        "\n");
}

TEST(JsonWriterComposition, DomValuesKeepMemberOrderAndNumberKinds) {
  const boost::json::value dom = boost::json::parse(
      R"({"b":1,"a":[true,null,1.5,18446744073709551615,-3,1E2],"c":"<\u2028>"})");
  EXPECT_EQ(toJson(dom),
            R"({"b":1,"a":[true,null,1.5,18446744073709551615,-3,100],"c":"\u003c\u2028\u003e"})"
            "\n");
}

TEST(JsonWriterComposition, EncodeJsonRefusesWhatJsonCannotHold) {
  const Result<std::string> good = encodeJson(std::vector<double>{1, 2});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "[1,2]\n");
  // toJson gives back only text, in which the NaN would be an unremarkable null. encodeJson is the
  // form for callers who need to know about it, with the writer's failure text as the error
  // message.
  const Result<std::string> bad = encodeJson(std::vector<double>{1, std::nan("")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace zandel
