/*
 * Turns the build's macros into constants; the header's extern declarations give them external
 * linkage.
 */
#include "server/version.h"

#ifndef ZANDEL_VERSION
#define ZANDEL_VERSION "0.0.0-dev"
#endif
#ifndef ZANDEL_BUILD_TIME
#define ZANDEL_BUILD_TIME "unknown"
#endif

namespace zandel {

const std::string_view Version = ZANDEL_VERSION;
const std::string_view BuildTime = ZANDEL_BUILD_TIME;

}  // namespace zandel
