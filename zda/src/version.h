// The agent's version, stamped from the repository's VERSION file at configure time.
#pragma once

namespace zda {

#ifndef ZDA_VERSION
#define ZDA_VERSION "0.0.0-dev"
#endif
inline constexpr const char* kAgentVersion = ZDA_VERSION;

}  // namespace zda
