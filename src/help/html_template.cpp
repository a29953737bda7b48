/*
 * Turns template text into a tree of nodes by recursive descent, then renders by walking that tree
 * and appending to one string. Literals, values and blocks become nodes; a block holds two child
 * lists, of which rendering follows one. Names, block balance and the place of values are checked
 * while parsing, so rendering can fail only on a name absent from its own map.
 */
#include "help/html_template.h"

#include "base/strings.h"

namespace zandel {
namespace {

using Node = HtmlTemplate::Node;

// Tracks whether the literal HTML seen so far leaves us inside a <script> or <style> element.
class RawTextTracker {
 public:
  // The state carries over between calls, so an element opened in one literal is still open in the
  // next. For "<script>a</script>" the opening is found at 0 and the closing at 9, which leaves
  // the tracker outside again.
  void feed(std::string_view html) {
    std::string lower = asciiLower(html);
    size_t at = 0;
    while (true) {
      if (open_.empty()) {
        size_t script = lower.find("<script", at);
        size_t style = lower.find("<style", at);
        size_t found = std::min(script, style);
        // npos is the largest size_t, so std::min yields the earlier opening, or npos when there
        // is neither.
        if (found == std::string::npos) {
          return;
        }
        // Keeping the closing text as the state means that a "<style" inside a script is ignored
        // until "</script" is met.
        open_ = found == script ? "</script" : "</style";
        at = found + 1;
      } else {
        size_t close = lower.find(open_, at);
        if (close == std::string::npos) {
          return;
        }
        open_.clear();
        at = close + 1;
      }
    }
  }
  [[nodiscard]] bool insideRawText() const { return !open_.empty(); }

 private:
  std::string open_;
};

Node makeNode(Node::Kind kind, std::string text) {
  Node node;
  node.kind = kind;
  node.text = std::move(text);
  return node;
}

// One instance serves a whole parse. Nested parseNodes calls share `at` and raw_text, so an inner
// call leaves the position just behind the tag that stopped it.
struct Parser {
  std::string_view text;
  size_t at = 0;
  const TemplateValues& names;
  RawTextTracker raw_text;

  Error fail(std::string_view what) const {
    return Error("template: " + std::string(what) + " at byte " + std::to_string(at));
  }

  // Parses nodes until "{{end}}" or "{{else}}" (returned in `stop`) or the end of the text.
  Result<std::vector<Node>> parseNodes(std::string& stop) {
    std::vector<Node> nodes;
    while (at < text.size()) {
      size_t open = text.find("{{", at);
      if (open == std::string_view::npos) {
        open = text.size();
      }
      if (open > at) {
        std::string_view literal = text.substr(at, open - at);
        raw_text.feed(literal);
        nodes.push_back(makeNode(Node::Kind::text, std::string(literal)));
        at = open;
        continue;
      }
      // Here `open` equals `at`: any literal before the tag was consumed in an earlier round.
      size_t close = text.find("}}", open);
      if (close == std::string_view::npos) {
        return fail("unclosed {{");
      }
      std::string_view tag = trimBlanks(text.substr(open + 2, close - open - 2));
      // Moved on before the tag is checked, so errors about the tag give the byte just after it.
      at = close + 2;
      if (tag == "end" || tag == "else") {
        stop = std::string(tag);
        return nodes;
      }
      // The trailing space is part of the keyword, so a value named "iffy" is not taken for a
      // condition.
      bool is_if = tag.starts_with("if ");
      bool is_not = tag.starts_with("not ");
      std::string_view name = trimBlanks(is_if ? tag.substr(3) : is_not ? tag.substr(4) : tag);
      // The first "}}" closes a tag, so "{{{X}}}" yields the tag "{X", which is refused here for
      // its brace.
      if (name.empty() || name.find_first_of(" {}") != std::string_view::npos) {
        return fail("bad tag {{" + std::string(tag) + "}}");
      }
      if (!names.contains(name)) {
        return fail("unknown name " + std::string(name));
      }
      // Conditions are allowed inside a script or style because they print nothing themselves;
      // values nested in them still meet this check.
      if (!is_if && !is_not) {
        if (raw_text.insideRawText()) {
          return fail("value " + std::string(name) + " inside <script> or <style>");
        }
        nodes.push_back(makeNode(Node::Kind::value, std::string(name)));
        continue;
      }
      Node block = makeNode(Node::Kind::block, std::string(name));
      block.negated = is_not;
      std::string inner_stop;
      ASSIGN_OR_RETURN(block.then_nodes, parseNodes(inner_stop));
      if (inner_stop == "else") {
        inner_stop.clear();
        ASSIGN_OR_RETURN(block.else_nodes, parseNodes(inner_stop));
      }
      // An empty inner_stop means the text ran out. For "{{if A}}x{{else}}y{{end}}" the first call
      // stops at "else" with x, the second at "end" with y; a second "else" fails here.
      if (inner_stop != "end") {
        return fail("{{" + std::string(tag) + "}} without {{end}}");
      }
      nodes.push_back(std::move(block));
    }
    return nodes;
  }
};

bool truthy(const TemplateValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return !text->empty();
  }
  if (const auto* number = std::get_if<int64_t>(&value)) {
    return *number != 0;
  }
  return std::get<bool>(value);
}

// Numbers and flags print as digits, a minus sign or a plain word, so text alone needs escaping.
std::string printed(const TemplateValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return htmlEscape(*text);
  }
  if (const auto* number = std::get_if<int64_t>(&value)) {
    return std::to_string(*number);
  }
  return std::get<bool>(value) ? "true" : "false";
}

Status renderNodes(const std::vector<Node>& nodes, const TemplateValues& values, std::string& out) {
  for (const Node& node : nodes) {
    if (node.kind == Node::Kind::text) {
      out += node.text;
      continue;
    }
    auto found = values.find(node.text);
    if (found == values.end()) {
      return Error("template: no value for " + node.text);
    }
    if (node.kind == Node::Kind::value) {
      out += printed(found->second);
      continue;
    }
    // The comparison flips the test for a negated block: {{not X}} with X false gives false !=
    // true, so then_nodes is rendered. Names inside the part not chosen are not looked up.
    bool chosen = truthy(found->second) != node.negated;
    RETURN_IF_ERROR(renderNodes(chosen ? node.then_nodes : node.else_nodes, values, out));
  }
  return {};
}

}  // namespace

// The tree is const and shared, so copying a template copies a pointer, not the nodes.
HtmlTemplate::HtmlTemplate(std::vector<Node> nodes)
    : nodes_(std::make_shared<const std::vector<Node>>(std::move(nodes))) {}

Result<HtmlTemplate> HtmlTemplate::parse(std::string_view text, const TemplateValues& names) {
  Parser parser{.text = text, .names = names, .raw_text = {}};
  std::string stop;
  ASSIGN_OR_RETURN(std::vector<Node> nodes, parser.parseNodes(stop));
  // At the top level no block is open, so a stop tag found here has no partner.
  if (!stop.empty()) {
    return parser.fail("{{" + stop + "}} without {{if}}");
  }
  if (parser.raw_text.insideRawText()) {
    return parser.fail("unclosed <script> or <style>");
  }
  return HtmlTemplate(std::move(nodes));
}

Result<std::string> HtmlTemplate::render(const TemplateValues& values) const {
  std::string out;
  out.reserve(size_t{64} * 1024);
  RETURN_IF_ERROR(renderNodes(*nodes_, values, out));
  return out;
}

}  // namespace zandel
