// The agent program without its entry point, which differs between systems (Windows passes
// the command line as UTF-16).
#pragma once

#include <string>
#include <vector>

namespace zda {

// The arguments after the program name, in UTF-8; the process exit status.
int agentMain(const std::vector<std::string>& args);

}  // namespace zda
