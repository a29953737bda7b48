/*
 * Converts between instants and RFC 3339 text. Writing takes the fields and the offset from the
 * local zone; reading computes the seconds arithmetically through daysFromCivil, so the local zone
 * plays no part in it. Both work in whole seconds.
 */
#include "base/time_format.h"

#include <cstdio>

namespace zandel {

int64_t daysFromCivil(int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 falls in
  // era -1.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and day_of_era 135080, which
  // sum to 719468 and give 0.
  return era * 146097 + day_of_era - 719468;
}

std::string localRfc3339(time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    return out + "Z";
  }
  char zone[32];
  // The sign is written separately, so the magnitude is split: -12600 seconds is 210 minutes,
  // "-03:30".
  long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + zone;
}

std::optional<time_t> parseRfc3339(std::string_view text) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::string copy(text);
  int used = 0;
  if (std::sscanf(copy.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::string_view zone = text.substr(static_cast<size_t>(used));
  int64_t offset = 0;
  if (zone != "Z") {
    unsigned zone_hours = 0;
    unsigned zone_minutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(std::string(zone.substr(1)).c_str(), "%2u:%2u", &zone_hours, &zone_minutes) !=
            2) {
      return std::nullopt;
    }
    offset = (zone[0] == '-' ? -1 : 1) * (int64_t{zone_hours} * 3600 + int64_t{zone_minutes} * 60);
  }
  int64_t seconds = daysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * 86400 +
                    int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  // Local time is ahead of UTC by the offset, so it is subtracted: 14:07:09+03:00 is 11:07:09 UTC.
  return static_cast<time_t>(seconds - offset);
}

}  // namespace zandel
