// The image proxy of note content: fetches a picture on the caller's behalf so that the browser
// never contacts other sites itself.
//
// Only http and https; every connection (redirects included, at most two) goes to an address
// isPublicIP allows, checked on the resolved address about to be connected, so a name cannot
// resolve to one address for the check and another for the connection. No proxy, no cookies,
// no connection reuse. The picture is held in memory (at most 15 MiB) and handed out only when
// its first bytes sniff as one of the image types.
#pragma once

#include <cstddef>

#include "http/handler.h"

namespace zandel {

inline constexpr size_t kImageProxyLimit = size_t{15} << 20;

// Prepares the HTTP client library once per process; start-up calls it before serving.
void initImageProxy();

void handleNoteImageProxy(Request& request, Response& response);

}  // namespace zandel
