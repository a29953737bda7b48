#include "http/mime_sniff.h"

#include <cstdint>

// The signatures follow the WHATWG MIME Sniffing Standard in the order it prescribes, restricted
// to what a server may safely claim (no scriptable types beyond HTML and XML). Every pattern is
// matched against at most the first 512 bytes; only the HTML and XML patterns skip leading
// white space.
namespace zandel {
namespace {

constexpr size_t sniffLength = 512;

constexpr std::string_view textHtml = "text/html; charset=utf-8";

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == 0x0c || c == '\r' || c == ' ';
}

// The byte that may end an HTML tag name in a signature.
bool isTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// `tag` is upper case; letters in the data match either case.
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) {
    return false;
  }
  for (size_t i = 0; i < tag.size(); ++i) {
    auto expected = static_cast<unsigned char>(tag[i]);
    auto actual = static_cast<unsigned char>(data[i]);
    if (expected >= 'A' && expected <= 'Z') {
      actual &= 0xdf;
    }
    if (actual != expected) {
      return false;
    }
  }
  return isTagTerminator(static_cast<unsigned char>(data[tag.size()]));
}

// Each byte of the data, masked, must equal the pattern byte; the data must be at least as long.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) {
    return false;
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand (major or compatible).
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) {
    return false;
  }
  uint32_t box_size = (uint32_t{static_cast<unsigned char>(data[0])} << 24) |
                      (uint32_t{static_cast<unsigned char>(data[1])} << 16) |
                      (uint32_t{static_cast<unsigned char>(data[2])} << 8) |
                      uint32_t{static_cast<unsigned char>(data[3])};
  if (data.size() < box_size || box_size % 4 != 0) {
    return false;
  }
  if (data.substr(4, 4) != "ftyp") {
    return false;
  }
  for (uint32_t offset = 8; offset < box_size; offset += 4) {
    if (offset == 12) {
      continue;  // the major brand's version number
    }
    if (data.substr(offset, 3) == "mp4") {
      return true;
    }
  }
  return false;
}

constexpr std::string_view htmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// A pattern with a mask; an empty mask means every byte must match exactly (a prefix test).
struct ByteSignature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// After the HTML and XML patterns and before the MP4 check, in the standard's order.
constexpr ByteSignature leadingSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    // Byte-order marks; the two bytes after the UTF-16 marks must exist but may hold anything.
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video before MP4.
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// After the MP4 check.
constexpr ByteSignature trailingSignatures[] = {
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    // Fonts: an Embedded OpenType file has "LP" at offset 34.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    // Archives. RAR is matched by its real signatures (versions 1.5 to 4 and 5), not by the
    // shorter one the standard lists.
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\0asm"sv, {}, "application/wasm"},
};

constexpr bool masksFitPatterns() {
  for (const auto& signature : leadingSignatures) {
    if (!signature.mask.empty() && signature.mask.size() != signature.pattern.size()) {
      return false;
    }
  }
  for (const auto& signature : trailingSignatures) {
    if (!signature.mask.empty() && signature.mask.size() != signature.pattern.size()) {
      return false;
    }
  }
  return true;
}
static_assert(masksFitPatterns(), "a mask must be as long as its pattern");

bool matches(std::string_view data, const ByteSignature& signature) {
  if (signature.mask.empty()) {
    return data.starts_with(signature.pattern);
  }
  return matchesMasked(data, signature.pattern, signature.mask);
}

}  // namespace

std::string detectContentType(std::string_view data) {
  data = data.substr(0, sniffLength);
  size_t first_non_space = 0;
  while (first_non_space < data.size() &&
         isWhitespace(static_cast<unsigned char>(data[first_non_space]))) {
    ++first_non_space;
  }
  std::string_view trimmed = data.substr(first_non_space);

  for (std::string_view tag : htmlTags) {
    if (matchesHtmlTag(trimmed, tag)) {
      return std::string(textHtml);
    }
  }
  if (trimmed.starts_with("<?xml")) {
    return "text/xml; charset=utf-8";
  }
  for (const auto& signature : leadingSignatures) {
    if (matches(data, signature)) {
      return std::string(signature.type);
    }
  }
  if (matchesMp4(data)) {
    return "video/mp4";
  }
  for (const auto& signature : trailingSignatures) {
    if (matches(data, signature)) {
      return std::string(signature.type);
    }
  }
  for (char c : trimmed) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace zandel
