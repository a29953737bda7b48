// Uploads: the check of which planned paths exist, and the streamed multipart upload itself.
#pragma once

#include "http/handler.h"

namespace zandel {

// "/api/files/upload-check".
void handleUploadCheck(Request& request, Response& response);
// "/api/files/upload". Each file goes from the socket to a temporary file beside its target
// through one buffer, held to its byte limit while copying, and is renamed over the target
// only when complete: a failed or refused file leaves any earlier file as it was.
void handleUploadFile(Request& request, Response& response);

}  // namespace zandel
