/*
 * Checks how content is answered over HTTP: parsing and formatting dates, parsing Range headers,
 * conditional requests, and whole, partial and multipart bodies from memory or from an open file.
 * Most serving cases go through serve(), which runs serveContent on a fake exchange and returns
 * the finished answer; tests that prepare the response or watch the sink build the exchange
 * themselves. The memory cases share one 100-byte content, one ETag and one modification second.
 * The file cases share a fixture that writes a temporary file and keeps its bytes for comparison.
 * Multipart bodies are read back by a small strict parser.
 */
#include "http/serve_content.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_http.h"

namespace zandel {
namespace {

using fake::Answer;
using fake::FakeExchange;
using fake::HeaderList;

// 100 distinct-looking bytes, so that a wrong offset shows in the body.
std::string hundredBytes() {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    // The codes run from 33 to 122, all printable ASCII. At index 90 the sequence starts again, so
    // bytes 90 to 99 equal bytes 0 to 9.
    text += static_cast<char>('!' + i % 90);
  }
  return text;
}

const std::string content = hundredBytes();
// HTTP dates count whole seconds, so the two neighbouring texts, one second to each side, are the
// closest that can tell "before", "same" and "after" apart. The number and the text must stay the
// same instant.
constexpr time_t modified = 1792481280;  // Tue, 20 Oct 2026 07:28:00 GMT
constexpr const char* modifiedText = "Tue, 20 Oct 2026 07:28:00 GMT";
constexpr const char* earlierText = "Tue, 20 Oct 2026 07:27:59 GMT";
constexpr const char* laterText = "Tue, 20 Oct 2026 07:28:01 GMT";

// Returns a fresh source on each call, so a test may clear its ETag or time without affecting
// others.
ContentSource memorySource() {
  ContentSource source = ContentSource::inMemory("notes.txt", content, "\"v1\"");
  source.modified_time = modified;
  return source;
}

// Runs one request to its end. Tests that must set response headers first, or look at the response
// before it is finished, cannot use this.
Answer serve(const std::string& method, HeaderList headers, const ContentSource& source) {
  FakeExchange exchange(method, "/file", std::move(headers));
  serveContent(exchange.request(), exchange.response(), source);
  return exchange.answer();
}

// The marker keeps a missing header distinct from one that is present but empty.
std::string headerOf(const Answer& answer, std::string_view name) {
  return answer.header(name).value_or("<absent>");
}

TEST(HttpDate, ParsesTheThreeForms) {
  // Day names match in any letter case but are not checked against the date: 1 January 2068 is a
  // Sunday, and "Friday" is accepted. The asctime form takes a one-digit day with one or two
  // spaces before it.
  const std::pair<const char*, time_t> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 6 08:49:37 1994", 784111777},
      {"sun, 06 nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Friday, 01-Jan-68 00:00:00 GMT", 3092601600},  // two-digit years below 69 are 20xx
      {"Sat Dec 31 23:59:59 9999", 253402300799},
      {modifiedText, modified},
  };
  for (const auto& [text, expected] : cases) {
    std::optional<time_t> parsed = parseHttpDate(text);
    // Presence has to come from the optional, because 0 and -1 are both real results here: the
    // epoch and the second before it.
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(HttpDate, RejectsMalformedDates) {
  // Most entries are a valid date with one rule broken. The day needs two digits outside the
  // asctime form, and the year's width belongs to its form: four digits after "06 Nov", two after
  // "06-Nov-". 1900 was no leap year, while 29 February 2000 parses above. Second 60 is refused,
  // so leap seconds do not parse.
  const char* cases[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 Xyz 1994 08:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",
      "Tue, 29 Feb 1900 12:00:00 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun Nov  6 08:49:37 94",
      "1994-11-06T08:49:37Z",
      "784111777",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parseHttpDate(text).has_value()) << text;
  }
}

TEST(HttpDate, EveryTruncationOrFlippedByteIsSafe) {
  const std::string valid[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                               "Sun Nov  6 08:49:37 1994"};
  for (const std::string& text : valid) {
    // Stops short of the full length, since the complete text is valid and the first check expects
    // every prefix to fail.
    for (size_t n = 0; n < text.size(); ++n) {
      EXPECT_FALSE(parseHttpDate(text.substr(0, n)).has_value()) << text.substr(0, n);
      // Covers an embedded terminator, a digit, the separators of the three forms, and a byte
      // above ASCII, which is negative where char is signed.
      for (char replacement : {'\0', '9', ' ', '-', '\xff'}) {
        std::string flipped = text;
        flipped[n] = replacement;
        // A flipped digit may still make a valid date; it must then be that date.
        std::optional<time_t> parsed = parseHttpDate(flipped);
        if (parsed) {
          // Formatting the result and parsing it again must give the same time. Turning 1994 into
          // 1999, for instance, yields a valid date that has to survive the round trip.
          EXPECT_EQ(parseHttpDate(formatHttpDate(*parsed)), parsed) << flipped;
        }
      }
    }
  }
}

TEST(HttpDate, FormatsAsTheCLibraryDoes) {
  // gmtime_r is an independent oracle; the step is a prime so every field varies.
  for (int64_t t = -2208988800; t < 253402300800; t += 1000000007) {
    struct tm utc {};
    auto seconds = static_cast<time_t>(t);
    gmtime_r(&seconds, &utc);
    char expected[64];
    // The day and month names come from the C locale in force, which is "C" until a program calls
    // setlocale; another locale would break the comparison.
    std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    ASSERT_EQ(formatHttpDate(seconds), expected) << t;
    ASSERT_EQ(parseHttpDate(expected), seconds) << expected;
  }
}

// An empty expected list means that the header parses but asks for no range. The ranges are given
// as start and length, not start and end.
struct RangeParseCase {
  const char* header;
  uint64_t size;
  std::vector<ByteRange> expected;
};

TEST(ParseRanges, ValidHeaders) {
  // Ends are inclusive, so "0-9" gives {0, 10}. A suffix counts from the end: "-10" of 100 gives
  // {90, 10}, and "-200" is cut to the whole. Ranges keep their order and their duplicates, and
  // one beyond the content is dropped if another fits. The largest 64-bit number is a legal end;
  // adding 1 to it before cutting it to the size would wrap to 0.
  const RangeParseCase cases[] = {
      {"", 100, {}},
      {"bytes=", 100, {}},
      {"bytes=,, ,", 100, {}},
      {"bytes=0-9", 100, {{0, 10}}},
      {"bytes=90-", 100, {{90, 10}}},
      {"bytes=-10", 100, {{90, 10}}},
      {"bytes=-200", 100, {{0, 100}}},
      {"bytes=95-200", 100, {{95, 5}}},
      {"bytes=99-99", 100, {{99, 1}}},
      {"bytes= 5 - 9 ,\t20-29 ", 100, {{5, 5}, {20, 10}}},
      {"bytes=0-0,-1", 100, {{0, 1}, {99, 1}}},
      {"bytes=50-,0-9", 100, {{50, 50}, {0, 10}}},
      {"bytes=0-4,200-300,-0", 100, {{0, 5}}},
      {"bytes=0-18446744073709551615", 100, {{0, 100}}},
      {"bytes=0-99,0-99", 100, {{0, 100}, {0, 100}}},
  };
  for (const RangeParseCase& c : cases) {
    auto parsed = parseRanges(c.header, c.size);
    // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not
    // called on a good result.
    ASSERT_TRUE(parsed.ok()) << c.header << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.header;
  }
}

TEST(ParseRanges, InvalidOrUnsatisfiable) {
  // A header is unsatisfiable when it is well formed but selects no byte; "-0" asks for the last
  // zero bytes. One bad entry spoils the whole header, as in "0-9,x". A number one above the
  // 64-bit maximum is malformed rather than cut to the size. The unit is case-sensitive.
  const std::pair<const char*, bool> cases[] = {
      // header, unsatisfiable (rather than malformed)
      {"bytes=100-", true},   {"bytes=100-200,150-", true}, {"bytes=-0", true},
      {"bytes=abc", false},   {"bytes=5-1", false},         {"bytes=-", false},
      {"bytes=--5", false},   {"bytes=1-2-3", false},       {"bytes=+1-2", false},
      {"bytes=1-+2", false},  {"bytes=0x10-", false},       {"bytes=18446744073709551616-", false},
      {"bytes=0-9,x", false}, {"items=0-5", false},         {"Bytes=0-5", false},
      {"bytes 0-5", false},
  };
  for (const auto& [header, unsatisfiable] : cases) {
    auto parsed = parseRanges(header, 100);
    ASSERT_FALSE(parsed.ok()) << header;
    EXPECT_EQ(parsed.error().is(errRangeNotSatisfiable), unsatisfiable) << header;
  }
}

TEST(ParseRanges, EveryTruncationOrFlippedByteIsSafe) {
  const std::string valid[] = {"bytes=0-9, 20-29,-5", "bytes=90-", "bytes= 1 - 2 ,,3-4"};
  for (const std::string& header : valid) {
    // Includes the full length, so the unchanged header is tried too; no byte is appended then.
    for (size_t n = 0; n <= header.size(); ++n) {
      // The value -1 stands for plain truncation. The later rounds append the byte 36, 73, 110,
      // 147, 184 or 221 to the prefix, and the rest of the header is left out.
      for (int flip = -1; flip < 256; flip += 37) {
        std::string input = header.substr(0, n);
        if (flip >= 0 && n < header.size()) {
          input += static_cast<char>(flip);
        }
        auto parsed = parseRanges(input, 50);
        if (parsed.ok()) {
          for (const ByteRange& range : *parsed) {
            // Whatever the parser accepts must be non-empty and lie within the 50 bytes, since a
            // caller reads the content at these offsets.
            EXPECT_GT(range.length, 0u) << input;
            EXPECT_LE(range.start + range.length, 50u) << input;
          }
        }
      }
    }
  }
}

struct ConditionalCase {
  const char* label;
  const char* method;
  HeaderList headers;
  int status;
};

TEST(ServeContent, ConditionalRequests) {
  // If-Match is judged first and hides If-Unmodified-Since; If-None-Match follows and hides
  // If-Modified-Since. A weak tag fails If-Match but satisfies If-None-Match. A hit on
  // If-None-Match is 304 for GET and HEAD and 412 for other methods. A date that does not parse is
  // ignored, while an If-Match value that is no valid tag counts as a mismatch.
  const ConditionalCase cases[] = {
      {"no condition", "GET", {}, 200},
      {"If-Match current", "GET", {{"If-Match", "\"v1\""}}, 200},
      {"If-Match in a list", "PUT", {{"If-Match", "\"x\", \"v1\""}}, 200},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200},
      {"If-Match other", "GET", {{"If-Match", "\"v2\""}}, 412},
      {"If-Match weak never matches", "GET", {{"If-Match", "W/\"v1\""}}, 412},
      {"If-Match garbage", "GET", {{"If-Match", "v1"}}, 412},
      {"If-Unmodified-Since same second", "GET", {{"If-Unmodified-Since", modifiedText}}, 200},
      {"If-Unmodified-Since later", "GET", {{"If-Unmodified-Since", laterText}}, 200},
      {"If-Unmodified-Since earlier", "POST", {{"If-Unmodified-Since", earlierText}}, 412},
      {"If-Unmodified-Since unparseable", "GET", {{"If-Unmodified-Since", "yesterday"}}, 200},
      {"If-Match wins over If-Unmodified-Since",
       "GET",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", earlierText}},
       200},
      {"If-None-Match current", "GET", {{"If-None-Match", "\"v1\""}}, 304},
      {"If-None-Match current, HEAD", "HEAD", {{"If-None-Match", "\"v1\""}}, 304},
      {"If-None-Match current, POST", "POST", {{"If-None-Match", "\"v1\""}}, 412},
      {"If-None-Match weak", "GET", {{"If-None-Match", "W/\"v1\""}}, 304},
      {"If-None-Match in a list", "GET", {{"If-None-Match", "\"a\",W/\"v1\""}}, 304},
      {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match other", "GET", {{"If-None-Match", "\"v2\""}}, 200},
      {"If-Modified-Since same second", "GET", {{"If-Modified-Since", modifiedText}}, 304},
      {"If-Modified-Since later", "HEAD", {{"If-Modified-Since", laterText}}, 304},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", earlierText}}, 200},
      {"If-Modified-Since RFC 850",
       "GET",
       {{"If-Modified-Since", "Tuesday, 20-Oct-26 07:28:00 GMT"}},
       304},
      {"If-Modified-Since asctime",
       "GET",
       {{"If-Modified-Since", "Tue Oct 20 07:28:00 2026"}},
       304},
      {"If-Modified-Since unparseable", "GET", {{"If-Modified-Since", "soon"}}, 200},
      {"If-Modified-Since ignored for POST", "POST", {{"If-Modified-Since", modifiedText}}, 200},
      {"If-None-Match wins over If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", modifiedText}},
       200},
      {"If-Match fails before If-None-Match",
       "GET",
       {{"If-Match", "\"v2\""}, {"If-None-Match", "\"v1\""}},
       412},
  };
  for (const ConditionalCase& c : cases) {
    Answer answer = serve(c.method, c.headers, memorySource());
    EXPECT_EQ(answer.status, c.status) << c.label;
    // The ETag goes out with 200, 304 and 412 alike.
    EXPECT_EQ(headerOf(answer, "ETag"), "\"v1\"") << c.label;
    if (c.status == 304) {
      EXPECT_FALSE(answer.has("Content-Type")) << c.label;
      EXPECT_FALSE(answer.has("Content-Length")) << c.label;
      // The ETag is the better validator; a cache needs only that.
      EXPECT_FALSE(answer.has("Last-Modified")) << c.label;
      EXPECT_EQ(answer.body, "") << c.label;
    }
    if (c.status == 412) {
      EXPECT_EQ(answer.body, "") << c.label;
    }
    if (c.status == 200) {
      EXPECT_EQ(headerOf(answer, "Last-Modified"), modifiedText) << c.label;
      EXPECT_EQ(headerOf(answer, "Content-Length"), "100") << c.label;
      // The method is a plain char pointer, so it is compared as a std::string; comparing two
      // pointers would test addresses.
      EXPECT_EQ(answer.body, c.method == std::string("HEAD") ? "" : content) << c.label;
    }
  }
}

