// A small HTML template language for pages rendered on the server.
//
// Syntax, inside otherwise literal HTML:
//   {{Name}}                      the value of Name, HTML-escaped
//   {{if Name}}...{{end}}         the part when Name is true (a true flag, a non-empty text,
//   {{if Name}}...{{else}}...{{end}}  a non-zero number); ifs nest
//   {{not Name}}...{{end}}        the part when Name is false
// Every value is escaped with htmlEscape, which is right for element text and for quoted
// attribute values, the only places a value may stand. Parsing refuses a value inside a
// <script> or <style> element, where HTML escaping does not protect, as well as unknown
// names, unbalanced blocks and unclosed tags, so a mistake in a template shows at parse time
// rather than as a broken or unsafe page.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zandel {

using TemplateValue = std::variant<std::string, int64_t, bool>;
using TemplateValues = std::map<std::string, TemplateValue, std::less<>>;

class HtmlTemplate {
 public:
  // Parses `text`; `names` are the values the template may use (their values are ignored).
  static Result<HtmlTemplate> parse(std::string_view text, const TemplateValues& names);

  // Fills the template. Fails only when a name used by the template is missing from `values`.
  [[nodiscard]] Result<std::string> render(const TemplateValues& values) const;

  struct Node;

 private:
  explicit HtmlTemplate(std::vector<Node> nodes);
  std::shared_ptr<const std::vector<Node>> nodes_;
};

struct HtmlTemplate::Node {
  enum class Kind { text, value, block };
  Kind kind = Kind::text;
  std::string text;  // literal HTML, or the value's name
  bool negated = false;
  std::vector<Node> then_nodes;
  std::vector<Node> else_nodes;
};

}  // namespace zandel
