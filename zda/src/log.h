// The agent's diagnostics: one plain line each on standard error, prefixed with the local date
// and time, so that a user who starts the agent in a console can follow what it does.
#pragma once

#include <string_view>

namespace zda {

void logLine(std::string_view text);

}  // namespace zda