TEST(ServeContent, NotModifiedKeepsLastModifiedWithoutETagAndDropsTheCoding) {
  ContentSource source = memorySource();
  // With no ETag the date is the only validator left, so the 304 has to carry it.
  source.etag.clear();
  FakeExchange exchange("GET", "/file", {{"If-Modified-Since", modifiedText}});
  // Must be set before serving, as a handler would do. The coding describes a body, and a 304 has
  // none.
  exchange.response().setHeader("Content-Encoding", "gzip");
  serveContent(exchange.request(), exchange.response(), source);
  Answer answer = exchange.answer();
  EXPECT_EQ(answer.status, 304);
  EXPECT_EQ(headerOf(answer, "Last-Modified"), modifiedText);
  EXPECT_FALSE(answer.has("ETag"));
  EXPECT_FALSE(answer.has("Content-Encoding"));
}

TEST(ServeContent, WithoutModificationTimeDatesAreIgnored) {
  ContentSource source = memorySource();
  // Zero means that the time is unknown. With the usual time these two headers would give 304 and
  // 412; here both must give 200.
  source.modified_time = 0;
  const HeaderList cases[] = {
      {{"If-Modified-Since", laterText}},
      {{"If-Unmodified-Since", earlierText}},
  };
  for (const HeaderList& headers : cases) {
    Answer answer = serve("GET", headers, source);
    EXPECT_EQ(answer.status, 200) << headers[0].first;
    EXPECT_FALSE(answer.has("Last-Modified"));
  }
}

