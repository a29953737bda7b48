// The wrapper around the whole router that gives every response the browser-hardening headers.
#pragma once

#include "http/handler.h"

namespace zandel {

// Sets the five security headers before `next` runs; a handler may still replace one.
Handler securityHeaders(Handler next);

}  // namespace zandel
