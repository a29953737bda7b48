/*
 * Checks how embedded files are served over HTTP, by sending fake requests through the handlers
 * and reading back status, headers and body. The ServeFileTree tests use one small sorted tree
 * built in memory and call serveFileTree with the prefix "static/" and a path, mostly through
 * serveTree, which makes a new exchange per call so that no response state carries over. They
 * cover path cleaning, redirects, conditional and range requests, and folder listings. The last
 * test sends requests to serveStaticFiles over the real embedded files and relies on one known
 * icon being there.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_http.h"

namespace zandel {
namespace {

using fake::Answer;
using fake::FakeExchange;
using fake::HeaderList;

// A tree with the awkward names a listing and a redirect have to escape, plus entries outside
// the root that must never be reachable.
std::vector<EmbeddedFile> makeTree() {
  std::vector<EmbeddedFile> files = {
      {"static/css/style.css", "body{color:red}", "\"css\""},
      {"static/a b.txt", "spaced", "\"e1\""},
      {"static/a-b.txt", "dashed", "\"e2\""},
      {"static/a/x.js", "x()", "\"e3\""},
      {"static/docs/index.html", "<p>docs</p>", "\"docs\""},
      {"static/docs/guide.txt", "guide", "\"e4\""},
      {"static/q?#.txt", "q", "\"e5\""},
      {"static/x:y.txt", "xy", "\"e6\""},
      {"static/<b>&\"it's\".txt", "tag", "\"e7\""},
      {"static/lib/codemirror/mode/go/go.js", "go", "\"e8\""},
      {"statics/other.txt", "other", "\"e9\""},
      {"templates/secret.txt", "secret", "\"e10\""},
  };
  // Plain byte order puts "static/a b.txt" before "static/a-b.txt" and both before
  // "static/a/x.js", because space and '-' sort below '/'. The expected listing instead has "a/"
  // first, so output that merely follows the order of this vector fails.
  std::sort(files.begin(), files.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
  return files;
}

const std::vector<EmbeddedFile> tree = makeTree();

// The request path is passed as the path inside the tree, so "/css/style.css" with the root
// "static/" should find "static/css/style.css".
Answer serveTree(const std::string& method, const std::string& target, HeaderList headers = {}) {
  FakeExchange exchange(method, target, std::move(headers));
  // The handler under test would strip "/static/"; here the mount point is "/".
  serveFileTree(exchange.request(), exchange.response(), tree, "static/",
                exchange.request().path());
  // The answer is read after the handler has returned, while the exchange that owns the request
  // and response is still alive.
  return exchange.answer();
}

// An absent header turns into a visible marker, so a failed comparison prints "<absent>" and the
// test goes on, with no empty optional to read.
std::string headerOf(const Answer& answer, std::string_view name) {
  return answer.header(name).value_or("<absent>");
}

// One request and its expected answer. A null location, body or type skips that check, whereas an
// empty body string is compared and demands that nothing was sent.
struct TreeCase {
  const char* label;
  const char* method;
  const char* target;
  int status;
  const char* location;  // for redirects
  const char* body;      // nullptr: not checked
  const char* type;      // nullptr: not checked
};

TEST(ServeFileTree, FilesRedirectsAndMisses) {
  // Redirect targets are relative, so they hold wherever the tree is mounted. From
  // "/css/style.css/" the target "../style.css" leads to "/css/style.css", and from "/docs" the
  // target "docs/" leads to "/docs/". A query is carried over, and reserved characters of a name
  // stay escaped, or the '?' in "q?#.txt" would start a query.
  const TreeCase cases[] = {
      {"file", "GET", "/css/style.css", 200, nullptr, "body{color:red}", "text/css; charset=utf-8"},
      {"any method", "DELETE", "/css/style.css", 200, nullptr, "body{color:red}", nullptr},
      {"escaped name", "GET", "/a%20b.txt", 200, nullptr, "spaced", "text/plain; charset=utf-8"},
      {"dot segments are cleaned", "GET", "/css/../css/./style.css", 200, nullptr,
       "body{color:red}", nullptr},
      {"doubled slashes", "GET", "//css//style.css", 200, nullptr, "body{color:red}", nullptr},
      {"climbing from a folder", "GET", "/a/x/../../css/style.css", 200, nullptr, "body{color:red}",
       nullptr},
      {"dots inside names are kept", "GET", "/..a/b..", 404, nullptr, nullptr, nullptr},
      {"folder named with dot segments", "GET", "/lib/./codemirror/../", 200, nullptr, nullptr,
       "text/html; charset=utf-8"},
      {"deep file", "GET", "/lib/codemirror/mode/go/go.js", 200, nullptr, "go", nullptr},
      {"folder index", "GET", "/docs/", 200, nullptr, "<p>docs</p>", "text/html; charset=utf-8"},
      {"file with a slash", "GET", "/css/style.css/", 301, "../style.css", "", nullptr},
      {"escaped file with a slash", "GET", "/q%3F%23.txt/", 301, "../q%3F%23.txt", "", nullptr},
      {"folder without a slash", "GET", "/docs", 301, "docs/", "", nullptr},
      {"query kept", "GET", "/lib/codemirror/mode?v=2", 301, "mode/?v=2", "", nullptr},
      {"index.html", "GET", "/docs/index.html", 301, "./", "", nullptr},
      {"index.html with query", "HEAD", "/docs/index.html?x=1", 301, "./?x=1", "", nullptr},
      {"missing index.html", "GET", "/index.html", 301, "./", "", nullptr},
      {"missing", "GET", "/missing.txt", 404, nullptr, "404 page not found\n",
       "text/plain; charset=utf-8"},
      {"missing in a folder", "GET", "/css/missing/", 404, nullptr, nullptr, nullptr},
      {"no climbing out", "GET", "/../../templates/secret.txt", 404, nullptr, nullptr, nullptr},
      {"no sibling tree", "GET", "/../statics/other.txt", 404, nullptr, nullptr, nullptr},
      {"partial folder name", "GET", "/cs/", 404, nullptr, nullptr, nullptr},
      {"partial file name", "GET", "/css/style", 404, nullptr, nullptr, nullptr},
  };
  for (const TreeCase& c : cases) {
    Answer answer = serveTree(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << c.label;
    // A redirect must also come without a Content-Type, which goes with its empty body.
    if (c.location != nullptr) {
      EXPECT_EQ(headerOf(answer, "Location"), c.location) << c.label;
      EXPECT_FALSE(answer.has("Content-Type")) << c.label;
    }
    if (c.body != nullptr) {
      EXPECT_EQ(answer.body, c.body) << c.label;
    }
    if (c.type != nullptr) {
      EXPECT_EQ(headerOf(answer, "Content-Type"), c.type) << c.label;
    }
  }
}

// Validators come from the ETag stored with each embedded file; there is no modification time to
// report.
TEST(ServeFileTree, FilesCarryTheirETagAndHonourConditionsAndRanges) {
  Answer plain = serveTree("GET", "/css/style.css");
  EXPECT_EQ(headerOf(plain, "ETag"), "\"css\"");
  EXPECT_FALSE(plain.has("Last-Modified"));
  EXPECT_EQ(headerOf(plain, "Accept-Ranges"), "bytes");

  EXPECT_EQ(serveTree("GET", "/css/style.css", {{"If-None-Match", "\"css\""}}).status, 304);
  // A folder answered by its index page uses the ETag of that page, here the one of
  // "static/docs/index.html".
  EXPECT_EQ(serveTree("GET", "/docs/", {{"If-None-Match", "\"docs\""}}).status, 304);

  // Both ends of a byte range are inclusive, so 0-3 asks for four bytes, the "body" at the start
  // of "body{color:red}".
  Answer range = serveTree("GET", "/css/style.css", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "body");
}

TEST(ServeFileTree, ListsFoldersWithoutIndex) {
  Answer answer = serveTree("GET", "/");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(headerOf(answer, "Content-Type"), "text/html; charset=utf-8");
  // The whole page is compared, which pins order and escaping together. An href is percent-encoded
  // and then HTML-escaped, so '<' becomes %3C while '&' stays and becomes &amp;. The visible text
  // is HTML-escaped alone. "x:y.txt" needs "./" in front, or a browser would take "x:" for a URL
  // scheme.
  EXPECT_EQ(answer.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"%3Cb%3E&amp;%22it%27s%22.txt\">&lt;b&gt;&amp;&#34;it&#39;s&#34;.txt</a>\n"
            "<a href=\"a/\">a/</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"a-b.txt\">a-b.txt</a>\n"
            "<a href=\"css/\">css/</a>\n"
            "<a href=\"docs/\">docs/</a>\n"
            "<a href=\"lib/\">lib/</a>\n"
            "<a href=\"q%3F%23.txt\">q?#.txt</a>\n"
            "<a href=\"./x:y.txt\">x:y.txt</a>\n"
            "</pre>\n");

  // Fragments that end in "</pre>" pin the last entry, and the one for "/a/" also starts at
  // "<pre>", so it pins the complete list. "/lib/" must show its direct child "codemirror/" and
  // not the deeper file that makes this folder exist.
  const std::pair<const char*, const char*> folders[] = {
      {"", "<a href=\"a/\">a/</a>\n"},
      {"/lib/", "<a href=\"codemirror/\">codemirror/</a>\n</pre>\n"},
      {"/lib/codemirror/mode/go/", "<a href=\"go.js\">go.js</a>\n</pre>\n"},
      {"/a/", "<pre>\n<a href=\"x.js\">x.js</a>\n</pre>\n"},
  };
  for (const auto& [target, expected] : folders) {
    // The row with an empty target asks for "/"; the handler's own empty path has a separate test.
    Answer listing = serveTree("GET", target[0] == '\0' ? "/" : target);
    EXPECT_EQ(listing.status, 200) << target;
    EXPECT_NE(listing.body.find(expected), std::string::npos) << target << "\n" << listing.body;
  }
}

TEST(ServeFileTree, ListingForHeadHasHeadersOnly) {
  Answer get = serveTree("GET", "/css/");
  Answer head = serveTree("HEAD", "/css/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(headerOf(head, "Content-Type"), "text/html; charset=utf-8");
  // HEAD announces the length that GET would send although its own body is empty, so the listing's
  // size has to be known either way.
  EXPECT_EQ(headerOf(head, "Content-Length"), std::to_string(get.body.size()));
}

TEST(ServeFileTree, EmptyPathIsTheRoot) {
  FakeExchange exchange("GET", "/");
  // The path argument is empty while the request says "/", which shows that the argument picks the
  // folder to list.
  serveFileTree(exchange.request(), exchange.response(), tree, "static/", "");
  Answer answer = exchange.answer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("<a href=\"css/\">css/</a>"), std::string::npos);
}

// The real handler over the real embedded tree: only what does not depend on its content.
TEST(ServeStaticFiles, StripsThePrefix) {
  struct Case {
    const char* target;
    int status;
  };
  // The last row would find the icon if dot segments were resolved before the prefix is removed,
  // so its 404 pins that order. "/static" lacks the closing slash of the prefix and is refused as
  // well.
  const Case cases[] = {
      {"/static/favicon.svg", 200},
      {"/static/no-such-file", 404},
      {"/static", 404},
      {"/other/favicon.svg", 404},
      {"/st%61tic/favicon.svg", 404},  // the raw form must carry the prefix too
      {"/static/../static/favicon.svg", 404},
  };
  for (const Case& c : cases) {
    FakeExchange exchange("GET", c.target);
    serveStaticFiles(exchange.request(), exchange.response());
    Answer answer = exchange.answer();
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(answer.body, "404 page not found\n") << c.target;
    }
  }
  FakeExchange exchange("GET", "/static/favicon.svg");
  serveStaticFiles(exchange.request(), exchange.response());
  Answer answer = exchange.answer();
  // The expected bytes and ETag are looked up in the embedded data, so replacing the icon does not
  // break the test.
  const EmbeddedFile* favicon = findEmbeddedFile("static/favicon.svg");
  // Has to stop the test here, as the next lines dereference the pointer.
  ASSERT_NE(favicon, nullptr);
  EXPECT_EQ(answer.body, favicon->data);
  EXPECT_EQ(headerOf(answer, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(headerOf(answer, "ETag"), favicon->etag);
}

}  // namespace
}  // namespace zandel
