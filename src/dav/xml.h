// The XML bodies of the file-access protocol: a small tree read with expat, and the text escaping
// the answers need.
//
// Request bodies come from outside, so the reader is strict about what it accepts: no document
// type declaration at all (so no entity of any kind, internal or external, and no way to make
// the parser fetch or expand anything), at most kMaxXmlDepth nested elements and the byte cap
// the route reads the body with. Names are kept with their namespace URI; prefixes are gone
// after parsing, so a property written back is re-serialised with prefixes of our own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zandel {

inline constexpr size_t kMaxXmlDepth = 64;

// The namespace of the protocol's own elements.
inline constexpr std::string_view kDavNamespace = "DAV:";

struct XmlAttribute {
  std::string ns;
  std::string name;
  std::string value;
};

struct XmlElement {
  std::string ns;    // namespace URI; "" for none
  std::string name;  // local name
  std::vector<XmlAttribute> attributes;
  std::vector<XmlElement> children;
  std::string text;  // the character data directly inside, concatenated

  [[nodiscard]] bool is(std::string_view element_ns, std::string_view element_name) const {
    return ns == element_ns && name == element_name;
  }
  // The first child with that name, or nullptr.
  [[nodiscard]] const XmlElement* child(std::string_view element_ns,
                                        std::string_view element_name) const;
};

// Parses a whole document. Errors: malformed XML, a document type declaration, nesting deeper
// than kMaxXmlDepth.
Result<XmlElement> parseXml(std::string_view document);

// `text` with & < > " escaped, for element content and attribute values.
std::string xmlEscape(std::string_view text);
// The same, appended to `out`.
void appendXmlEscaped(std::string& out, std::string_view text);

// The element and everything inside it as XML text that stands on its own: every namespace is
// declared on the element that uses it, with prefixes of the form "z<depth>".
std::string serializeXml(const XmlElement& element);

}  // namespace zandel