TEST(ServeContent, ETagSetByTheHandlerIsTheValidator) {
  ContentSource source = memorySource();
  source.etag.clear();
  FakeExchange exchange("GET", "/file", {{"If-None-Match", "\"handler\""}});
  // With the source's own ETag empty, the one already on the response is compared with the request
  // and leads to 304.
  exchange.response().setHeader("ETag", "\"handler\"");
  serveContent(exchange.request(), exchange.response(), source);
  EXPECT_EQ(exchange.answer().status, 304);
}

struct IfRangeCase {
  const char* label;
  const char* method;
  const char* if_range;
  time_t modified_time;
  int status;
};

TEST(ServeContent, IfRange) {
  // A condition that does not hold drops the range and answers 200 with everything, not 412. Tags
  // compare strongly, so a weak one fails. A date must equal the modification time exactly: even a
  // later one fails, unlike with If-Unmodified-Since. POST ignores the header and keeps the range.
  const IfRangeCase cases[] = {
      {"current etag", "GET", "\"v1\"", modified, 206},
      {"other etag", "GET", "\"v2\"", modified, 200},
      {"weak etag", "GET", "W/\"v1\"", modified, 200},
      {"same date", "GET", modifiedText, modified, 206},
      {"same date, HEAD", "HEAD", modifiedText, modified, 206},
      {"later date", "GET", laterText, modified, 200},
      {"earlier date", "GET", earlierText, modified, 200},
      {"garbage", "GET", "whenever", modified, 200},
      {"date without modification time", "GET", modifiedText, 0, 200},
      {"not consulted for POST", "POST", "\"v2\"", modified, 206},
  };
  for (const IfRangeCase& c : cases) {
    ContentSource source = memorySource();
    source.modified_time = c.modified_time;
    Answer answer = serve(c.method, {{"Range", "bytes=10-19"}, {"If-Range", c.if_range}}, source);
    EXPECT_EQ(answer.status, c.status) << c.label;
    if (c.status == 206) {
      EXPECT_EQ(headerOf(answer, "Content-Range"), "bytes 10-19/100") << c.label;
      EXPECT_EQ(headerOf(answer, "Content-Length"), "10") << c.label;
    } else {
      EXPECT_FALSE(answer.has("Content-Range")) << c.label;
      // This holds because the one HEAD case ends in 206. A HEAD case expecting 200 would have an
      // empty body.
      EXPECT_EQ(answer.body, content) << c.label;
    }
  }
}

