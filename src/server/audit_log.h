// The audit log: one row per action that changes accounts, files, shares, notes or agents.
#pragma once

#include <string>

#include "http/handler.h"

namespace zandel {

// Records an entry in the background and returns at once; a failed insert is logged and dropped,
// never reported to the request that caused it.
void logAction(std::string username, std::string action, std::string details);

// "/api/admin/logs": the 100 newest entries, newest first.
void handleAdminListLogs(Request& request, Response& response);

}  // namespace zandel
