// Parsing of request targets, query strings and cookies, reading bodies through a cap, and
// stopping a stream once the client has gone.
#include "http/request.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_http.h"

namespace zandel {
namespace {

// Feeds raw targets, Cookie headers and bodies to a Request and checks what its accessors give
// back. The tests of targets and queries call Request::make directly, while the others take the
// Request from a FakeExchange, whose source() supplies headers, body and the state of the
// connection. The source is filled before the call that depends on it. The last test wraps a
// counting stream in a ctxReader and changes that state between two reads.
TEST(RequestTest, TargetsAreSplitAndDecoded) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* raw_path;
    const char* raw_query;
  };
  // Escapes are undone in path() only: "/a%20b" reads "/a b" there and stays as sent in rawPath().
  // A plus remains a plus in a path, and an absolute URL loses its scheme and host.
  for (const Case& c : {
           Case{"/a/b?x=1", true, "/a/b", "/a/b", "x=1"},
           Case{"/a%20b/%D1%84", true, "/a b/ф", "/a%20b/%D1%84", ""},
           Case{"/a+b", true, "/a+b", "/a+b", ""},
           Case{"http://host:80/p?q", true, "/p", "/p", "q"},
           Case{"http://host", true, "/", "/", ""},
           Case{"/bad%zz", false, "", "", ""},
           Case{"/cut%4", false, "", "", ""},
           Case{"relative", false, "", "", ""},
           // A NUL in the decoded path or in any decoded query key or value.
           Case{"/a%00b", false, "", "", ""},
           Case{"/?name=a%00.txt", false, "", "", ""},
           Case{"/?sub%00dir=a", false, "", "", ""},
           Case{"/?a=1&b=%00", false, "", "", ""},
           Case{"/?a=%01", true, "/", "/", "a=%01"},
       }) {
    auto request = Request::make("GET", c.target, nullptr, "");
    // Fatal, because the checks below go through request->, which needs a request that was really
    // made.
    ASSERT_EQ(request.ok(), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(request->path(), c.path) << c.target;
      EXPECT_EQ(request->rawPath(), c.raw_path) << c.target;
      EXPECT_EQ(request->rawQuery(), c.raw_query) << c.target;
    }
  }
}

TEST(RequestTest, QueryValues) {
  auto request =
      Request::make("GET", "/?a=1&b=x+y&a=2&c=%E2%9C%93&d&bad=%zz&semi=1;2&e=", nullptr, "");
  ASSERT_TRUE(request.ok());
  // The key is given twice, as 1 and then 2: the first value wins.
  EXPECT_EQ(request->queryValue("a"), "1");
  // In a query a plus stands for a space, unlike in a path.
  EXPECT_EQ(request->queryValue("b"), "x y");
  EXPECT_EQ(request->queryValue("c"), "✓");
  EXPECT_TRUE(request->hasQuery("d"));
  EXPECT_EQ(request->queryValue("d"), "");
  // A pair that cannot be decoded is dropped alone and the request still stands, whereas a %00
  // makes Request::make fail. "semi=1;2" is dropped whole too: the semicolon does not split it
  // into two pairs.
  EXPECT_FALSE(request->hasQuery("bad"));
  EXPECT_FALSE(request->hasQuery("semi"));
  EXPECT_TRUE(request->hasQuery("e"));
  EXPECT_FALSE(request->hasQuery("missing"));
}

TEST(RequestTest, CookiesTakeTheFirstWellFormedOne) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> expected;
  };
  // A malformed value does not end the search: after bad\value the next cookie of the same name is
  // taken. Names match whole, so session_tokenx does not count as session_token.
  std::vector<Case> cases = {
      {{"session_token=abc"}, "abc"},
      {{"a=1; session_token=abc; b=2"}, "abc"},
      {{"session_token=\"quoted\""}, "quoted"},
      {{"session_token=first; session_token=second"}, "first"},
      {{"other=1", "session_token=from-second-header"}, "from-second-header"},
      {{"session_token=bad\"value"}, std::nullopt},
      {{"session_token=with space"}, "with space"},
      {{"session_token=bad\\value; session_token=good"}, "good"},
      {{"session_tokenx=1"}, std::nullopt},
      {{""}, std::nullopt},
  };
  for (const Case& c : cases) {
    fake::FakeExchange exchange("GET", "/");
    for (const std::string& header : c.headers) {
      exchange.source().headers.emplace_back("Cookie", header);
    }
    EXPECT_EQ(exchange.request().cookie("session_token"), c.expected) << c.headers.front();
  }
}

TEST(RequestTest, BodyCap) {
  fake::FakeExchange fits("POST", "/");
  fits.source().body = std::string(100, 'x');
  // The cap is inclusive: 100 bytes pass under a cap of 100, and 101 are refused with an error
  // instead of being cut short.
  auto body = fits.request().readBody(100);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->size(), 100u);

  fake::FakeExchange over("POST", "/");
  over.source().body = std::string(101, 'x');
  auto refused = over.request().readBody(100);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(errBodyTooLarge));
}

TEST(RequestTest, ContextHoldsWhatWrappersSet) {
  fake::FakeExchange exchange("GET", "/");
  Request& request = exchange.request();
  EXPECT_EQ(request.context(contextKey::username), nullptr);
  request.setContext(contextKey::username, "anna");
  ASSERT_NE(request.context(contextKey::username), nullptr);
  EXPECT_EQ(*request.context(contextKey::username), "anna");
  EXPECT_EQ(request.context(contextKey::session), nullptr);
}

// Counts the reads that reach it, so a test sees whether the reader asked the request first.
class CountingStream final : public ByteStream {
 public:
  int reads = 0;
  Result<size_t> read(char* buffer, size_t n) override {
    ++reads;
    buffer[0] = 'x';
    // One byte a call, however often it is asked: the stream never ends by itself, so only the
    // reader around it can stop the reading.
    return std::min<size_t>(n, 1);
  }
};

TEST(CtxReaderTest, StopsBeforeReadingOnceTheClientHasGone) {
  fake::FakeExchange exchange("GET", "/");
  CountingStream inner;
  ctxReader reader(exchange.request(), inner);
  char byte = 0;
  ASSERT_TRUE(reader.read(&byte, 1).ok());
  EXPECT_TRUE(requestAlive(exchange.request()).ok());

  // The reader was built while the client was still there, so the refusal below shows that it asks
  // the request on each read and not just once at the start.
  exchange.source().client_gone = true;
  auto refused = reader.read(&byte, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(errRequestCancelled));
  EXPECT_EQ(inner.reads, 1) << "no read once the request is cancelled";
  EXPECT_TRUE(requestAlive(exchange.request()).error().is(errRequestCancelled));
}

}  // namespace
}  // namespace zandel
