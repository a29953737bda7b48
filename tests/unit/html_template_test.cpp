// The help page's template language: escaping of every value, blocks, and the templates it refuses.
#include "help/html_template.h"

#include <gtest/gtest.h>

namespace zandel {
namespace {

// Text, integer and boolean values, each in a form that counts as true in a block and one that
// counts as false: the empty string, 0 and false. The tests hand the same set to parse, which
// checks names against it, and to render.
const TemplateValues kValues = {
    {"Name", std::string("<b>\"Ann\" & 'co'</b>")},
    {"Empty", std::string()},
    {"Count", int64_t{3}},
    {"Zero", int64_t{0}},
    {"On", true},
    {"Off", false},
};

TEST(HtmlTemplateTest, RendersValuesAndBlocks) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Quotes turn into numeric entities, so a value stays inside an attribute as well as in text.
  // Blocks nest, spaces inside the braces are ignored, and a script without placeholders passes
  // through unchanged.
  const Case cases[] = {
      {"plain", "plain"},
      {"<p title=\"{{Name}}\">{{Name}}</p>",
       "<p title=\"&lt;b&gt;&#34;Ann&#34; &amp; &#39;co&#39;&lt;/b&gt;\">"
       "&lt;b&gt;&#34;Ann&#34; &amp; &#39;co&#39;&lt;/b&gt;</p>"},
      {"{{Count}}/{{Zero}}", "3/0"},
      {"{{if On}}a{{else}}b{{end}}{{if Off}}c{{else}}d{{end}}", "ad"},
      {"{{if Empty}}x{{end}}{{if Count}}y{{end}}{{if Zero}}z{{end}}", "y"},
      {"{{not Off}}shown{{end}}{{not On}}hidden{{end}}", "shown"},
      {"{{if On}}{{if Off}}1{{else}}{{ Count }}{{end}}{{end}}", "3"},
      {"<script>var a = 1;</script>{{Count}}", "<script>var a = 1;</script>3"},
  };
  for (const Case& c : cases) {
    Result<HtmlTemplate> parsed = HtmlTemplate::parse(c.text, kValues);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    Result<std::string> html = parsed->render(kValues);
    ASSERT_TRUE(html.ok()) << c.text;
    EXPECT_EQ(*html, c.want) << c.text;
  }
}

TEST(HtmlTemplateTest, RefusesBrokenOrUnsafeTemplates) {
  const char* cases[] = {
      "{{Missing}}",
      "{{if On}}open",
      "{{end}}",
      "{{if On}}a{{else}}b{{else}}c{{end}}",
      "{{Name",
      "{{}}",
      "{{if}}x{{end}}",
      "<script>var name = \"{{Name}}\";</script>",
      "<SCRIPT type=module>{{Name}}</SCRIPT>",
      "<style>p::after { content: \"{{Name}}\" }</style>",
      "<script>unclosed",
  };
  for (const char* text : cases) {
    // Refusal comes from parse, before rendering starts. Any placeholder within script or style is
    // refused, since HTML escaping does not protect a value there.
    EXPECT_FALSE(HtmlTemplate::parse(text, kValues).ok()) << text;
  }
}

TEST(HtmlTemplateTest, RenderNeedsEveryUsedValue) {
  Result<HtmlTemplate> parsed = HtmlTemplate::parse("{{if On}}{{Name}}{{end}}", kValues);
  ASSERT_TRUE(parsed.ok());
  // Parsing succeeded because kValues knows Name; rendering fails because this set lacks it and
  // the branch that uses it is taken.
  EXPECT_FALSE(parsed->render({{"On", true}}).ok());
  EXPECT_TRUE(parsed->render({{"On", false}}).ok()) << "an unused branch needs nothing";
}

}  // namespace
}  // namespace zandel