struct RangeCase {
  const char* range;
  int status;
  const char* content_range;  // nullptr: none
  uint64_t start;             // of the body in `content`, for 200 and single-range 206
  uint64_t length;
};

TEST(ServeContent, SingleRangesAndRefusals) {
  // When the ranges together exceed the content, the whole is sent: 0-60 and 40-99 ask for 61 + 60
  // = 121 bytes of 100. If one satisfiable range is left, the answer is a plain 206 with
  // Content-Range, not multipart. Malformed and unsatisfiable headers both end in 416, which names
  // the full size.
  const RangeCase cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
      {"bytes=90-", 206, "bytes 90-99/100", 90, 10},
      {"bytes=-10", 206, "bytes 90-99/100", 90, 10},
      {"bytes=-200", 206, "bytes 0-99/100", 0, 100},
      {"bytes=95-200", 206, "bytes 95-99/100", 95, 5},
      {"bytes= 5 - 9 ", 206, "bytes 5-9/100", 5, 5},
      {"bytes=0-4,200-300", 206, "bytes 0-4/100", 0, 5},
      {"bytes=", 200, nullptr, 0, 100},
      {"bytes=0-99,0-99", 200, nullptr, 0, 100},
      {"bytes=0-60,40-99", 200, nullptr, 0, 100},
      {"bytes=100-", 416, "bytes */100", 0, 0},
      {"bytes=100-200,150-", 416, "bytes */100", 0, 0},
      {"bytes=abc", 416, "bytes */100", 0, 0},
      {"bytes=5-1", 416, "bytes */100", 0, 0},
      {"items=0-5", 416, "bytes */100", 0, 0},
  };
  for (const RangeCase& c : cases) {
    Answer answer = serve("GET", {{"Range", c.range}}, memorySource());
    EXPECT_EQ(answer.status, c.status) << c.range;
    EXPECT_EQ(headerOf(answer, "Content-Range"), c.content_range ? c.content_range : "<absent>")
        << c.range;
    if (c.status == 416) {
      EXPECT_EQ(headerOf(answer, "Content-Type"), "text/plain; charset=utf-8") << c.range;
      EXPECT_TRUE(answer.body.starts_with("invalid range")) << c.range;
      // The body is an error text, so the validators of the content must not be attached to it.
      EXPECT_FALSE(answer.has("ETag")) << c.range;
      EXPECT_FALSE(answer.has("Last-Modified")) << c.range;
      continue;
    }
    EXPECT_EQ(headerOf(answer, "Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(headerOf(answer, "Content-Type"), "text/plain; charset=utf-8") << c.range;
    EXPECT_EQ(headerOf(answer, "Content-Length"), std::to_string(c.length)) << c.range;
    EXPECT_EQ(answer.body, content.substr(c.start, c.length)) << c.range;
  }
}

TEST(ServeContent, EmptyContentIgnoresRanges) {
  // No range can fit into empty content, yet the answer is a plain 200 of length 0, not 416.
  Answer answer = serve("GET", {{"Range", "bytes=0-10"}}, ContentSource::inMemory("e.txt", ""));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(headerOf(answer, "Content-Length"), "0");
}

struct Part {
  std::string content_range;
  std::string content_type;
  std::string data;
};

// Reads a multipart/byteranges body back; fails the test on any deviation from the format.
std::vector<Part> parseByteranges(const Answer& answer) {
  std::vector<Part> parts;
  std::string type = headerOf(answer, "Content-Type");
  const std::string type_prefix = "multipart/byteranges; boundary=";
  EXPECT_TRUE(type.starts_with(type_prefix)) << type;
  // The ASSERT macros return without a value and so cannot be used in a function that returns one.
  // Each check that later steps depend on is therefore followed by an explicit return.
  if (!type.starts_with(type_prefix)) {
    return parts;
  }
  const std::string boundary = type.substr(type_prefix.size());
  EXPECT_GE(boundary.size(), 30u);
  // The line break before a boundary belongs to the delimiter, not to the data of the part before
  // it. The first boundary opens the body without one, hence the two characters skipped below.
  const std::string delimiter = "\r\n--" + boundary;
  std::string_view rest = answer.body;
  EXPECT_TRUE(rest.starts_with(delimiter.substr(2))) << answer.body;
  // Removing more than the view holds is undefined, so a body that is too short is cut to empty
  // instead.
  rest.remove_prefix(std::min(rest.size(), delimiter.size() - 2));
  // After a boundary, a line break announces another part, while "--" closes the body and ends the
  // loop.
  while (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
    size_t head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
      ADD_FAILURE() << "part without a head";
      return parts;
    }
    Part part;
    // Keeps the line break of the last header line, so the search in the loop finds an end for
    // each line, the last one included.
    std::string_view head = rest.substr(0, head_end + 2);
    while (!head.empty()) {
      size_t line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      head.remove_prefix(line_end + 2);
      if (line.starts_with("Content-Range: ")) {
        part.content_range = line.substr(15);
      } else if (line.starts_with("Content-Type: ")) {
        part.content_type = line.substr(14);
      } else {
        ADD_FAILURE() << "unexpected part header " << line;
      }
    }
    rest.remove_prefix(head_end + 4);
    // The end of the data is found by searching, which works because the test data does not
    // contain the random boundary.
    size_t end = rest.find(delimiter);
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "part without an end";
      return parts;
    }
    part.data = rest.substr(0, end);
    parts.push_back(std::move(part));
    rest.remove_prefix(end + delimiter.size());
  }
  // Only the closing mark may be left, which rules out stray bytes after the last part.
  EXPECT_EQ(rest, "--\r\n");
  return parts;
}

