// Downloads: one file as an attachment, or a folder or a selection as a ZIP stream produced
// while it is sent.
#pragma once

#include "http/handler.h"

namespace zandel {

// "/api/files/download".
void handleDownloadFile(Request& request, Response& response);

}  // namespace zandel
