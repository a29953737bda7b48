// Entry names, relative paths and the containment check, including hostile input: NUL bytes,
// broken UTF-8, encoded separators, backslashes, drive prefixes and every truncation of names
// that mix multi-byte white space with extensions.
#include "storage/paths.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace zandel {
namespace {

using namespace std::string_literals;

// Runs the entry name and path functions over tables of inputs and expected answers, then checks
// the same rules by other means: a std::regex search over short texts, and every prefix of some
// awkward names. Names go through normalizeFileName and validateFilename; folders go through
// cleanRel or joinPath, and safePath decides whether the result lies within a base. Most tables
// carry a label that is printed when a row fails. No test creates files: paths such as
// /srv/st/alice are only text here.
struct NameCase {
  const char* label;
  std::string name;
  bool accepted;
};

// Two tests share this table: one for validateFilename and one for filenamePattern. The rules work
// on bytes, so broken UTF-8 is accepted. Rows with a NUL need the s suffix, since a std::string
// built from a plain literal would end at the first NUL. The DEL row is split in two because
// "\x7fb" would be read as one longer hex escape.
const NameCase validateFilenameCases[] = {
    {"empty", "", false},
    {"dot", ".", false},
    {"dot dot", "..", false},
    {"three dots", "...", true},
    {"four dots", "....", true},
    {"one space", " ", true},
    {"space dot", " .", true},
    {"dot dot space", ".. ", true},
    {"hidden", ".hidden", true},
    {"trailing dot", "name.", true},
    {"inner space", "a b.txt", true},
    {"leading and trailing spaces", "  x  ", true},
    {"cyrillic", "\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82.docx", true},
    {"cjk", "\xe6\x96\x87\xe4\xbb\xb6", true},
    {"emoji", "\xf0\x9f\x98\x80", true},
    {"DEL",
     "a\x7f"
     "b",
     true},
    {"device name", "CON", true},
    {"device name with extension", "nul.txt", true},
    {"percent-encoded slash", "..%2f", true},
    {"percent-encoded backslash", "..%5c..%5cetc", true},
    {"ideographic space only", "\xe3\x80\x80", true},
    {"vertical tab is a control character", "a\vb", false},
    {"slash", "a/b", false},
    {"leading slash", "/etc", false},
    {"dot dot slash", "../x", false},
    {"backslash", "a\\b", false},
    {"dot dot backslash", "..\\x", false},
    {"drive", "C:", false},
    {"drive path", "C:\\Windows", false},
    {"alternate stream", "file.txt:stream", false},
    {"question mark", "what?", false},
    {"asterisk", "x*", false},
    {"less than", "a<b", false},
    {"greater than", "a>b", false},
    {"double quote", "say \"hi\"", false},
    {"vertical bar", "a|b", false},
    {"tab", "a\tb", false},
    {"line feed", "a\nb", false},
    {"trailing line feed", "name\n", false},
    {"carriage return", "a\rb", false},
    {"escape", "\x1b[0m", false},
    {"unit separator", "a\x1f", false},
    {"NUL inside", "abc\0def"s, false},
    {"NUL alone", "\0"s, false},
    {"NUL at the end", "abc\0"s, false},
    {"space is the first allowed byte", "\x20", true},
    {"overlong slash", "\xc0\xaf", true},
    {"overlong slash around dots", "..\xc0\xaf..", true},
    {"lone continuation byte", "\x80", true},
    {"lone continuation bytes in a name", "a\xbf\x80z", true},
    {"truncated sequence", "\xe2\x82", true},
    {"invalid lead byte", "\xff\xfe", true},
    {"surrogate encoding", "\xed\xa0\x80", true},
    {"4 KiB of ASCII", std::string(4096, 'a'), true},
    {"4 KiB of two-byte letters",
     [] {
       std::string name;
       // Two bytes are added per round, so the loop ends at exactly 4096 bytes, which is 2048
       // letters.
       while (name.size() < 4096) {
         name += "\xd0\xaf";
       }
       return name;
     }(),
     true},
    {"4 KiB with a colon at the end", std::string(4095, 'a') + ":", false},
    {"4 KiB with NUL in the middle", std::string(2048, 'a') + "\0"s + std::string(2047, 'a'),
     false},
};

TEST(ValidateFilenameTest, Table) {
  for (const NameCase& c : validateFilenameCases) {
    EXPECT_EQ(validateFilename(c.name), c.accepted) << c.label;
  }
}

TEST(FilenamePatternTest, DiffersFromValidationOnlyForDotNames) {
  for (const NameCase& c : validateFilenameCases) {
    // The pattern looks only at which bytes occur, so it matches "." and ".."; validateFilename
    // has to refuse these two separately.
    bool dot_name = c.name == "." || c.name == "..";
    EXPECT_EQ(filenamePattern.matches(c.name), dot_name || c.accepted) << c.label;
  }
}

TEST(FilenamePatternTest, EveryByteValue) {
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    // The comparison uses the int b, not c: where char is signed, byte 0x80 is negative as a char
    // and would wrongly count as a control character.
    bool excluded = b <= 0x1f || std::string_view("/\\<>:\"|?*").find(c) != std::string_view::npos;
    EXPECT_EQ(filenamePattern.matches(std::string(1, c)), !excluded) << "byte " << b;
    // The same byte between two allowed ones shows that the whole name is examined, not just its
    // first byte.
    EXPECT_EQ(filenamePattern.matches("x"s + c + "y"), !excluded) << "byte " << b;
  }
}