TEST(ServeContent, SeveralRangesMakeAMultipartAnswerOfExactLength) {
  Answer answer = serve("GET", {{"Range", "bytes=0-4,10-14,-5"}}, memorySource());
  EXPECT_EQ(answer.status, 206);
  EXPECT_FALSE(answer.has("Content-Range"));
  // The length is announced for the whole body, part heads and boundaries included, so it is
  // compared with the bytes that arrived and not with the 15 bytes of data.
  EXPECT_EQ(headerOf(answer, "Content-Length"), std::to_string(answer.body.size()));
  std::vector<Part> parts = parseByteranges(answer);
  ASSERT_EQ(parts.size(), 3u);
  const std::pair<const char*, std::string> expected[] = {
      {"bytes 0-4/100", content.substr(0, 5)},
      {"bytes 10-14/100", content.substr(10, 5)},
      {"bytes 95-99/100", content.substr(95, 5)},
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].content_range, expected[i].first);
    EXPECT_EQ(parts[i].content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(parts[i].data, expected[i].second);
  }
}

TEST(ServeContent, HeadAnswersTheSameHeadersWithoutBody) {
  const char* ranges[] = {"", "bytes=3-7", "bytes=0-1,5-6"};
  for (const char* range : ranges) {
    HeaderList headers;
    // The empty string stands for a request without a Range header, not for a header with an empty
    // value.
    if (*range != '\0') {
      headers.emplace_back("Range", range);
    }
    Answer get = serve("GET", headers, memorySource());
    FakeExchange head("HEAD", "/file", headers);
    serveContent(head.request(), head.response(), memorySource());
    // Has to be checked before answer() finishes the exchange: serving a HEAD request sets the
    // headers but must not send them yet.
    EXPECT_FALSE(head.response().committed()) << range;
    Answer answer = head.answer();
    EXPECT_EQ(answer.status, get.status) << range;
    EXPECT_EQ(answer.body, "") << range;
    for (const char* name :
         {"Content-Length", "Content-Range", "Accept-Ranges", "ETag", "Last-Modified"}) {
      EXPECT_EQ(headerOf(answer, name), headerOf(get, name)) << range << " " << name;
    }
    // The boundary is random; its length is not.
    EXPECT_EQ(headerOf(answer, "Content-Type").size(), headerOf(get, "Content-Type").size());
  }
}

