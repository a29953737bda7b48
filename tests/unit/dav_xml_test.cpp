// The XML reader of the file-access protocol: namespaces, the refusals that keep outside input
// harmless (document types, entities, depth), and re-serialised properties that read back the
// same.
#include <gtest/gtest.h>

#include <string>

#include "dav/xml.h"

namespace zandel {
namespace {

TEST(DavXmlTest, ReadsNamesWithTheirNamespacesWhateverThePrefix) {
  // Unprefixed names take the default namespace in force where they stand. "two" declares its own,
  // which ends with that element, so "plain" after it is in no namespace even though its parent is
  // in DAV:.
  auto parsed = parseXml(
      "<?xml version='1.0'?><a:propfind xmlns:a='DAV:' xmlns:x='urn:x'><a:prop><x:one k='v'/>"
      "<two xmlns='urn:y'>text &amp; more</two><plain/></a:prop></a:propfind>");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_TRUE(parsed->is("DAV:", "propfind"));
  const XmlElement* prop = parsed->child("DAV:", "prop");
  ASSERT_NE(prop, nullptr);
  ASSERT_EQ(prop->children.size(), 3u);
  EXPECT_TRUE(prop->children[0].is("urn:x", "one"));
  ASSERT_EQ(prop->children[0].attributes.size(), 1u);
  EXPECT_EQ(prop->children[0].attributes[0].value, "v");
  EXPECT_TRUE(prop->children[1].is("urn:y", "two"));
  // Entities built into XML, such as &amp;, are resolved in the text.
  EXPECT_EQ(prop->children[1].text, "text & more");
  EXPECT_TRUE(prop->children[2].is("", "plain"));
  EXPECT_EQ(prop->child("urn:x", "two"), nullptr) << "a name in another namespace is another name";
}

TEST(DavXmlTest, RefusesDocumentTypesEntitiesDepthAndMalformedText) {
  std::string deep;
  // Running up to and including the limit nests one element more than kMaxXmlDepth; the second
  // pair of loops below stops exactly at it. Together they pin the limit from both sides.
  for (size_t i = 0; i <= kMaxXmlDepth; ++i) {
    deep += "<e>";
  }
  for (size_t i = 0; i <= kMaxXmlDepth; ++i) {
    deep += "</e>";
  }
  std::string deep_enough;
  for (size_t i = 0; i < kMaxXmlDepth; ++i) {
    deep_enough += "<e>";
  }
  for (size_t i = 0; i < kMaxXmlDepth; ++i) {
    deep_enough += "</e>";
  }
  struct Case {
    std::string why;
    std::string text;
    bool ok;
  };
  // A document type is refused whatever it contains, even when it declares nothing. Numeric
  // character references need no declaration and stay allowed, while a named entity that is not
  // built in is an error.
  for (const Case& c : {
           Case{"external entity",
                "<!DOCTYPE a [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><a>&x;</a>", false},
           Case{"internal entity", "<!DOCTYPE a [<!ENTITY x 'boom'>]><a>&x;</a>", false},
           Case{"parameter entity",
                "<!DOCTYPE a [<!ENTITY % p SYSTEM 'http://127.0.0.1/'> %p;]><a/>", false},
           Case{"a document type alone", "<!DOCTYPE a><a/>", false},
           Case{"an undeclared entity", "<a>&x;</a>", false},
           Case{"one level too deep", deep, false},
           Case{"as deep as allowed", deep_enough, true},
           Case{"unclosed", "<a><b></a>", false},
           Case{"empty", "", false},
           Case{"text only", "hello", false},
           Case{"undeclared prefix", "<D:a/>", false},
           Case{"two roots", "<a/><b/>", false},
           Case{"character references", "<a>&#1046;&#x10348;</a>", true},
       }) {
    auto parsed = parseXml(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.why;
  }
}

// Every cut of a valid document is an error or a smaller valid document, never a crash.
TEST(DavXmlTest, TruncatedDocumentsFailCleanly) {
  const std::string text =
      "<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><x:p xmlns:x='urn:x'>v</x:p></D:prop>"
      "</D:set></D:propertyupdate>";
  // The root's end tag is complete only with the last character, so every shorter cut, including
  // the empty one at 0, has to be an error.
  for (size_t n = 0; n < text.size(); ++n) {
    auto parsed = parseXml(text.substr(0, n));
    EXPECT_FALSE(parsed.ok()) << n;
  }
  EXPECT_TRUE(parseXml(text).ok());
}

TEST(DavXmlTest, SerialisedElementsReadBackAsTheSameTree) {
  // Mixes the cases where serialising could lose a namespace: a prefixed attribute, a child that
  // leaves the default namespace with xmlns='', and one that declares it again.
  auto parsed = parseXml(
      "<p xmlns='urn:a' xmlns:b='urn:b' b:attr='x&lt;y'>one<b:inner>two &quot;2&quot;</b:inner>"
      "<none xmlns=''>z</none><deep xmlns='urn:a'><b:x/></deep></p>");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  std::string text = serializeXml(*parsed);
  auto again = parseXml(text);
  ASSERT_TRUE(again.ok()) << text;
  EXPECT_TRUE(again->is("urn:a", "p"));
  // Namespace declarations are not kept as attributes; only b:attr counts.
  ASSERT_EQ(again->attributes.size(), 1u);
  EXPECT_EQ(again->attributes[0].ns, "urn:b");
  EXPECT_EQ(again->attributes[0].value, "x<y");
  // An element's text is its own and leaves out that of its children.
  EXPECT_EQ(again->text, "one");
  ASSERT_EQ(again->children.size(), 3u);
  EXPECT_TRUE(again->children[0].is("urn:b", "inner"));
  EXPECT_EQ(again->children[0].text, "two \"2\"");
  EXPECT_TRUE(again->children[1].is("", "none"));
  EXPECT_TRUE(again->children[2].children[0].is("urn:b", "x"));
  // Compared with the first output and not with the source text, whose quotes and prefixes need
  // not be reproduced.
  EXPECT_EQ(serializeXml(*again), text) << "serialising is stable";
}

TEST(DavXmlTest, EscapesMarkupInText) {
  // A carriage return is written as a reference because XML readers turn a literal one into a line
  // feed, which would change the value on reading back.
  EXPECT_EQ(xmlEscape("a<b>&\"c\"\r"), "a&lt;b&gt;&amp;&quot;c&quot;&#13;");
  // Characters outside ASCII pass through unchanged.
  EXPECT_EQ(xmlEscape("Общие"), "Общие");
}

}  // namespace
}  // namespace zandel
