// Files built into the executable: web/templates as "templates/<name>" and web/static, with the
// browser libraries staged from npm, as "static/<path>"; the agent kit's executables as
// "agent/zda.exe" and "agent/zda". cmake/Embed.cmake generates the table.
//
// Everything here is immutable and lives as long as the program, so it may be read from any
// thread without locking, and the views may be kept.
#pragma once

#include <span>
#include <string_view>

namespace zandel {

struct EmbeddedFile {
  std::string_view path;  // "static/css/style.css"
  std::string_view data;  // the content; a NUL byte follows it, not counted in data.size()
  std::string_view etag;  // strong validator from the content, quotes included: "\"1f0c...\""
};

// All embedded files, sorted by path in byte order.
std::span<const EmbeddedFile> embeddedFiles();

// The file at exactly `path` (no leading slash, no normalisation), or nullptr.
const EmbeddedFile* findEmbeddedFile(std::string_view path);

}  // namespace zandel
