// Preparing a user's default remote device and agent kit.
#pragma once

#include <string>

#include "http/request.h"

namespace zandel {

// Makes sure the user has a device (the default one when none) and, unless its Windows
// executable is there, writes the kit folder for the first device. Does nothing while agents
// are disabled. Reports its failures only in the log.
void provisionAgentForUser(const std::string& username, const Request& request);

}  // namespace zandel
