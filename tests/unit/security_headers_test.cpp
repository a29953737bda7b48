// The wrapper around the router: security headers on every answer, and the refusal of writes a
// browser sends on behalf of another site.
#include "http/security_headers.h"

#include <gtest/gtest.h>

#include "support/fake_http.h"

namespace zandel {
namespace {

TEST(CrossSiteTest, Table) {
  struct Case {
    const char* name;
    const char* method;
    fake::HeaderList headers;
    bool refused;
  };
  const std::string domain = ".example.com";
  for (const Case& c : std::vector<Case>{
           {"a client that is not a browser", "POST", {{"Host", "files.example.com"}}, false},
           {"same origin", "POST", {{"Host", "a"}, {"Sec-Fetch-Site", "same-origin"}}, false},
           {"a sibling site sharing the login",
            "POST",
            {{"Host", "files.example.com"}, {"Sec-Fetch-Site", "same-site"}},
            false},
           {"typed into the address bar",
            "POST",
            {{"Host", "a"}, {"Sec-Fetch-Site", "none"}},
            false},
           {"another site", "POST", {{"Host", "a"}, {"Sec-Fetch-Site", "cross-site"}}, true},
           {"another site, other methods",
            "DELETE",
            {{"Host", "a"}, {"Sec-Fetch-Site", "Cross-Site"}},
            true},
           {"reads stay allowed", "GET", {{"Host", "a"}, {"Sec-Fetch-Site", "cross-site"}}, false},
           {"HEAD", "HEAD", {{"Host", "a"}, {"Sec-Fetch-Site", "cross-site"}}, false},
           {"OPTIONS", "OPTIONS", {{"Host", "a"}, {"Sec-Fetch-Site", "cross-site"}}, false},
           // Without Sec-Fetch-Site, the Origin decides.
           {"origin of this host",
            "POST",
            {{"Host", "files.example.com:8080"}, {"Origin", "https://Files.Example.com:8080"}},
            false},
           {"origin of this host, other port",
            "POST",
            {{"Host", "files.example.com"}, {"Origin", "http://files.example.com:8080"}},
            false},
           {"origin inside the cookie domain",
            "POST",
            {{"Host", "files.example.com"}, {"Origin", "https://notes.example.com"}},
            false},
           {"origin of the cookie domain itself",
            "POST",
            {{"Host", "files.example.com"}, {"Origin", "https://example.com"}},
            false},
           {"origin that only ends like the domain",
            "POST",
            {{"Host", "files.example.com"}, {"Origin", "https://evilexample.com"}},
            true},
           {"origin of another site",
            "POST",
            {{"Host", "files.example.com"}, {"Origin", "https://evil.test"}},
            true},
           {"opaque origin", "POST", {{"Host", "files.example.com"}, {"Origin", "null"}}, true},
           {"a proxy passing the public host on",
            "POST",
            {{"Host", "127.0.0.1:10041"},
             {"X-Forwarded-Host", "files.example.org"},
             {"Origin", "https://files.example.org"}},
            false},
           {"IPv6 host", "PUT", {{"Host", "[::1]:10041"}, {"Origin", "http://[::1]:10041"}}, false},
       }) {
    // The path is the same for all cases, so the verdict depends on the method and the headers
    // alone.
    fake::FakeExchange exchange(c.method, "/api/files/delete", c.headers);
    EXPECT_EQ(isCrossSiteWrite(exchange.request(), domain), c.refused) << c.name;
  }
  // Without a cookie domain only this host's own origin passes.
  fake::FakeExchange sibling(
      "POST", "/", {{"Host", "files.example.com"}, {"Origin", "https://notes.example.com"}});
  // The same Host and Origin pass in the table above, where the domain covers both names; the
  // empty domain makes the difference.
  EXPECT_TRUE(isCrossSiteWrite(sibling.request(), ""));
}

TEST(SecurityHeadersTest, EveryAnswerGetsThemAndCrossSiteWritesAreRefused) {
  bool ran = false;
  // The flag is captured by reference, so the test can see whether the wrapper called the inner
  // handler at all, not just what was answered. The domain is given here without a leading dot.
  Handler handler = securityHeaders(
      [&ran](Request&, Response& res) {
        ran = true;
        res.send("ok");
      },
      "example.com");
  for (bool cross_site : {false, true}) {
    // Without this reset the first round, which runs the handler, would leave the flag true for
    // the refused one.
    ran = false;
    fake::FakeExchange exchange(
        "POST", "/api/files/delete",
        {{"Host", "a"}, {"Sec-Fetch-Site", cross_site ? "cross-site" : "same-origin"}});
    handler(exchange.request(), exchange.response());
    fake::Answer answer = exchange.answer();
    // A refused write must stop before the handler, since a handler that had run could already
    // have deleted something.
    EXPECT_EQ(ran, !cross_site);
    EXPECT_EQ(answer.status, cross_site ? 403 : 200);
    EXPECT_EQ(answer.body, cross_site ? "Forbidden\n" : "ok");
    // The expected fields come from the same list the server code exposes, so a field added there
    // is checked here too, on the 200 and on the 403.
    for (const auto& [name, value] : securityHeaderFields()) {
      EXPECT_EQ(answer.header(name), std::string(value)) << name;
    }
  }
}

}  // namespace
}  // namespace zandel