// start is the byte offset at which the match begins, including the white space before the dot. It
// and extension mean something only when found is true.
struct ExtensionCase {
  const char* label;
  std::string name;
  bool found;
  size_t start;
  const char* extension;
};

// In "archive.tar . gz" the match begins at the space at offset 11, not at the dot at 12. Only
// space, tab, line feed, form feed and carriage return count as white space here. An ideographic
// space is three bytes of ordinary text, so in its row the match begins at the dot, offset 4.
const ExtensionCase extensionCases[] = {
    {"plain", "a.txt", true, 1, "txt"},
    {"leftmost start is the first space before the dot", "a  . txt", true, 1, "txt"},
    {"space after the dot", "photo. jpeg", true, 5, "jpeg"},
    {"space before the dot", "notes .TXT", true, 5, "TXT"},
    {"trailing white space", "a.txt \t\r\n\f", true, 1, "txt"},
    {"all kinds of white space around the dot", "a\t\n\f\r .\t\n\f\r pdf", true, 1, "pdf"},
    {"only the last dot", "archive.tar . gz", true, 11, "gz"},
    {"dot first", ". txt", true, 0, "txt"},
    {"white space first", "  .txt", true, 0, "txt"},
    {"digits", "video.mp4", true, 5, "mp4"},
    {"twelve characters", "x.abcdefghijkl", true, 1, "abcdefghijkl"},
    {"thirteen characters", "x.abcdefghijklm", false, 0, ""},
    {"thirteen characters behind white space", "x . abcdefghijklm ", false, 0, ""},
    {"hyphen", "a . b-c", false, 0, ""},
    {"underscore", "a.b_c", false, 0, ""},
    {"no dot", "readme", false, 0, ""},
    {"dot at the end", "readme.", false, 0, ""},
    {"dot and white space at the end", "readme. ", false, 0, ""},
    {"two dots", "a..txt", true, 2, "txt"},
    {"space between two words after the dot", "a.b c", false, 0, ""},
    {"vertical tab is not pattern white space", "a.txt\v", false, 0, ""},
    {"vertical tab before the dot", "a\v.txt", true, 2, "txt"},
    {"non-ASCII white space is not pattern white space", "a.txt\xc2\xa0", false, 0, ""},
    {"ideographic space before the dot", "a\xe3\x80\x80.txt", true, 4, "txt"},
    {"non-ASCII letter", "a.t\xc3\xa9l", false, 0, ""},
    {"invalid byte before the dot", "\xff.txt", true, 1, "txt"},
    {"invalid byte in the extension", "a.tx\xff", false, 0, ""},
    {"NUL before the dot", "a\0.txt"s, true, 2, "txt"},
    {"NUL at the end", "a.txt\0"s, false, 0, ""},
    {"empty", "", false, 0, ""},
    {"dot alone", ".", false, 0, ""},
};

TEST(FilenameExtensionPatternTest, Table) {
  for (const ExtensionCase& c : extensionCases) {
    ExtensionPattern::Match match{};
    bool found = extensionPattern.find(c.name, match);
    EXPECT_EQ(found, c.found) << c.label;
    // When the two disagree, the check above has already reported it, and comparing the fields
    // would only add noise.
    if (found && c.found) {
      EXPECT_EQ(match.start, c.start) << c.label;
      EXPECT_EQ(match.extension, c.extension) << c.label;
    }
  }
}

