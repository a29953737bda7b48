// The request head parser the connection uses, and the framing rules a head must meet before a
// handler sees it.
#include "http/request_head.h"

#include <gtest/gtest.h>

namespace zandel {
namespace {

TEST(RequestHeadTest, ParsesTheHeadAndWhereTheBodyStarts) {
  std::string bytes =
      "POST /api/x?a=1 HTTP/1.1\r\nHost: h\r\nX-Two: 1\r\nx-two: 2\r\n"
      "Content-Length: 4\r\n\r\nbodyGET";
  auto parsed = parseRequestHead(bytes, 4096);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->head.method, "POST");
  EXPECT_EQ(parsed->head.target, "/api/x?a=1");
  EXPECT_EQ(parsed->head.version, 11);
  std::vector<std::string_view> values;
  parsed->head.values("X-TWO", values);
  EXPECT_EQ(values, (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(bytes.substr(parsed->consumed), "bodyGET");

  EXPECT_FALSE(parseRequestHead("GET / HTTP/1.1\r\nHost: h\r\n", 4096).ok());
  EXPECT_FALSE(parseRequestHead("GET / HTTP/1.1\r\nBad line\r\n\r\n", 4096).ok());
  auto large =
      parseRequestHead("GET / HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", 4096);
  ASSERT_FALSE(large.ok());
  EXPECT_TRUE(large.error().is(errHeadTooLarge));
}

TEST(RequestHeadTest, FramingAndHostRules) {
  struct Case {
    std::string fields;  // after the request line
    int status;
    const char* version = "HTTP/1.1";
  };
  for (const Case& c : std::vector<Case>{
           {"Host: h\r\n", 0},
           {"Host: h\r\nTransfer-Encoding: chunked\r\n", 0},
           {"Host: h\r\nTransfer-Encoding: Chunked\r\n", 0},
           {"Host: h\r\nTransfer-Encoding: , chunked\r\n", 0},  // empty elements do not count
           // chunked must come last, and once.
           {"Host: h\r\nTransfer-Encoding: chunked, identity\r\n", 400},
           {"Host: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
           {"Host: h\r\nTransfer-Encoding: chunked, chunked\r\n", 400},
           {"Host: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
           {"Host: h\r\nTransfer-Encoding: chunked;x=1\r\n", 400},
           // Codings this server cannot undo.
           {"Host: h\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
           {"Host: h\r\nTransfer-Encoding: gzip\r\n", 501},
           {"Host: h\r\nTransfer-Encoding: identity\r\n", 501},
           // Malformed lists.
           {"Host: h\r\nTransfer-Encoding: ,\r\n", 400},
           {"Host: h\r\nTransfer-Encoding: chu nked\r\n", 400},
           {"Host: h\r\nTransfer-Encoding: \"chunked\"\r\n", 400},
           // Two framings for one body.
           {"Host: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
           // Host: exactly one in HTTP/1.1; HTTP/1.0 may leave it out.
           {"", 400},
           {"Host: a\r\nHost: b\r\n", 400},
           {"Host:\r\n", 0},
           {"", 0, "HTTP/1.0"},
           {"Host: a\r\nHost: b\r\n", 400, "HTTP/1.0"},
       }) {
    std::string bytes = std::string("POST / ") + c.version + "\r\n" + c.fields + "\r\n";
    auto parsed = parseRequestHead(bytes, 4096);
    if (!parsed.ok()) {
      // The parser itself may refuse a framing it cannot follow; that is a 400 as well.
      EXPECT_EQ(c.status, 400) << c.fields << ": " << parsed.error().message();
      continue;
    }
    EXPECT_EQ(headRefusalStatus(parsed->head), c.status) << c.version << " " << c.fields;
  }
}

}  // namespace
}  // namespace zandel
