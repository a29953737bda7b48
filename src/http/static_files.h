// The static file server behind "/static/": the embedded "static/" tree, served as a standard
// file server serves a folder (content types, validators and ranges through serveContent,
// canonical-path redirects, listings of folders without an index.html). Text files are also held
// in gzip form, sent with Content-Encoding to browsers that accept it, with an ETag of their own.
#pragma once

#include <span>
#include <string_view>

#include "base/embedded.h"
#include "http/request.h"
#include "http/response.h"

namespace zandel {

// Whether an Accept-Encoding value admits gzip: "gzip" (or "x-gzip") or "*" with a weight
// above zero; an explicit "gzip;q=0" refuses even when "*" is accepted.
bool acceptsGzip(std::string_view accept_encoding);

// The handler of the prefix "/static/", for any method. A path outside the prefix (in its decoded
// or its raw form) answers 404. Does no blocking work, so it may run on an I/O thread.
void serveStaticFiles(Request& req, Response& res);

// Serves `path` (decoded, relative to the mount point, with or without a leading slash) from
// the entries of `files` below `root` ("static/"). `files` must be sorted by path; a folder is
// any path prefix ending in "/" that some entry has.
void serveFileTree(Request& req, Response& res, std::span<const EmbeddedFile> files,
                   std::string_view root, std::string_view path);

}  // namespace zandel