// The same pattern run by a backtracking engine (with \s spelled out, since the engine's own
// \s includes the vertical tab), over every short text from an alphabet that exercises white
// space on both sides of one or more dots.
TEST(FilenameExtensionPatternTest, AgreesWithABacktrackingEngine) {
  // regex_search returns the leftmost match, which fixes the expected start at the first white
  // space before the dot. The final $ ties the extension to the end of the text.
  const std::regex oracle(
      "[\\t\\n\\f\\r ]*\\.[\\t\\n\\f\\r ]*([A-Za-z0-9]{1,12})[\\t\\n\\f\\r ]*$");
  // Six characters and lengths 0 to 6 give 1 + 6 + 36 + 216 + 1296 + 7776 + 46656 = 55987 texts.
  // The vertical tab is there because it must not count as white space.
  const std::string alphabet = " .a-\v\t";
  std::vector<std::string> texts = {""};
  // begin and end enclose the texts of the previous length, and each of them is extended by each
  // character. In the first round that is just the empty text.
  for (size_t begin = 0, length = 1; length <= 6; ++length) {
    // Taken before the inner loops, since they append to the same vector; otherwise the loop would
    // run on into the texts it is adding.
    size_t end = texts.size();
    // Indexes stay valid when push_back moves the vector's storage, which iterators would not.
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) {
        texts.push_back(texts[i] + c);
      }
    }
    begin = end;
  }
  for (const std::string& text : texts) {
    std::smatch expected;
    bool expected_found = std::regex_search(text, expected, oracle);
    ExtensionPattern::Match match{};
    // ASSERT stops at the first disagreement, so a broken pattern does not print thousands of
    // failures.
    ASSERT_EQ(extensionPattern.find(text, match), expected_found) << '"' << text << '"';
    if (expected_found) {
      ASSERT_EQ(match.start, static_cast<size_t>(expected.position(0))) << '"' << text << '"';
      ASSERT_EQ(match.extension, expected.str(1)) << '"' << text << '"';
    }
  }
}

// Serves the tables of normalizeFileName, cleanRel and cleanPath, which each turn one string into
// another.
struct RewriteCase {
  const char* label;
  std::string input;
  std::string expected;
};

