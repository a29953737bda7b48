// Route matching: exact paths, prefixes, the fallback and the clean-path redirect.
#include "http/router.h"

#include <gtest/gtest.h>

#include "support/fake_http.h"

namespace zandel {
namespace {

// A relative or empty input gains the leading slash, and ".." at the root is dropped, so "/../a"
// becomes "/a". A trailing slash survives. A final dot segment leaves its directory with a slash:
// "/a/b/.." becomes "/a/", not "/a".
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
    // Builds a handler that answers with the route's own name, so a response body tells which
    // route ran. The inner lambda captures the name by copy because the parameter is gone once the
    // outer one returns.
    auto named = [](std::string name) {
      return [name](Request&, Response& res) { res.send(name); };
    };
    // This pattern serves "/" itself and is also the fallback, which is why "/anything" answers
    // "index" below.
    router_.handle("/", named("index"), {.dispatch = Dispatch::inlineNonBlocking});
    router_.handle("/static/", named("static"), {.dispatch = Dispatch::inlineNonBlocking});
    // Without a trailing slash the pattern matches exactly. No dispatch is given, and the policy
    // test expects such a route to run as worker.
    router_.handle("/api/files", named("files"));
    // A cap of its own lets the policy test tell this route's setting from kDefaultBodyCap.
    router_.handle("/api/files/usage", named("usage"), {.body_cap = 77});
    router_.handle("/api/files/upload", named("upload"), {.dispatch = Dispatch::streamingBody});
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
  // "/static" lacks the slash of the "/static/" prefix and so falls through to the index.
  // "/static/../api/files" cleans to "/api/files", which differs from the target, so it is
  // redirected instead of being served by either route.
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
  // Stops here when the header is missing, since the next line dereferences the pointer.
  ASSERT_NE(exchange.response().header("Location"), nullptr);
  EXPECT_EQ(*exchange.response().header("Location"), "/api/files?sub_dir=x");
}
// Browsers read "/\host" as "//host": a redirect there would lead to another site.
// Browsers read "/\\host" as "//host": a redirect there would lead to another site.
TEST_F(RouterTest, RedirectNeverLeadsToAnotherHost) {
  // In these literals "\\" is one backslash. The targets all change when cleaned, so they all
  // redirect. For example, "//\evil.example/." cleans to "/\evil.example/", and its backslash must
  // leave as %5C. A backslash that arrives already escaped ends up as the same single %5C.
  struct Case {
    const char* target;
    const char* location;
  };
  for (const Case& c : {
           Case{"/\\evil.example/.", "/%5Cevil.example/"},
           Case{"//\\evil.example/.", "/%5Cevil.example/"},
           Case{"/./\\/evil.example", "/%5C/evil.example"},
           Case{"/a/..//evil.example", "/evil.example"},
           Case{"/%5Cevil.example/.", "/%5Cevil.example/"},
       }) {
    fake::FakeExchange exchange("GET", c.target);
    router_.handler()(exchange.request(), exchange.response());
    EXPECT_EQ(exchange.response().status(), 301) << c.target;
    const std::string* location = exchange.response().header("Location");
    ASSERT_NE(location, nullptr) << c.target;
    EXPECT_EQ(*location, c.location) << c.target;
  }
}

TEST_F(RouterTest, EscapedSeparatorsDoNotRedirectToThemselves) {
  // These hold an escaped slash or an escaped dot segment. They get 404, neither a redirect nor
  // the "/" fallback that takes other unknown paths.
  for (const char* target : {"/%2Fx", "/a/%2E%2E/b", "/%2F%2Fevil.example"}) {
    fake::FakeExchange exchange("GET", target);
    router_.handler()(exchange.request(), exchange.response());
    EXPECT_EQ(exchange.response().status(), 404) << target;
  }
}

TEST_F(RouterTest, PolicyOfTheRouteAPathReaches) {
  struct Case {
    const char* path;
    Dispatch dispatch;
    size_t body_cap;
  };
  // The policy follows the same matching as the handler: "/unknown" gets the fallback's policy and
  // "/static/x" that of its prefix.
  for (const Case& c : {
           Case{"/", Dispatch::inlineNonBlocking, kDefaultBodyCap},
           Case{"/unknown", Dispatch::inlineNonBlocking, kDefaultBodyCap},
           Case{"/static/x", Dispatch::inlineNonBlocking, kDefaultBodyCap},
           Case{"/api/files", Dispatch::worker, kDefaultBodyCap},
           Case{"/api/files/usage", Dispatch::worker, 77},
           Case{"/api/files/upload", Dispatch::streamingBody, kDefaultBodyCap},
           // Redirects are answered by the router itself.
           Case{"/api//files/upload", Dispatch::inlineNonBlocking, kDefaultBodyCap},
       }) {
    RoutePolicy policy = router_.policy(c.path);
    EXPECT_EQ(policy.dispatch, c.dispatch) << c.path;
    EXPECT_EQ(policy.body_cap, c.body_cap) << c.path;
  }
}

// A route whose methods differ in kind: its transfers stream, its other methods keep the policy.
TEST(RoutePolicyTest, TransfersStreamByMethod) {
  // The two policies differ only in their methods field, so a difference in dispatch below can
  // come from nothing else.
  const RoutePolicy transfers{
      .dispatch = Dispatch::worker, .body_cap = 77, .methods = MethodKinds::transfersStream};
  const RoutePolicy alike{.dispatch = Dispatch::worker, .body_cap = 77};
  struct Case {
    const char* method;
    Dispatch transfers_dispatch;
  };
  for (const Case& c : {
           Case{"PUT", Dispatch::streamingBody}, Case{"GET", Dispatch::streamingAnswer},
           Case{"HEAD", Dispatch::streamingAnswer}, Case{"PROPFIND", Dispatch::worker},
           Case{"POST", Dispatch::worker},
           Case{"put", Dispatch::worker},  // methods are case-sensitive
       }) {
    EXPECT_EQ(policyForMethod(transfers, c.method).dispatch, c.transfers_dispatch) << c.method;
    // Choosing a streaming dispatch must not lose the cap of the route.
    EXPECT_EQ(policyForMethod(transfers, c.method).body_cap, 77u) << c.method;
    EXPECT_EQ(policyForMethod(alike, c.method).dispatch, Dispatch::worker) << c.method;
  }
}

}  // namespace
}  // namespace zandel
