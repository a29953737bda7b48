// Handlers and wrappers: a handler answers one request; a wrapper takes the next handler and
// returns one that runs before (and possibly instead of) it.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace zandel {

using Handler = std::function<void(Request&, Response&)>;
using Wrapper = std::function<Handler(Handler)>;

}  // namespace zandel