// Two kinds of white space are at work. The ends are trimmed of Unicode white space and the
// vertical tab, but around the last dot only the white space of extensionPattern is removed. So "
// report . pdf  " is first trimmed to "report . pdf" and then closed up to "report.pdf", while an
// NBSP before the dot stays. Where the extension does not match, as with thirteen characters, only
// the ends change.
const RewriteCase normalizeCases[] = {
    {"spaces everywhere", "  report . pdf  ", "report.pdf"},
    {"only the last dot", "archive.tar . gz", "archive.tar.gz"},
    {"space after the dot", "photo. jpeg", "photo.jpeg"},
    {"space before the dot", "notes .TXT", "notes.TXT"},
    {"no extension", "readme", "readme"},
    {"nothing before the dot", " . txt", ".txt"},
    {"two spaces before the dot", "a  . txt", "a.txt"},
    {"thirteen characters are only trimmed", "  data . abcdefghijklm  ", "data . abcdefghijklm"},
    {"twelve characters", "data . abcdefghijkl", "data.abcdefghijkl"},
    {"hyphen keeps its inner spaces", "a . b-c", "a . b-c"},
    {"inner spaces elsewhere stay", "my  big . file . txt", "my  big . file.txt"},
    {"empty", "", ""},
    {"white space only", " \t\r\n\v\f ", ""},
    {"dot", ".", "."},
    {"dot dot", " .. ", ".."},
    {"trailing dot", "name. ", "name."},
    {"tabs and line feeds", "\tname\n.\ttxt\r\n", "name.txt"},
    {"vertical tab trimmed at the ends", "\va.txt\v", "a.txt"},
    {"vertical tab before the dot is pattern text", "a\v.txt", "a\v.txt"},
    {"NBSP trimmed",
     "\xc2\xa0"
     "a.txt\xc2\xa0",
     "a.txt"},
    {"ideographic space trimmed",
     "\xe3\x80\x80\xe3\x80\x80"
     "a . txt\xe3\x80\x80",
     "a.txt"},
    {"line separator trimmed",
     "\xe2\x80\xa8"
     "a.txt\xe2\x80\xa9",
     "a.txt"},
    {"next line trimmed",
     "\xc2\x85"
     "a\xc2\x85",
     "a"},
    {"ogham and narrow spaces trimmed",
     "\xe1\x9a\x80\xe2\x80\xaf"
     "a\xe2\x81\x9f\xe2\x80\x8a",
     "a"},
    {"en quad trimmed",
     "\xe2\x80\x80"
     "a",
     "a"},
    {"inner NBSP before the dot stays", "a\xc2\xa0.txt", "a\xc2\xa0.txt"},
    {"inner ideographic space before the dot stays", "a\xe3\x80\x80.txt", "a\xe3\x80\x80.txt"},
    {"zero width space is not white space",
     "\xe2\x80\x8b"
     "a\xe2\x80\x8b",
     "\xe2\x80\x8b"
     "a\xe2\x80\x8b"},
    {"mongolian vowel separator is not white space",
     "\xe1\xa0\x8e"
     "a",
     "\xe1\xa0\x8e"
     "a"},
    {"raw NEL byte is not white space",
     "\x85"
     "a\xa0",
     "\x85"
     "a\xa0"},
    {"broken sequence before white space", "\xe3\x80 a.txt \xe3", "\xe3\x80 a.txt \xe3"},
    {"continuation bytes then an encoded space", "a\x80\xe3\x80\x80", "a\x80"},
    {"lead byte then an encoded space", "a\xf0\xe2\x80\x80", "a\xf0"},
    {"encoded space then a continuation byte",
     "\xe3\x80\x80\x80"
     "a",
     "\x80"
     "a"},
    {"overlong slash kept", " \xc0\xaf . txt ", "\xc0\xaf.txt"},
    {"NUL kept", " a\0b . txt "s, "a\0b.txt"s},
    {"cyrillic", " \xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82 . PDF ",
     "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82.PDF"},
};

TEST(NormalizeFilenameTest, Table) {
  for (const RewriteCase& c : normalizeCases) {
    EXPECT_EQ(normalizeFileName(c.input), c.expected) << c.label;
  }
}

TEST(NormalizeFilenameTest, ResultIsNotValidatedHere) {
  EXPECT_EQ(normalizeFileName(" a/b . txt "), "a/b.txt");
  EXPECT_FALSE(validateFilename(normalizeFileName(" a/b . txt ")));
  // A name of one space passes validateFilename, but normalizing blanks leaves the empty name,
  // which does not. The check therefore has to run on the normalized name.
  EXPECT_EQ(normalizeFileName("   "), "");
  EXPECT_FALSE(validateFilename(normalizeFileName("   ")));
}

// Both slashes separate elements, and the result has no leading or trailing slash. A ".." removes
// the element before it and is dropped when there is none: in "a/../../b" the first one removes a,
// the second finds nothing, and "b" remains. The top folder is the empty string. Percent codes are
// not decoded, so "..%2f" is an ordinary element that a later ".." can remove.
const RewriteCase cleanRelCases[] = {
    {"empty", "", ""},
    {"root", "/", ""},
    {"dot", ".", ""},
    {"dot dot", "..", ""},
    {"slashes only", "////", ""},
    {"backslash root", "\\", ""},
    {"backslashes", "\\docs\\2024\\", "docs/2024"},
    {"mixed separators", "a\\b/c\\\\d", "a/b/c/d"},
    {"repeated slashes and dots", "a//b/./c", "a/b/c"},
    {"climbs out and back", "a/../../b", "b"},
    {"climbs above the root", "../../etc", "etc"},
    {"climbs with backslashes", "..\\..\\etc", "etc"},
    {"absolute", "/etc/passwd", "etc/passwd"},
    {"surrounded by slashes", "/x/", "x"},
    {"two leading slashes", "//x", "x"},
    {"trailing dot", "a/b/.", "a/b"},
    {"trailing dot dot", "a/b/..", "a"},
    {"dot names are ordinary elements", "a/.../b/..../c", "a/.../b/..../c"},
    {"dot prefixed elements", "..a/.b/b.", "..a/.b/b."},
    {"percent-encoded slash is one element", "..%2f..%2fetc", "..%2f..%2fetc"},
    {"percent-encoded slash then dot dot", "..%2f/..", ""},
    {"drive stays an ordinary element", "C:\\Users\\x", "C:/Users/x"},
    {"drive alone", "C:", "C:"},
    {"UNC prefix", "\\\\server\\share\\f", "server/share/f"},
    {"spaces are kept", " a / b ", " a / b "},
    {"overlong slash is not a separator",
     "a\xc0\xaf"
     "b",
     "a\xc0\xaf"
     "b"},
    {"overlong dots are not dots", "\xc0\xae\xc0\xae/x", "\xc0\xae\xc0\xae/x"},
    {"NUL kept", "a/\0/b"s, "a/\0/b"s},
    {"cyrillic", "\\\xd0\xb4\xd0\xbe\xd0\xba\\..\\\xd0\xbc\xd0\xb8\xd1\x80",
     "\xd0\xbc\xd0\xb8\xd1\x80"},
};

