// The storage routes: the usage figure, and the administrator's quotas and disks.
#pragma once

#include "http/handler.h"

namespace zandel {

// "/api/files/usage": used and effective quota bytes of the caller, or of "user_dir" for the
// administrator and for users holding a grant from that user.
void handleUsage(Request& request, Response& response);
void handleAdminSetQuota(Request& request, Response& response);
void handleAdminDisks(Request& request, Response& response);
void handleAdminSetDiskQuota(Request& request, Response& response);

}  // namespace zandel
