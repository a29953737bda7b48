// The version and build time stamped into the executable by the build.
#pragma once

#include <string_view>

namespace zandel {

// "1.0.3"; "0.0.0-dev" when the build did not stamp it.
extern const std::string_view Version;
// UTC ISO 8601, "2026-11-12T08:09:35Z"; "unknown" when not stamped.
extern const std::string_view BuildTime;

inline constexpr std::string_view kUnversioned = "0.0.0-dev";

}  // namespace zandel