TEST(CleanRelTest, Table) {
  for (const RewriteCase& c : cleanRelCases) {
    EXPECT_EQ(cleanRel(c.input), c.expected) << c.label;
  }
}

// Unlike cleanRel, cleanPath keeps a leading slash, treats the backslash as an ordinary character
// and gives "." when nothing is left. A ".." with nothing before it is dropped only in a rooted
// path: "/../../a" becomes "/a", but "a/../.." becomes "..".
const RewriteCase cleanPathCases[] = {
    {"empty", "", "."},
    {"dot", ".", "."},
    {"dot slash", "./", "."},
    {"root", "/", "/"},
    {"repeated root", "///", "/"},
    {"root dot dot", "/..", "/"},
    {"root climbs", "/../../a", "/a"},
    {"rooted inner dot dot", "/a/b/../c", "/a/c"},
    {"rooted climbs back to root", "/a/b/../..", "/"},
    {"rooted trailing slash", "/srv/st/alice/", "/srv/st/alice"},
    {"rooted repeated slashes", "//srv//st///alice", "/srv/st/alice"},
    {"relative", "a/b", "a/b"},
    {"relative leading dot dot stays", "../a", "../a"},
    {"relative climbs past start", "a/../..", ".."},
    {"relative dot dot after dot dot", "../../a/..", "../.."},
    {"relative removes to nothing", "a/..", "."},
    {"relative dot elements", "./a/./b/.", "a/b"},
    {"relative trailing slash", "a/b/", "a/b"},
    {"dot dot prefix is a name", "..a/b", "..a/b"},
    {"triple dot is a name", "a/.../..", "a"},
    {"backslash is not a separator", "a\\..\\b", "a\\..\\b"},
};

TEST(CleanPathTest, Table) {
  for (const RewriteCase& c : cleanPathCases) {
    EXPECT_EQ(cleanPath(c.input), c.expected) << c.label;
  }
}

// The views refer to string literals, which live as long as the program, so the elements need no
// copies.
struct JoinCase {
  const char* label;
  std::vector<std::string_view> elements;
  const char* expected;
};

TEST(JoinPathTest, Table) {
  // Empty elements are skipped, and a join of nothing but empty ones is "", not the "." that
  // cleanPath gives for an empty path. A later element with a leading slash does not start over:
  // "/etc" after "/srv/st" gives "/srv/st/etc".
  const JoinCase cases[] = {
      {"nothing", {}, ""},
      {"all empty", {"", "", ""}, ""},
      {"one", {"/srv"}, "/srv"},
      {"empty elements skipped", {"/srv", "", "st", ""}, "/srv/st"},
      {"dot dot cleaned", {"/srv/st", "alice", "../bob"}, "/srv/st/bob"},
      {"absolute later element is appended", {"/srv/st", "/etc"}, "/srv/st/etc"},
      {"trailing slashes", {"/srv/st/", "alice/", "x"}, "/srv/st/alice/x"},
      {"climb above root", {"/", "..", "..", "etc"}, "/etc"},
      {"relative", {"a", "..", ".."}, ".."},
      {"dot elements", {".", "."}, "."},
  };
  for (const JoinCase& c : cases) {
    // The header takes an initializer_list; build the call for each arity in the table.
    std::string joined;
    // An initializer_list has its length fixed where the call is written, so a vector cannot be
    // passed on directly.
    switch (c.elements.size()) {
      case 0:
        joined = joinPath({});
        break;
      case 1:
        joined = joinPath({c.elements[0]});
        break;
      case 2:
        joined = joinPath({c.elements[0], c.elements[1]});
        break;
      case 3:
        joined = joinPath({c.elements[0], c.elements[1], c.elements[2]});
        break;
      case 4:
        joined = joinPath({c.elements[0], c.elements[1], c.elements[2], c.elements[3]});
        break;
      default:
        // A longer row added to the table stops the test here instead of being compared with an
        // empty result.
        FAIL() << "arity not covered: " << c.label;
    }
    EXPECT_EQ(joined, c.expected) << c.label;
  }
}

