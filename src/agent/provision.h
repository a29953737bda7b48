// Preparing a new user's default remote device and agent kit.
#pragma once

#include <string>

#include "http/request.h"

namespace zandel {

// FIXME: does nothing until the agent subsystem arrives. Reports its failures only in the log.
void provisionAgentForUser(const std::string& username, const Request& request);

}  // namespace zandel
