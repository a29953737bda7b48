// The wrapper around the whole router: the browser-hardening headers on every response, and the
// refusal of state-changing requests that a browser sends on behalf of another site.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "http/handler.h"

namespace zandel {

// The five security headers, as every answer carries them (the server's own fixed answers too).
const std::array<std::pair<std::string_view, std::string_view>, 5>& securityHeaderFields();

// Adds a directive to the answer's Content-Security-Policy, e.g. "sandbox" for content that is
// shown from our origin but must not run with the viewer's session.
void restrictContentPolicy(Response& response, std::string_view directive);

// True for a request that changes state (any method but GET, HEAD and OPTIONS) and that a
// browser marks as coming from another site: "Sec-Fetch-Site: cross-site", or, where a browser
// sends no Sec-Fetch-Site, an Origin whose host is neither this site's (Host, or the
// X-Forwarded-Host a proxy passes on) nor inside `cookie_domain` ("example.com" or
// ".example.com": that name and every name below it). Sibling sites sharing the login through
// the cookie domain ("same-site") and clients that are not browsers (neither header) pass.
bool isCrossSiteWrite(const Request& request, std::string_view cookie_domain);

// Sets the security headers, then answers cross-site writes 403 "Forbidden" instead of running
// `next`; a handler may still replace a header.
Handler securityHeaders(Handler next, std::string cookie_domain = {});

}  // namespace zandel