// Target and base are both given uncleaned, because safePath is expected to clean them itself.
struct SafePathCase {
  const char* label;
  const char* target;
  const char* base;
  bool inside;
};

TEST(SafePathTest, Table) {
  // A shared beginning is not enough, since the base must be followed by a separator or by the end
  // of the path. "/srv/st/alice2" begins with "/srv/st/alice", but the next character is 2, so it
  // is outside. Cleaning comes before the comparison: "/srv/st/alice/../bob" is compared as
  // "/srv/st/bob" and refused, while a detour that returns to the base is accepted.
  const SafePathCase cases[] = {
      {"the base itself", "/srv/st/alice", "/srv/st/alice", true},
      {"the base with a trailing slash", "/srv/st/alice/", "/srv/st/alice", true},
      {"below the base", "/srv/st/alice/x/y", "/srv/st/alice", true},
      {"sibling sharing a prefix", "/srv/st/alice2", "/srv/st/alice", false},
      {"sibling through dot dot", "/srv/st/alice/../bob", "/srv/st/alice", false},
      {"other case", "/srv/st/Alice/x", "/srv/st/alice", false},
      {"parent", "/srv/st", "/srv/st/alice", false},
      {"root", "/", "/srv/st/alice", false},
      {"climbs out and back in", "/srv/st/alice/../alice/x", "/srv/st/alice", true},
      {"dot dot above the root", "/../../srv/st/alice/x", "/srv/st/alice", true},
      {"base is cleaned too", "/srv/st/alice/x", "//srv/st/./alice/", true},
      {"base with dot dot", "/srv/st/bob/x", "/srv/st/alice/../bob", true},
      {"repeated slashes in the target", "/srv//st///alice//x", "/srv/st/alice", true},
      {"dot dot prefixed name inside", "/srv/st/alice/..x", "/srv/st/alice", true},
      {"backslash dot dot is a name", "/srv/st/alice/..\\..\\bob", "/srv/st/alice", true},
      {"relative inside relative", "a/b", "a", true},
      {"relative climbing out", "a/../b", "a", false},
      {"relative against absolute", "srv/st/alice/x", "/srv/st/alice", false},
      {"empty target is the dot folder", "", ".", true},
      // The cleaned root is "/", and "/" followed by a separator is "//", which no cleaned
      // path begins with: only the root itself is inside the root.
      {"root base holds only itself", "/", "/", true},
      {"root base", "/srv", "/", false},
  };
  for (const SafePathCase& c : cases) {
    EXPECT_EQ(safePath(c.target, c.base), c.inside) << c.label;
  }
}

// The system calls stop at a NUL byte: "/srv/st/alice/..\0" would act on "/srv/st".
TEST(SafePathTest, ANulByteInEitherPathIsNeverInside) {
  // The s suffix keeps the NUL inside each string. The NUL stands at the end, in the middle and at
  // the front, so a check of one place alone would not pass.
  for (const std::string& target :
       {"/srv/st/alice/..\0"s, "/srv/st/alice/x\0"s, "/srv/st/alice\0/x"s, "\0/srv/st/alice"s}) {
    // Prints the length, as the text itself holds a NUL that would be hard to see in the output.
    EXPECT_FALSE(safePath(target, "/srv/st/alice")) << target.size();
  }
  // A NUL in the base is refused even though the target is an ordinary path.
  EXPECT_FALSE(safePath("/srv/st/alice/x", "/srv/st/alice\0"s));
  EXPECT_FALSE(safePath(joinPath({"/srv/st/alice", "..\0"s}), "/srv/st/alice"));
}

// How a handler decides: a folder is the join of the owner's root and `sub_dir`; an entry adds a
// validated name. Both must stay inside the allowed base.
bool folderAllowed(std::string_view root, std::string_view base, std::string_view sub_dir) {
  return safePath(joinPath({root, sub_dir}), base);
}

