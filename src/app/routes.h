// The route table: every URL path with its wrapper and handler.
#pragma once

#include "http/router.h"
#include "server/config.h"

namespace zandel {

// Built once at start-up; the office routes are bound according to `config`.
Router buildRouter(const Config& config);

}  // namespace zandel