TEST(ServeContent, ContentType) {
  struct TypeCase {
    const char* name;
    // A std::string with an explicit length, because the samples may hold NUL bytes: built from
    // the pointer alone, "\0\1\2" would be empty.
    std::string data;
    const char* handler_type;  // nullptr: the handler sets none
    const char* expected;
  };
  // A type set by the handler wins, then the extension in any letter case, then the bytes. So
  // "style.css" stays CSS although its data looks like HTML, and "blob.unknown" is recognised by
  // its PNG signature.
  const TypeCase cases[] = {
      {"style.css", "<html>", nullptr, "text/css; charset=utf-8"},
      {"Photo.JPG", "text", nullptr, "image/jpeg"},
      {"blob", "<html><body>", nullptr, "text/html; charset=utf-8"},
      {"blob.unknown", std::string("\x89PNG\r\n\x1a\n", 8), nullptr, "image/png"},
      {"blob", std::string("\0\1\2", 3), nullptr, "application/octet-stream"},
      {"page.html", "<html>", "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
  };
  for (const TypeCase& c : cases) {
    FakeExchange exchange("GET", "/file");
    if (c.handler_type != nullptr) {
      exchange.response().setHeader("Content-Type", c.handler_type);
    }
    serveContent(exchange.request(), exchange.response(), ContentSource::inMemory(c.name, c.data));
    EXPECT_EQ(headerOf(exchange.answer(), "Content-Type"), c.expected) << c.name;
  }
}

// A temporary file of a few megabytes with a byte pattern that does not repeat on small scales.
class ServeFileTest : public ::testing::Test {
 protected:
  // Comes to 3145851 bytes, a number that the range test below repeats as text. Change both
  // together.
  static constexpr uint64_t fileSize = 3 * 1024 * 1024 + 123;

  void SetUp() override {
    std::string pattern_path = (std::filesystem::temp_directory_path() / "serve-XXXXXX").string();
    // mkstemp replaces the X characters in place, so it needs a writable buffer, and the final
    // path can be copied only afterwards.
    fd_ = mkstemp(pattern_path.data());
    ASSERT_GE(fd_, 0);
    path_ = pattern_path;
    bytes_.resize(fileSize);
    // A generator with a fixed start gives the same bytes in each run. The unsigned arithmetic
    // wraps by definition, and the top byte is taken because the low bits of such a generator
    // repeat after short periods.
    uint32_t state = 12345;
    for (char& c : bytes_) {
      state = state * 1103515245 + 12345;
      c = static_cast<char>(state >> 24);
    }
    // The whole buffer must go out in one call; a short write fails the setup instead of leaving a
    // file that differs from bytes_.
    ASSERT_EQ(write(fd_, bytes_.data(), bytes_.size()), static_cast<ssize_t>(bytes_.size()));
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no descriptor to close or file to
    // remove.
    if (fd_ >= 0) {
      close(fd_);
      unlink(path_.c_str());
    }
  }

  [[nodiscard]] ContentSource source(std::string name = "video.mp4") const {
    // The write in SetUp leaves the descriptor's position at the end of the file, so serving
    // cannot rely on the current position. The fixture closes the descriptor itself in TearDown.
    return ContentSource::openFile(std::move(name), fd_, fileSize, modified, "\"f1\"");
  }

  int fd_ = -1;
  std::string path_;
  std::string bytes_;
};

TEST_F(ServeFileTest, WholeFileIsStreamedInPieces) {
  FakeExchange exchange("GET", "/file");
  serveContent(exchange.request(), exchange.response(), source());
  Answer answer = exchange.answer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(headerOf(answer, "Content-Type"), "video/mp4");
  EXPECT_EQ(headerOf(answer, "Content-Length"), std::to_string(fileSize));
  EXPECT_FALSE(answer.has("Transfer-Encoding"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(answer.body == bytes_);
  const auto& lengths = exchange.sink().send_file_lengths;
  // More than one piece, none above the limit: a large file must not go out in a single call.
  EXPECT_GT(lengths.size(), 1u);
  for (uint64_t length : lengths) {
    EXPECT_LE(length, contentChunkBytes);
  }
}

TEST_F(ServeFileTest, MiddleRange) {
  Answer answer = serve("GET", {{"Range", "bytes=1000000-2500000"}}, source());
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(headerOf(answer, "Content-Range"), "bytes 1000000-2500000/" + std::to_string(fileSize));
  // Both ends count: 2500000 - 1000000 + 1 = 1500001.
  EXPECT_EQ(headerOf(answer, "Content-Length"), "1500001");
  EXPECT_TRUE(answer.body == bytes_.substr(1000000, 1500001));
}

TEST_F(ServeFileTest, SeveralRanges) {
  // The parts come back in the order asked for, the suffix first. Together they ask for 1100007
  // bytes, less than the file, so the answer stays multipart.
  Answer answer = serve("GET", {{"Range", "bytes=-3,0-2,2000000-3100000"}}, source());
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(headerOf(answer, "Content-Length"), std::to_string(answer.body.size()));
  std::vector<Part> parts = parseByteranges(answer);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].content_range, "bytes 3145848-3145850/3145851");
  EXPECT_TRUE(parts[0].data == bytes_.substr(fileSize - 3));
  EXPECT_TRUE(parts[1].data == bytes_.substr(0, 3));
  EXPECT_TRUE(parts[2].data == bytes_.substr(2000000, 1100001));
  EXPECT_EQ(parts[2].content_type, "video/mp4");
}

TEST_F(ServeFileTest, SniffsTheFileWhenTheExtensionIsUnknown) {
  // Replaces the first 8 bytes, so the file no longer equals bytes_ and only the size of the body
  // is compared. The name "document" has no extension, which leaves the type to the content.
  ASSERT_EQ(pwrite(fd_, "%PDF-1.4", 8, 0), 8);
  Answer answer = serve("GET", {}, source("document"));
  EXPECT_EQ(headerOf(answer, "Content-Type"), "application/pdf");
  EXPECT_EQ(answer.body.size(), fileSize);
}

TEST_F(ServeFileTest, HeadDoesNotSendTheFile) {
  FakeExchange exchange("HEAD", "/file");
  serveContent(exchange.request(), exchange.response(), source());
  // Counted before answer() is called, so it covers what serveContent itself did.
  EXPECT_EQ(exchange.sink().calls, 0);
  Answer answer = exchange.answer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(headerOf(answer, "Content-Length"), std::to_string(fileSize));
  EXPECT_EQ(answer.body, "");
}

TEST_F(ServeFileTest, StopsAtTheFirstFailedWrite) {
  // Here the empty string is sent as an empty Range header, which parses to no range and serves
  // the whole file. The other value takes the multipart path.
  const char* ranges[] = {"", "bytes=0-10,3000000-"};
  for (const char* range : ranges) {
    FakeExchange exchange("GET", "/file", {{"Range", range}});
    exchange.sink().fail_from_call = 2;
    serveContent(exchange.request(), exchange.response(), source());
    // The second call fails and no third may follow. The announced length can no longer be met, so
    // the connection must be closed; otherwise the client would take the next answer for the
    // missing bytes.
    EXPECT_EQ(exchange.sink().calls, 2) << range;
    EXPECT_TRUE(exchange.response().closeConnection()) << range;
  }
}

TEST_F(ServeFileTest, StopsWhenTheClientHasGone) {
  FakeExchange exchange("GET", "/file");
  // The hook runs before the call it is given, so the client vanishes while the second call is
  // under way. Serving must notice this before a third, even though no write was made to fail.
  exchange.sink().before_call = [&exchange](int call) {
    if (call == 2) {
      exchange.source().client_gone = true;
    }
  };
  serveContent(exchange.request(), exchange.response(), source());
  EXPECT_EQ(exchange.sink().calls, 2);
  EXPECT_TRUE(exchange.response().closeConnection());
}

}  // namespace
}  // namespace zandel
