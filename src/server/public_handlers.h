// The routes every visitor reaches: the page, the public configuration and the version; and
// the fixed answers of the office catalog when the integration is switched off.
#pragma once

#include "http/handler.h"

namespace zandel {

// "/": the single-page client, served unchanged and never cached.
void handleIndex(Request& request, Response& response);
// "/api/config": the switches the client needs before login, and the version.
void handleConfig(Request& request, Response& response);
// "/api/version".
void handleVersion(Request& request, Response& response);
// "/api/office/dirs" and "/api/office/docs" with the office integration switched off.
void handleOfficeDirsDisabled(Request& request, Response& response);
void handleOfficeDocsDisabled(Request& request, Response& response);

}  // namespace zandel
