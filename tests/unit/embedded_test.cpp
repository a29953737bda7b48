/*
 * Checks the table of files compiled into the program and the lookup by path over it. The first
 * two tests walk the whole table and hold its order, path prefixes, entity tag format and the
 * pairing of gzip copies with their originals. The others look up known paths and search the data
 * for telling text, or look up near misses and expect null. They share no state and can run in any
 * order.
 */
#include "base/embedded.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace zandel {
namespace {

TEST(EmbeddedFiles, TableIsSortedAndUnique) {
  const auto files = embeddedFiles();
  // An empty table would pass the loop below without a single comparison, so it is ruled out
  // first.
  ASSERT_FALSE(files.empty());
  for (size_t i = 1; i < files.size(); ++i) {
    // The comparison is strict, so one check covers both rules: neighbours out of order fail, and
    // so do two equal paths, which would sit side by side in a sorted table.
    EXPECT_LT(files[i - 1].path, files[i].path) << "at index " << i;
  }
}

TEST(EmbeddedFiles, EveryEntryIsFoundAndWellFormed) {
  for (const EmbeddedFile& file : embeddedFiles()) {
    SCOPED_TRACE(std::string(file.path));
    // Paths carry no leading slash. A new top-level directory in the table has to be added here as
    // well.
    EXPECT_TRUE(file.path.starts_with("static/") || file.path.starts_with("templates/") ||
                file.path.starts_with("gzip/static/") || file.path == "agent/zda" ||
                file.path == "agent/zda.exe");
    if (file.path.starts_with("gzip/")) {
      // The gzip form of a file of the tree: the gzip magic, and its original beside it.
      EXPECT_TRUE(file.data.starts_with("\x1f\x8b"));
      // Dropping the 5 characters of "gzip/" gives the original's path: "gzip/static/a.js" becomes
      // "static/a.js", which must be in the table too.
      EXPECT_NE(findEmbeddedFile(file.path.substr(5)), nullptr);
    }
    // Addresses are compared, not contents: the lookup has to return the table's own entry, so a
    // copy or a second entry with the same path fails.
    EXPECT_EQ(findEmbeddedFile(file.path), &file);
    // The generator puts a NUL after every file so C APIs can take the data as it is.
    EXPECT_EQ(file.data.data()[file.data.size()], '\0');
    // The tag is 16 lowercase hex digits between two double quotes, 18 characters in all. This
    // check must stop the test on failure, because front(), back() and substr(1, 16) below rely on
    // that length.
    ASSERT_EQ(file.etag.size(), 18u);
    EXPECT_EQ(file.etag.front(), '"');
    EXPECT_EQ(file.etag.back(), '"');
    EXPECT_EQ(file.etag.substr(1, 16).find_first_not_of("0123456789abcdef"),
              std::string_view::npos);
  }
}

TEST(EmbeddedFiles, FindsEachKindOfSource) {
  // Hand-written files, libraries copied as shipped, and libraries minified at build time.
  const struct {
    std::string_view path;
    std::string_view contains;
  } cases[] = {
      {"templates/index.html", "<meta name=\"theme-color\" content=\"#0f172a\">"},
      {"templates/help.html", "<html lang=\"ru\">"},
      {"static/favicon.svg", "<svg"},
      {"static/css/style.css", "#0f172a"},
      {"static/js/jszip.min.js", "JSZip"},
      {"static/lib/pdfjs/pdf.min.js", "pdfjsLib"},
      {"static/lib/pdfjs/pdf.worker.min.js", "WorkerMessageHandler"},
      {"static/lib/codemirror/codemirror.min.js", "CodeMirror"},
      {"static/lib/codemirror/codemirror.min.css", ".CodeMirror{"},
      {"static/lib/codemirror/addon/edit/matchbrackets.js", "matchBrackets"},
      {"static/lib/codemirror/addon/edit/matchtags.js", "matchTags"},
      {"static/lib/codemirror/addon/mode/multiplex.js", "multiplexingMode"},
      {"static/lib/codemirror/mode/clike/clike.js", "text/x-c++src"},
      {"static/lib/codemirror/mode/css/css.js", "text/css"},
      {"static/lib/codemirror/mode/go/go.js", "text/x-go"},
      {"static/lib/codemirror/mode/htmlmixed/htmlmixed.js", "htmlmixed"},
      {"static/lib/codemirror/mode/javascript/javascript.js", "application/json"},
      {"static/lib/codemirror/mode/markdown/markdown.js", "text/x-markdown"},
      {"static/lib/codemirror/mode/php/php.js", "application/x-httpd-php"},
      {"static/lib/codemirror/mode/python/python.js", "text/x-python"},
      {"static/lib/codemirror/mode/shell/shell.js", "text/x-sh"},
      {"static/lib/codemirror/mode/sql/sql.js", "text/x-sql"},
      {"static/lib/codemirror/mode/xml/xml.js", "application/xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const EmbeddedFile* file = findEmbeddedFile(c.path);
    ASSERT_NE(file, nullptr);
    // The pointer must lead to the entry asked for, not to a neighbour that a faulty search might
    // stop at.
    EXPECT_EQ(file->path, c.path);
    EXPECT_NE(file->data.find(c.contains), std::string_view::npos);
  }
}

TEST(EmbeddedFiles, MinifiedLibrariesKeepTheirLicenceAndShrink) {
  const EmbeddedFile* editor = findEmbeddedFile("static/lib/codemirror/codemirror.min.js");
  ASSERT_NE(editor, nullptr);
  EXPECT_NE(editor->data.find("MIT license"), std::string_view::npos);
  // The package ships about 400 KB unminified; minified it is well under half of that.
  EXPECT_LT(editor->data.size(), 200'000u);
  // A line break followed by two spaces is indentation, which minifying removes.
  EXPECT_EQ(editor->data.find("\n  "), std::string_view::npos) << "looks unminified";
}

TEST(EmbeddedFiles, ManifestDescribesTheApplication) {
  const EmbeddedFile* manifest = findEmbeddedFile("static/manifest.json");
  ASSERT_NE(manifest, nullptr);
  for (std::string_view expected :
       {R"("name": "Zandel")", R"("short_name": "ZD")", R"("start_url": "/")",
        R"("display": "standalone")", R"("src": "/static/favicon.svg")",
        R"("purpose": "any maskable")"}) {
    // The match is on exact text, including the space after each colon, so a reformatted manifest
    // fails even when its JSON means the same.
    EXPECT_NE(manifest->data.find(expected), std::string_view::npos) << expected;
  }
}

TEST(EmbeddedFiles, MissingAndNearMissPathsAreNotFound) {
  // Near misses are one character short or long, differ in case, or need path normalising, which
  // the lookup must not do. The empty path sorts before every entry and "\xff" after them, so both
  // ends of the sorted table are tried.
  for (std::string_view path :
       {"", "static", "static/", "/static/favicon.svg", "static/favicon.sv", "static/favicon.svgz",
        "Static/favicon.svg", "static//favicon.svg", "static/./favicon.svg",
        "static/lib/codemirror", "templates/missing.html", "\xff"}) {
    EXPECT_EQ(findEmbeddedFile(path), nullptr) << path;
  }
}

TEST(EmbeddedFiles, EtagsDifferWithContent) {
  std::set<std::string_view> contents;
  std::set<std::string_view> etags;
  for (const EmbeddedFile& file : embeddedFiles()) {
    contents.insert(file.data);
    etags.insert(file.etag);
  }
  // Equal contents may share a tag; different contents must not.
  EXPECT_EQ(etags.size(), contents.size());
  EXPECT_NE(findEmbeddedFile("templates/index.html")->etag,
            findEmbeddedFile("templates/help.html")->etag);
}

}  // namespace
}  // namespace zandel
