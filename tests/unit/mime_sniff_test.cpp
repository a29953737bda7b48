/*
 * Checks how a content type is chosen, either from a file's leading bytes or from the extension of
 * its name. The byte samples sit in one table used by two tests: one compares the detected type
 * with the expected one, the other feeds in the prefixes of the same samples and asks just for
 * some answer. A further test builds its inputs around the edge of the 512-byte window. The
 * extension tests are separate tables, and the two sources do not always agree on the name of a
 * type.
 */
#include "http/mime_sniff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "http/mime_types.h"

namespace zandel {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* label;
  // A std::string, because many samples hold NUL bytes. The label is what a failure prints, since
  // the data may be unreadable.
  std::string data;
  const char* type;
};

// The big-endian size field that opens an MP4 box.
std::string box(uint32_t size) {
  // The braces build a string of exactly four chars, zeros included. box(24) gives 00 00 00 18 and
  // box(516) gives 00 00 02 04.
  return {static_cast<char>(size >> 24), static_cast<char>(size >> 16 & 0xff),
          static_cast<char>(size >> 8 & 0xff), static_cast<char>(size & 0xff)};
}

// Samples with NUL bytes that matter need the s suffix, since a plain literal ends at its first
// NUL. A \x escape also swallows any hex digits after it, so a NUL before a letter such as A is
// written \0. In the MP4 rows the size must count the whole box: size, "ftyp", major brand,
// version and two brands are 6 * 4 = 24 bytes. Bytes 12 to 15 are the version, so "mp41" placed
// there does not count as a brand. The embedded OpenType row has 34 filler bytes because its mark
// is looked for at offset 34.
const SniffCase sniffCases[] = {
    {"empty", "", "text/plain; charset=utf-8"},
    {"plain text", "Hello, world\n", "text/plain; charset=utf-8"},
    {"text with form feed and escape", "a\fb\x1b[0m\r\n", "text/plain; charset=utf-8"},
    {"vertical tab is binary", "a\vb", "application/octet-stream"},
    {"NUL is binary", "abc\0def"s, "application/octet-stream"},
    {"0x1c is binary", "abc\x1c", "application/octet-stream"},
    {"high bytes are text", "\xd0\x9f\xd1\x80\xd0\xb8", "text/plain; charset=utf-8"},

    {"doctype", "<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
    {"doctype lower case", "<!doctype html>", "text/html; charset=utf-8"},
    {"html after white space", " \t\r\n\x0c<html>", "text/html; charset=utf-8"},
    {"mixed case tag", "<HeAd>", "text/html; charset=utf-8"},
    {"tag ended by space", "<script src=x>", "text/html; charset=utf-8"},
    {"iframe", "<iframe>", "text/html; charset=utf-8"},
    {"h1", "<h1>Title</h1>", "text/html; charset=utf-8"},
    {"div", "<div>", "text/html; charset=utf-8"},
    {"font", "<font>", "text/html; charset=utf-8"},
    {"table", "<table>", "text/html; charset=utf-8"},
    {"anchor", "<a href=x>", "text/html; charset=utf-8"},
    {"style", "<style>", "text/html; charset=utf-8"},
    {"title", "<title>", "text/html; charset=utf-8"},
    {"bold", "<b>", "text/html; charset=utf-8"},
    {"body", "<body>", "text/html; charset=utf-8"},
    {"br", "<br>", "text/html; charset=utf-8"},
    {"paragraph", "<p>", "text/html; charset=utf-8"},
    {"comment", "<!-- note -->", "text/html; charset=utf-8"},
    {"tag without terminator at the end", "<html", "text/plain; charset=utf-8"},
    {"longer tag name", "<htmlx>", "text/plain; charset=utf-8"},
    {"bold prefix of another tag", "<bx>", "text/plain; charset=utf-8"},
    {"svg is not html", "<svg xmlns=\"http://www.w3.org/2000/svg\">", "text/plain; charset=utf-8"},

    {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"xml after white space", "\n\n<?xml", "text/xml; charset=utf-8"},
    {"pdf", "%PDF-1.7\n", "application/pdf"},
    {"pdf after white space is not pdf", " %PDF-1.7", "text/plain; charset=utf-8"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},

    {"utf-16be mark", "\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
    {"utf-16le mark", "\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
    {"utf-16 mark needs two more bytes", "\xfe\xff", "text/plain; charset=utf-8"},
    {"utf-8 mark", "\xef\xbb\xbfhello", "text/plain; charset=utf-8"},

    {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    {"bmp", "BM\x36\x00\x0c\x00"s, "image/bmp"},
    {"gif87a", "GIF87a\x01\x00", "image/gif"},
    {"gif89a", "GIF89a\x01\x00", "image/gif"},
    {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR"s, "image/png"},
    {"jpeg", "\xff\xd8\xff\xe0\x00\x10JFIF"s, "image/jpeg"},

    {"aiff", "FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
    {"mp3 with id3", "ID3\x04\x00\x00"s, "audio/mpeg"},
    {"ogg", "OggS\x00\x02\x00\x00"s, "application/ogg"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"avi", "RIFF\0\x10\0\0AVI LIST"s, "video/avi"},
    {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
    {"mp4 major brand", box(24) + "ftypmp42\0\0\0\0isomiso2"s, "video/mp4"},
    {"mp4 compatible brand", box(24) + "ftypisom\0\0\x02\0iso2mp41"s, "video/mp4"},
    {"mp4 brand only in the version field", box(16) + "ftypisommp41", "application/octet-stream"},
    {"mp4 box longer than the data", box(64) + "ftypmp42\0\0\0\0"s, "application/octet-stream"},
    {"mp4 box size not a multiple of 4", box(17) + "ftypmp42\0\0\0\0mp42x"s,
     "application/octet-stream"},
    {"quicktime is not mp4", box(20) + "ftypqt  \0\0\0\0qt  "s, "application/octet-stream"},
    {"webm", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81"s, "video/webm"},

    {"embedded opentype", std::string(34, 'x') + "LP\x01\x00"s, "application/vnd.ms-fontobject"},
    {"truetype", "\x00\x01\x00\x00\x00\x0e"s, "font/ttf"},
    {"opentype", "OTTO\x00\x0b", "font/otf"},
    {"font collection", "ttcf\x00\x01", "font/collection"},
    {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
    {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},

    {"gzip", "\x1f\x8b\x08\x00\x00\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"rar 4", "Rar!\x1a\x07\x00\xcf"s, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
    {"rar signature cut short", "Rar!\x1a\x07", "application/octet-stream"},
    {"7z is not in the table", "7z\xbc\xaf\x27\x1c\x00\x04"s, "application/octet-stream"},
    {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
};

// The rows also fix precedence: markup may follow white space, while a PDF mark must be at the
// very start, so " %PDF-1.7" is plain text.
TEST(DetectContentType, SignatureTable) {
  for (const SniffCase& c : sniffCases) {
    EXPECT_EQ(detectContentType(c.data), c.type) << c.label;
  }
}

TEST(DetectContentType, EveryPrefixOfEverySignatureIsSafe) {
  // Short inputs are where an index past the end would hide.
  for (const SniffCase& c : sniffCases) {
    // The bound is inclusive, so both the empty input and the whole sample are tried. The type
    // itself is not compared, because a prefix may rightly be something else: "<html" without its
    // end is plain text.
    for (size_t n = 0; n <= c.data.size(); ++n) {
      EXPECT_FALSE(detectContentType(std::string_view(c.data).substr(0, n)).empty()) << c.label;
    }
  }
}

TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  // The NUL is at index 512, the first byte outside the window. In the next check 511 letters
  // precede it, so it is at index 511, the last byte inside, and makes the data binary.
  EXPECT_EQ(detectContentType(text + '\0'), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType(text.substr(1) + '\0'), "application/octet-stream");
  // White space fills the window, so the tag after it is never seen.
  EXPECT_EQ(detectContentType(std::string(600, ' ') + "<html>"), "text/plain; charset=utf-8");
  // The tag takes bytes 500 to 505 and so fits whole in the window.
  EXPECT_EQ(detectContentType(std::string(500, ' ') + "<html>"), "text/html; charset=utf-8");
  // An MP4 box may not reach past the window.
  std::string mp4 = box(516) + "ftypisom\0\0\0\0"s;
  // Padding to 516 bytes makes the data as long as the box claims, and 516 is a multiple of 4, so
  // neither of those rules can reject it. The brand goes to offset 512, just past the window,
  // where it must not be found.
  mp4.resize(516, '\0');
  mp4.replace(512, 3, "mp4");
  EXPECT_EQ(detectContentType(mp4), "application/octet-stream");
}

struct ExtensionCase {
  const char* extension;
  // An empty string means that the extension has no known type.
  const char* type;
};

// Letter case is ignored, but otherwise the whole string must match, dot included: "png", ".png "
// and ".tar.gz" find nothing. Some names differ from the sniffed ones and must not be unified by
// accident: .ico is image/vnd.microsoft.icon here and image/x-icon by content, .gz is
// application/gzip here and application/x-gzip by content.
TEST(MimeTypeByExtension, Table) {
  const ExtensionCase cases[] = {
      {".png", "image/png"},
      {".PNG", "image/png"},
      {".Html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".avif", "image/avif"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".MKV", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".ico", "image/vnd.microsoft.icon"},
      {".tiff", "image/tiff"},
      {".woff2", "font/woff2"},
      {".7z", "application/x-7z-compressed"},
      {".rar", "application/vnd.rar"},
      {".gz", "application/gzip"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".doc", "application/msword"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".odp", "application/vnd.oasis.opendocument.presentation"},
      {".exe", ""},
      {".", ""},
      {"", ""},
      {"png", ""},
      {".png ", ""},
      {".tar.gz", ""},
  };
  for (const ExtensionCase& c : cases) {
    EXPECT_EQ(mimeTypeByExtension(c.extension), c.type) << c.extension;
  }
}

// The dot in "dir.d/Makefile" belongs to the directory, so there is no extension. A leading dot
// counts, which makes ".bashrc" all extension, and "file." gives a lone dot, which the table above
// maps to no type. Case is kept as written, so ".MKV" relies on the lookup to ignore it.
TEST(FileExtension, TakesTheLastDotOfTheLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.tar.gz", ".gz"}, {"movie.MKV", ".MKV"},  {"dir.d/Makefile", ""},
      {"file.", "."},        {".bashrc", ".bashrc"}, {"", ""},
  };
  for (const auto& [name, extension] : cases) {
    EXPECT_EQ(fileExtension(name), extension) << name;
  }
}

}  // namespace
}  // namespace zandel
