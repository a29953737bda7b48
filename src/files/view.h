// Viewing a file in the browser: media with their type, text as plain text, and a preview mode
// that needs only the read right.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace zandel {

// The lower-cased extension of a name: from its last dot, unless a slash or backslash comes
// first; "" when there is none. "archive.tar.gz" → ".gz", ".bashrc" → ".bashrc".
std::string viewExtension(std::string_view name);
// The type of the fixed viewing table: the text class as "text/plain; charset=utf-8", media
// types, else "application/octet-stream".
std::string_view viewContentType(std::string_view extension);

// "/api/files/view".
void handleViewFile(Request& request, Response& response);

}  // namespace zandel
