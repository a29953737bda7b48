// The built-in help page "/help": a user pane for everybody and, for administrators, the running
// instance's configuration, rendered from the embedded templates/help.html.
#pragma once

#include "help/html_template.h"
#include "http/request.h"
#include "http/response.h"

namespace zandel {

// GET only; runs inside optionalAuth. Parses the template afresh on every request, so a page
// that fails to parse answers 500 instead of stopping the server.
void handleHelp(Request& request, Response& response);

// The values the help template receives for this request: the version, the caller and the
// configuration (names as in the template).
TemplateValues helpPageData(const Request& request);

}  // namespace zandel