bool entryAllowed(std::string_view root, std::string_view base, std::string_view sub_dir,
                  std::string_view name) {
  // Containment alone would not catch every bad name: ".." joined to the sub_dir "docs" gives the
  // root itself, which is still inside. The name is therefore checked by itself before it is
  // joined.
  return validateFilename(name) && safePath(joinPath({root, sub_dir, name}), base);
}

// base is the folder that must not be left. It may lie deeper than the root that sub_dir is joined
// to, as with a granted folder.
struct ContainmentCase {
  const char* label;
  const char* base;
  const char* sub_dir;
  const char* name;
  bool allowed;
};

TEST(PathContainmentTest, Table) {
  const char* root = "/srv/st/alice";
  // sub_dir is resolved from the root and not from the base, so a granted folder has to be spelled
  // out, as in "shared/x". With "../../other" the join gives "/srv/other/a.txt", which is outside.
  // With base "/srv/st/alice/shared", the sub_dir "shared/.." leads to "/srv/st/alice/a.txt" and
  // is refused, but "x/../shared" returns to the granted folder and is accepted.
  const ContainmentCase cases[] = {
      {"plain", "/srv/st/alice", "docs", "a.txt", true},
      {"root folder", "/srv/st/alice", "", "a.txt", true},
      {"sub_dir with a leading slash", "/srv/st/alice", "/docs", "a.txt", true},
      {"climbs out", "/srv/st/alice", "../../other", "a.txt", false},
      {"climbs out to a sibling sharing a prefix", "/srv/st/alice", "../alice2", "a.txt", false},
      {"climbs out and back in", "/srv/st/alice", "../alice/docs", "a.txt", true},
      {"stays inside", "/srv/st/alice", "a/../b", "a.txt", true},
      {"name dot dot", "/srv/st/alice", "", "..", false},
      {"name with a slash", "/srv/st/alice", "", "../bob", false},
      {"percent-encoded name", "/srv/st/alice", "", "..%2f..%2fbob", true},
      {"percent-encoded sub_dir", "/srv/st/alice", "..%2f..%2fbob", "a.txt", true},
      {"absolute sub_dir is appended", "/srv/st/alice", "/etc", "passwd", true},
      {"granted folder", "/srv/st/alice/shared", "shared/x", "a.txt", true},
      {"outside the granted folder", "/srv/st/alice/shared", "other", "a.txt", false},
      {"out of the granted folder by dot dot", "/srv/st/alice/shared", "shared/..", "a.txt", false},
      {"granted folder by dot dot detour", "/srv/st/alice/shared", "x/../shared", "a.txt", true},
  };
  for (const ContainmentCase& c : cases) {
    EXPECT_EQ(entryAllowed(root, c.base, c.sub_dir, c.name), c.allowed) << c.label;
  }
  EXPECT_TRUE(folderAllowed(root, root, ""));
  EXPECT_TRUE(folderAllowed(root, root, "a/../b"));
  EXPECT_EQ(joinPath({root, "a/../b"}), "/srv/st/alice/b");
  EXPECT_FALSE(folderAllowed(root, root, ".."));
  EXPECT_FALSE(folderAllowed(root, root, "../../other"));
  // An empty sub_dir means the root, which is the parent of the granted folder and so lies outside
  // it.
  EXPECT_FALSE(folderAllowed(root, "/srv/st/alice/shared", ""));
}

// On a slash platform a backslash separates nothing: the Windows form of a climb is one odd
// folder name below the root, so it cannot reach the sibling it spells.
TEST(PathContainmentTest, BackslashClimbIsOneElementInside) {
  const char* root = "/srv/st/alice";
  EXPECT_EQ(joinPath({root, "..\\..\\other", "a.txt"}), "/srv/st/alice/..\\..\\other/a.txt");
  EXPECT_TRUE(safePath(joinPath({root, "..\\..\\other", "a.txt"}), root));
  // As an entry name the same text is refused, because validateFilename excludes the backslash
  // wherever it stands.
  EXPECT_FALSE(validateFilename("..\\..\\other"));
  // Paths the system stores go through cleanRel, which does treat the backslash as a separator.
  EXPECT_EQ(cleanRel("..\\..\\other"), "other");
}

