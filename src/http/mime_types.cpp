/*
 * Maps a file extension to a content type through a sorted constant table, and cuts the extension
 * out of a file name or path. The result of fileExtension() has the form mimeTypeByExtension()
 * expects, leading dot included. Both return an empty result when there is nothing to find, so the
 * caller has to supply its own fallback.
 */
#include "http/mime_types.h"

#include <algorithm>

namespace zandel {
namespace {

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Sorted by extension (checked below) for the binary search.
constexpr ExtensionType extensionTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

constexpr bool byExtension(const ExtensionType& a, const ExtensionType& b) {
  return a.extension < b.extension;
}
// An entry added out of byte order stops the build instead of making the binary search miss
// entries. Digits sort before letters, so .7z comes first.
static_assert(std::is_sorted(std::begin(extensionTypes), std::end(extensionTypes), byExtension));

// Longer than any extension in the table.
constexpr size_t longestExtension = 16;

}  // namespace

std::string mimeTypeByExtension(std::string_view extension_with_dot) {
  // The length limit keeps the lower-case copy below small, whatever the caller passes.
  if (extension_with_dot.empty() || extension_with_dot.size() > longestExtension) {
    return {};
  }
  std::string lower(extension_with_dot);
  for (char& c : lower) {
    // Only ASCII letters change, independent of the locale: .PNG becomes .png, and other bytes
    // stay as they are.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // Holds a view of lower, which therefore has to outlive the search.
  const ExtensionType wanted{lower, {}};
  const auto* found =
      std::lower_bound(std::begin(extensionTypes), std::end(extensionTypes), wanted, byExtension);
  // lower_bound gives the first entry not less than the key, which need not be equal: .webx lands
  // on .woff and is rejected. The end test must come first, since a key such as .zz sorts after
  // every entry.
  if (found == std::end(extensionTypes) || found->extension != lower) {
    return {};
  }
  return std::string(found->type);
}

// Returns a view into name, valid only as long as the caller's text. "a.tar.gz" gives .gz,
// ".profile" is returned whole, and "name." gives just the dot.
std::string_view fileExtension(std::string_view name) {
  // Counts down from size to 1 and reads at i - 1, because an unsigned index could not go below 0
  // to end the loop.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    // A dot in a directory name does not count: "conf.d/hosts" has no extension.
    if (c == '/') {
      break;
    }
    if (c == '.') {
      return name.substr(i - 1);
    }
  }
  return {};
}

}  // namespace zandel
