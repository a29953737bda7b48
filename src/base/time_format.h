// Times as text.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zandel {

// Days from 1970-01-01 to a proleptic Gregorian date (month 1..12); negative before it. The
// date is not checked: callers that read one from outside reject impossible dates first.
int64_t daysFromCivil(int64_t year, int month, int day);

// RFC 3339 in the server's local zone with whole seconds: "2024-03-05T14:07:09+03:00", or with
// "Z" when the local zone is UTC at that instant.
std::string localRfc3339(time_t when);
// Parses the form localRfc3339 writes (any offset, or "Z") back to an instant.
std::optional<time_t> parseRfc3339(std::string_view text);

}  // namespace zandel
