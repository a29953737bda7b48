// Route matching: exact paths, prefixes, the fallback and the clean-path redirect.
#include "http/router.h"

#include <gtest/gtest.h>

#include "support/fake_http.h"

namespace zandel {
namespace {

TEST(CleanUrlPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c :
       {Case{"", "/"}, Case{"/", "/"}, Case{"/a/b", "/a/b"}, Case{"/a//b", "/a/b"},
        Case{"/a/./b", "/a/b"}, Case{"/a/../b", "/b"}, Case{"/../a", "/a"}, Case{"/a/b/", "/a/b/"},
        Case{"/a/b/..", "/a/"}, Case{"/a/.", "/a/"}, Case{"a", "/a"}, Case{"/..", "/"}}) {
    EXPECT_EQ(cleanUrlPath(c.in), c.out) << c.in;
  }
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto named = [](std::string name) {
      return [name](Request&, Response& res) { res.send(name); };
    };
    router_.handle("/", named("index"), Dispatch::inlineNonBlocking);
    router_.handle("/static/", named("static"), Dispatch::inlineNonBlocking);
    router_.handle("/api/files", named("files"));
    router_.handle("/api/files/usage", named("usage"));
  }
  Router router_;
};

TEST_F(RouterTest, MatchesExactThenPrefixThenFallback) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  Handler handler = router_.handler();
  for (const Case& c : {
           Case{"/api/files", 200, "files"},
           Case{"/api/files?sub_dir=a", 200, "files"},
           Case{"/api/files/usage", 200, "usage"},
           Case{"/api/files/", 200, "index"},  // not an exact match: the fallback decides
           Case{"/static/css/a.css", 200, "static"},
           Case{"/static", 200, "index"},
           Case{"/anything", 200, "index"},
           Case{"/api//files", 301, ""},
           Case{"/static/../api/files", 301, ""},
       }) {
    fake::FakeExchange exchange("GET", c.target);
    handler(exchange.request(), exchange.response());
    EXPECT_EQ(exchange.response().status(), c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(exchange.response().body(), c.body) << c.target;
    }
  }
}

TEST_F(RouterTest, RedirectKeepsTheQuery) {
  fake::FakeExchange exchange("GET", "/api//files?sub_dir=x");
  router_.handler()(exchange.request(), exchange.response());
  ASSERT_NE(exchange.response().header("Location"), nullptr);
  EXPECT_EQ(*exchange.response().header("Location"), "/api/files?sub_dir=x");
}

TEST_F(RouterTest, OnlyNonBlockingRoutesRunInline) {
  EXPECT_TRUE(router_.runsInline("/"));
  EXPECT_TRUE(router_.runsInline("/unknown"));
  EXPECT_TRUE(router_.runsInline("/static/x"));
  EXPECT_FALSE(router_.runsInline("/api/files"));
}

}  // namespace
}  // namespace zandel
