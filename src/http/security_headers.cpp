#include "http/security_headers.h"

#include "base/strings.h"

namespace zandel {
namespace {

// The host name of a Host value ("name", "name:port", "[v6]:port"), lower-cased.
std::string hostName(std::string_view authority) {
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    return asciiLower(authority.substr(0, close == std::string_view::npos ? close : close + 1));
  }
  return asciiLower(authority.substr(0, authority.find(':')));
}

// The host name of an Origin ("https://name:port"); "" for "null" or anything malformed.
std::string originHost(std::string_view origin) {
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) {
    return {};
  }
  std::string_view authority = origin.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  return hostName(authority);
}

bool insideCookieDomain(std::string_view host, std::string_view cookie_domain) {
  if (cookie_domain.starts_with('.')) {
    cookie_domain.remove_prefix(1);
  }
  if (cookie_domain.empty() || host.empty()) {
    return false;
  }
  std::string domain = asciiLower(cookie_domain);
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

const std::array<std::pair<std::string_view, std::string_view>, 5>& securityHeaderFields() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFields = {{
      {"X-Frame-Options", "SAMEORIGIN"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-XSS-Protection", "1; mode=block"},
      {"Content-Security-Policy",
       "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
       "'unsafe-inline'; img-src 'self' data:; media-src 'self'; object-src "
       "'self'; frame-src 'self'; frame-ancestors 'self';"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
  }};
  return kFields;
}

void restrictContentPolicy(Response& response, std::string_view directive) {
  const std::string* policy = response.header("Content-Security-Policy");
  std::string value = policy == nullptr ? std::string() : *policy + " ";
  value += directive;
  response.setHeader("Content-Security-Policy", std::move(value));
}

bool isCrossSiteWrite(const Request& request, std::string_view cookie_domain) {
  const std::string& method = request.method();
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") {
    return false;
  }
  if (std::string_view fetch_site = request.header("Sec-Fetch-Site"); !fetch_site.empty()) {
    return equalsIgnoringAsciiCase(trimBlanks(fetch_site), "cross-site");
  }
  std::vector<std::string_view> origins = request.headerValues("Origin");
  if (origins.empty()) {
    return false;
  }
  std::string host = originHost(trimBlanks(origins.front()));
  if (host.empty()) {
    return true;  // "null": a sandboxed frame, a local file, a redirect across sites
  }
  // A page cannot add X-Forwarded-Host to a cross-site request without a preflight that this
  // server never grants, so honouring it (for a proxy that rewrites Host) opens nothing.
  for (std::string_view own : {request.header("Host"), request.header("X-Forwarded-Host")}) {
    own = trimBlanks(own.substr(0, own.find(',')));
    if (!own.empty() && hostName(own) == host) {
      return false;
    }
  }
  return !insideCookieDomain(host, cookie_domain);
}

Handler securityHeaders(Handler next, std::string cookie_domain) {
  return [next = std::move(next), cookie_domain = std::move(cookie_domain)](Request& request,
                                                                            Response& response) {
    for (const auto& [name, value] : securityHeaderFields()) {
      response.setHeader(name, std::string(value));
    }
    if (isCrossSiteWrite(request, cookie_domain)) {
      return response.error(403, "Forbidden");
    }
    next(request, response);
  };
}

}  // namespace zandel
