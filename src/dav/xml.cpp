/*
 * Reads an XML document into a tree of elements and writes such a tree back as text. parseXml runs
 * Expat over the whole document in one call; its handlers share a BuildState, which holds the
 * tree, the path of open elements and the first reason for refusal. Prefixes are not kept, only
 * namespace URIs, so the serializer declares prefixes of its own. Text and attribute values pass
 * through the same escaping on the way out.
 */
#include "dav/xml.h"

#include <expat.h>

#include <memory>

namespace zandel {
namespace {

// Expat reports a name in a namespace as "<uri><separator><local>".
constexpr char kNameSeparator = '\x01';

// The separator cannot occur in an XML document, so it marks the cut without doubt. A name without
// one belongs to no namespace.
void splitName(const char* raw, std::string& ns, std::string& name) {
  std::string_view text(raw);
  size_t cut = text.rfind(kNameSeparator);
  if (cut == std::string_view::npos) {
    ns.clear();
    name = text;
  } else {
    ns = text.substr(0, cut);
    name = text.substr(cut + 1);
  }
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// `open` points into the tree under `root`, innermost element last. A new child is added only to
// the innermost one, whose earlier children are all closed, so a list that grows moves no element
// that `open` points to. The state itself must stay in place during the parse.
struct BuildState {
  XML_Parser parser = nullptr;
  XmlElement root;
  bool have_root = false;
  std::vector<XmlElement*> open;
  std::string failure;

  void fail(std::string why) {
    // Expat may still make some calls after it is stopped, so the first reason is the one kept.
    if (failure.empty()) {
      failure = std::move(why);
    }
    XML_StopParser(parser, XML_FALSE);
  }
};

void onStart(void* data, const XML_Char* raw_name, const XML_Char** attributes) {
  auto* state = static_cast<BuildState*>(data);
  // Tested before the element is added, so exactly kMaxXmlDepth levels are accepted. This also
  // bounds the recursion of serializeInto for parsed trees.
  if (state->open.size() >= kMaxXmlDepth) {
    return state->fail("xml: nested too deeply");
  }
  XmlElement* element = nullptr;
  if (state->open.empty()) {
    state->have_root = true;
    element = &state->root;
  } else {
    element = &state->open.back()->children.emplace_back();
  }
  splitName(raw_name, element->ns, element->name);
  // Expat passes names and values alternately, ended by a null pointer. Namespace declarations are
  // not among them.
  for (const XML_Char** at = attributes; at[0] != nullptr; at += 2) {
    XmlAttribute& attribute = element->attributes.emplace_back();
    splitName(at[0], attribute.ns, attribute.name);
    attribute.value = at[1];
  }
  state->open.push_back(element);
}

void onEnd(void* data, const XML_Char* /*name*/) {
  auto* state = static_cast<BuildState*>(data);
  // A stopped parse may still report the end of an element that onStart refused and never pushed,
  // hence the test; the tree is discarded in that case.
  if (!state->open.empty()) {
    state->open.pop_back();
  }
}

void onText(void* data, const XML_Char* text, int length) {
  auto* state = static_cast<BuildState*>(data);
  if (!state->open.empty()) {
    // Expat may deliver one run of text in several pieces, so each is appended.
    state->open.back()->text.append(text, static_cast<size_t>(length));
  }
}

// Any document type declaration ends the parse: without one there are no entities to expand
// and nothing external to load.
void onDoctype(void* data, const XML_Char* /*name*/, const XML_Char* /*system_id*/,
               const XML_Char* /*public_id*/, int /*has_internal_subset*/) {
  static_cast<BuildState*>(data)->fail("xml: document type declarations are not accepted");
}

// The prefix comes from the depth: a root in a namespace is written as "z0:name", its child as
// "z1:name". Each such element declares its own prefix and relies on no ancestor.
void serializeInto(const XmlElement& element, size_t depth, std::string& out) {
  std::string prefix = element.ns.empty() ? std::string() : "z" + std::to_string(depth);
  std::string qualified = prefix.empty() ? element.name : prefix + ":" + element.name;
  out += '<';
  out += qualified;
  if (!prefix.empty()) {
    out += " xmlns:" + prefix + "=\"" + xmlEscape(element.ns) + "\"";
  }
  for (size_t i = 0; i < element.attributes.size(); ++i) {
    const XmlAttribute& attribute = element.attributes[i];
    out += ' ';
    if (!attribute.ns.empty()) {
      std::string attribute_prefix = prefix + "a" + std::to_string(i);
      out += "xmlns:" + attribute_prefix + "=\"" + xmlEscape(attribute.ns) + "\" ";
      out += attribute_prefix + ":";
    }
    out += attribute.name + "=\"" + xmlEscape(attribute.value) + "\"";
  }
  if (element.children.empty() && element.text.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  // The element's text is one joined string, so it all comes before the children, even where it
  // stood between them.
  out += xmlEscape(element.text);
  for (const XmlElement& child : element.children) {
    serializeInto(child, depth + 1, out);
  }
  out += "</" + qualified + ">";
}

}  // namespace

// Looks at direct children only and returns the first match. The pointer leads into this element
// and is valid only as long as its children stay unchanged.
const XmlElement* XmlElement::child(std::string_view element_ns,
                                    std::string_view element_name) const {
  for (const XmlElement& candidate : children) {
    if (candidate.is(element_ns, element_name)) {
      return &candidate;
    }
  }
  return nullptr;
}

Result<XmlElement> parseXml(std::string_view document) {
  // The encoding given here overrides the one the document declares.
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(
      XML_ParserCreateNS("UTF-8", kNameSeparator));
  if (!parser) {
    return Error("xml: no parser");
  }
  BuildState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_Parse takes the length as an int, so a larger size must be refused before the cast.
  if (document.size() > static_cast<size_t>(INT32_MAX)) {
    return Error("xml: document too large");
  }
  // XML_TRUE marks this as the final piece, which makes a document that breaks off an error.
  XML_Status parsed =
      XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  // Looked at before the parser's status: a stopped parse also fails there, but only with Expat's
  // general message about being aborted.
  if (!state.failure.empty()) {
    return Error(state.failure);
  }
  if (parsed != XML_STATUS_OK) {
    return Error(std::string("xml: ") + XML_ErrorString(XML_GetErrorCode(parser.get())));
  }
  if (!state.have_root) {
    return Error("xml: no element");
  }
  return std::move(state.root);
}

// Copies unchanged runs in one go: for "a<b", the '<' at 1 appends "a" and "&lt;" and sets start
// to 2, and the last append adds "b".
void appendXmlEscaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement;
    switch (text[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      // A literal carriage return would be read back as a line feed; the character reference keeps
      // it.
      case '\r':
        replacement = "&#13;";
        break;
      default:
        // Continues the loop, not just the switch, so the current run grows by this byte.
        continue;
    }
    out.append(text.substr(start, i - start));
    out.append(replacement);
    start = i + 1;
  }
  out.append(text.substr(start));
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendXmlEscaped(out, text);
  return out;
}

std::string serializeXml(const XmlElement& element) {
  std::string out;
  serializeInto(element, 0, out);
  return out;
}

}  // namespace zandel