// Keeps empty elements, so that a doubled, leading or trailing slash shows up: "a//b" gives "a",
// "" and "b". An empty path gives one empty element.
std::vector<std::string> splitOnSlash(const std::string& path) {
  std::vector<std::string> elements;
  size_t begin = 0;
  // The search result is assigned in the condition, and begin moves past the slash after each
  // element. The text behind the last slash is added after the loop.
  for (size_t slash; (slash = path.find('/', begin)) != std::string::npos; begin = slash + 1) {
    elements.push_back(path.substr(begin, slash - begin));
  }
  elements.push_back(path.substr(begin));
  return elements;
}

// Every prefix of names that mix multi-byte white space, broken sequences, dots and separators,
// so that cuts fall inside every multi-byte character. All functions must answer without fault,
// answer the same twice, and keep their invariants.
TEST(PathTruncationTest, EveryPrefixOfTrickyNames) {
  // The last name needs the s suffix to keep its NUL. There "\0" ends before the x, which is not
  // an octal digit, so the name goes on for one byte after the NUL.
  const std::string tricky[] = {
      "\xe3\x80\x80 report \xe2\x80\xa8. pdf\xc2\xa0",
      "\xc2\x85\xe1\x9a\x80\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82 .\xe2\x80\xaf txt \xe3\x80\x80",
      "\xf0\x9f\x98\x80/../\xc0\xaf..\\\xe2\x80\x8a.\x80z\xff",
      "\\\\srv\\..\\..\\\xd0\xb4\xd0\xbe\xd0\xba//./\xe6\x96\x87 . md\0x"s,
  };
  for (const std::string& full : tricky) {
    // Runs from the empty prefix up to and including the whole name.
    for (size_t length = 0; length <= full.size(); ++length) {
      const std::string name = full.substr(0, length);
      // Adds the length to failure messages, which is enough to find the prefix again within its
      // name.
      SCOPED_TRACE("prefix of length " + std::to_string(length));

      bool valid = validateFilename(name);
      EXPECT_EQ(valid, validateFilename(name));
      // The same relation as in the table test, now on names cut in the middle of a character.
      EXPECT_EQ(valid, filenamePattern.matches(name) && name != "." && name != "..");

      std::string normalized = normalizeFileName(name);
      EXPECT_EQ(normalizeFileName(name), normalized);
      // A normalized name must come out unchanged when normalized again, so it does no harm if a
      // name passes through twice.
      EXPECT_EQ(normalizeFileName(normalized), normalized);
      EXPECT_LE(normalized.size(), name.size());

      ExtensionPattern::Match match{};
      if (extensionPattern.find(name, match)) {
        // Holds because a match contains at least a dot and one extension character.
        EXPECT_LT(match.start, name.size());
        EXPECT_GE(match.extension.size(), 1u);
        EXPECT_LE(match.extension.size(), 12u);
        // The extension is a view into name, not a copy, which is why pointers can be compared;
        // name must outlive match. The view has to end right after the last character that is not
        // pattern white space: in "a.txt \t" that is after offset 4. find_last_not_of cannot fail
        // here, since the extension has at least one such character.
        EXPECT_EQ(match.extension.data() + match.extension.size(),
                  name.data() + name.find_last_not_of(" \t\n\f\r") + 1);
      }

      std::string rel = cleanRel(name);
      EXPECT_EQ(cleanRel(rel), rel);
      EXPECT_EQ(rel.find('\\'), std::string::npos);
      // An empty result stands for the top folder and is allowed. Splitting it would give one
      // empty element and fail the check below.
      if (!rel.empty()) {
        for (const std::string& element : splitOnSlash(rel)) {
          EXPECT_TRUE(!element.empty() && element != "." && element != "..") << '"' << rel << '"';
        }
      }
      // Inside unless a NUL byte survived: the system calls would stop there.
      EXPECT_EQ(safePath(joinPath({"/srv/st/alice", rel}), "/srv/st/alice"),
                rel.find('\0') == std::string::npos);

      std::string cleaned = cleanPath(name);
      // Cleaning a clean path changes nothing, so paths that were cleaned at different times can
      // be compared as text.
      EXPECT_EQ(cleanPath(cleaned), cleaned);
      // Holds for the empty prefix as well, which becomes ".".
      EXPECT_FALSE(cleaned.empty());
      EXPECT_EQ(cleaned.find("//"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zandel
