#include "http/security_headers.h"

namespace zandel {

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](Request& request, Response& response) {
    response.setHeader("X-Frame-Options", "SAMEORIGIN");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("X-XSS-Protection", "1; mode=block");
    response.setHeader("Content-Security-Policy",
                       "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
                       "'unsafe-inline'; img-src 'self' data:; media-src 'self'; object-src "
                       "'self'; frame-src 'self'; frame-ancestors 'self';");
    response.setHeader("Referrer-Policy", "strict-origin-when-cross-origin");
    next(request, response);
  };
}

}  // namespace zandel
