// Times as text.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zandel {

// RFC 3339 in the server's local zone with whole seconds: "2024-03-05T14:07:09+03:00", or with
// "Z" when the local zone is UTC at that instant.
std::string localRfc3339(time_t when);
// Parses the form localRfc3339 writes (any offset, or "Z") back to an instant.
std::optional<time_t> parseRfc3339(std::string_view text);

}  // namespace zandel
