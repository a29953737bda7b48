#include "http/serve_content.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>

#include "base/strings.h"
#include "base/time_format.h"
#include "http/mime_sniff.h"
#include "http/mime_types.h"

namespace zandel {

const Error errRangeNotSatisfiable = Error::sentinel("invalid range: failed to overlap");

namespace {

constexpr size_t sniffBytes = 512;

// ---- Dates ------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> shortDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

CivilDate civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int daysInMonth(int64_t year, int month) {
  static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) {
    return 29;
  }
  return lengths[month - 1];
}

// Consumes a date from the front of its text piece by piece; any mismatch makes it fail.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) {
      return false;
    }
    rest_.remove_prefix(expected.size());
    return true;
  }

  // Skips `expected` when it is there; always succeeds.
  bool optionalLiteral(std::string_view expected) {
    literal(expected);
    return true;
  }

  // A name from `names`, in any letter case; its index goes to `index`.
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (rest_.size() >= names[i].size() &&
          equalsIgnoringAsciiCase(rest_.substr(0, names[i].size()), names[i])) {
        rest_.remove_prefix(names[i].size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // Between `min_digits` and `max_digits` decimal digits.
  bool number(size_t min_digits, size_t max_digits, int& value) {
    size_t count = 0;
    value = 0;
    while (count < max_digits && count < rest_.size() && rest_[count] >= '0' &&
           rest_[count] <= '9') {
      value = value * 10 + (rest_[count] - '0');
      ++count;
    }
    if (count < min_digits) {
      return false;
    }
    rest_.remove_prefix(count);
    return true;
  }

  // "HH:MM:SS".
  bool timeOfDay(int& hour, int& minute, int& second) {
    return number(2, 2, hour) && literal(":") && number(2, 2, minute) && literal(":") &&
           number(2, 2, second);
  }

  [[nodiscard]] bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::optional<time_t> assembleDate(int64_t year, int month, int day, int hour, int minute,
                                   int second) {
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const int64_t seconds = daysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 +
                          int64_t{minute} * 60 + second;
  return static_cast<time_t>(seconds);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<time_t> parseImfFixdate(std::string_view text) {
  DateScanner scan(text);
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (scan.name(shortDayNames, weekday) && scan.literal(", ") && scan.number(2, 2, day) &&
      scan.literal(" ") && scan.name(monthNames, month) && scan.literal(" ") &&
      scan.number(4, 4, year) && scan.literal(" ") && scan.timeOfDay(hour, minute, second) &&
      scan.literal(" GMT") && scan.atEnd()) {
    return assembleDate(year, month + 1, day, hour, minute, second);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 on are taken as 19xx.
std::optional<time_t> parseRfc850Date(std::string_view text) {
  DateScanner scan(text);
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (scan.name(longDayNames, weekday) && scan.literal(", ") && scan.number(2, 2, day) &&
      scan.literal("-") && scan.name(monthNames, month) && scan.literal("-") &&
      scan.number(2, 2, year) && scan.literal(" ") && scan.timeOfDay(hour, minute, second) &&
      scan.literal(" ") && (scan.literal("GMT") || scan.literal("UTC")) && scan.atEnd()) {
    return assembleDate(year >= 69 ? 1900 + year : 2000 + year, month + 1, day, hour, minute,
                        second);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"; the day may also stand without its padding space.
std::optional<time_t> parseAsctimeDate(std::string_view text) {
  DateScanner scan(text);
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (scan.name(shortDayNames, weekday) && scan.literal(" ") && scan.name(monthNames, month) &&
      scan.literal(" ") && scan.optionalLiteral(" ") && scan.number(1, 2, day) &&
      scan.literal(" ") && scan.timeOfDay(hour, minute, second) && scan.literal(" ") &&
      scan.number(4, 4, year) && scan.atEnd()) {
    return assembleDate(year, month + 1, day, hour, minute, second);
  }
  return std::nullopt;
}

// ---- Entity tags ------------------------------------------------------------------------------

std::string_view trimSpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Takes one entity tag ("xyz" or W/"xyz") from the front of `text`, leaving the rest there;
// returns "" when the text does not start with a well-formed tag.
std::string_view scanEntityTag(std::string_view& text) {
  std::string_view s = trimSpace(text);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') {
    return {};
  }
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      text = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) {
      return {};
    }
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) {
    a.remove_prefix(2);
  }
  if (b.starts_with("W/")) {
    b.remove_prefix(2);
  }
  return a == b;
}

enum class Condition { none, holds, fails };

enum class TagComparison { strong, weak };

// Evaluates an If-Match or If-None-Match list: `holds` when some tag (or "*") matches.
Condition tagListMatches(std::string_view list, std::string_view current, TagComparison kind) {
  if (list.empty()) {
    return Condition::none;
  }
  for (;;) {
    list = trimSpace(list);
    if (list.empty()) {
      break;
    }
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') {
      return Condition::holds;
    }
    std::string_view tag = scanEntityTag(list);
    if (tag.empty()) {
      break;
    }
    if (kind == TagComparison::strong ? strongMatch(tag, current) : weakMatch(tag, current)) {
      return Condition::holds;
    }
  }
  return Condition::fails;
}

// `holds` when the representation was not modified after the header's date.
Condition unmodifiedSince(std::string_view header, time_t modified_time) {
  if (header.empty() || modified_time == 0) {
    return Condition::none;
  }
  std::optional<time_t> since = parseHttpDate(header);
  if (!since) {
    return Condition::none;
  }
  return modified_time <= *since ? Condition::holds : Condition::fails;
}

bool isGetOrHead(const Request& req) { return req.method() == "GET" || req.method() == "HEAD"; }

// Whether the Range header may be used: If-Range names the current representation.
Condition ifRangeHolds(const Request& req, std::string_view current_etag, time_t modified_time) {
  if (!isGetOrHead(req)) {
    return Condition::none;
  }
  std::string_view header = req.header("If-Range");
  if (header.empty()) {
    return Condition::none;
  }
  std::string_view rest = header;
  std::string_view tag = scanEntityTag(rest);
  if (!tag.empty()) {
    return strongMatch(tag, current_etag) ? Condition::holds : Condition::fails;
  }
  if (modified_time == 0) {
    return Condition::fails;
  }
  std::optional<time_t> date = parseHttpDate(header);
  return date && *date == modified_time ? Condition::holds : Condition::fails;
}

enum class Precondition { proceed, not_modified, failed };

Precondition checkPreconditions(const Request& req, std::string_view current_etag,
                                time_t modified_time) {
  Condition match = tagListMatches(req.header("If-Match"), current_etag, TagComparison::strong);
  if (match == Condition::none) {
    match = unmodifiedSince(req.header("If-Unmodified-Since"), modified_time);
  }
  if (match == Condition::fails) {
    return Precondition::failed;
  }
  switch (tagListMatches(req.header("If-None-Match"), current_etag, TagComparison::weak)) {
    case Condition::holds:
      return isGetOrHead(req) ? Precondition::not_modified : Precondition::failed;
    case Condition::none:
      if (isGetOrHead(req) &&
          unmodifiedSince(req.header("If-Modified-Since"), modified_time) == Condition::holds) {
        return Precondition::not_modified;
      }
      break;
    case Condition::fails:
      break;
  }
  return Precondition::proceed;
}

void answerNotModified(Response& res) {
  // Only fields that help a cache update its stored answer stay.
  res.removeHeader("Content-Type");
  res.removeHeader("Content-Length");
  res.removeHeader("Content-Encoding");
  if (res.header("ETag") != nullptr) {
    res.removeHeader("Last-Modified");
  }
  res.setStatus(304);
}

// ---- Ranges -----------------------------------------------------------------------------------

std::optional<uint64_t> parseDecimal(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// The lengths' sum, stopping once it passes `limit` (so it cannot overflow).
uint64_t totalLength(const std::vector<ByteRange>& ranges, uint64_t limit) {
  uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    if (range.length > limit - total) {
      return limit + 1;
    }
    total += range.length;
  }
  return total;
}

std::string contentRange(const ByteRange& range, uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

std::string randomBoundary() {
  std::array<unsigned char, 30> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The boundary only has to be unlikely to occur in the content.
    std::random_device device;
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(device());
    }
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    boundary += hex[b >> 4];
    boundary += hex[b & 0x0f];
  }
  return boundary;
}

// The head of one part of a multipart/byteranges body; parts after the first start with the
// line end that closes the previous part's data.
std::string partHead(bool first, std::string_view boundary, const ByteRange& range,
                     std::string_view type, uint64_t size) {
  std::string head = first ? "--" : "\r\n--";
  head += boundary;
  head += "\r\nContent-Range: ";
  head += contentRange(range, size);
  head += "\r\nContent-Type: ";
  head += type;
  head += "\r\n\r\n";
  return head;
}

std::string multipartTail(std::string_view boundary) {
  return "\r\n--" + std::string(boundary) + "--\r\n";
}

// ---- Sending ----------------------------------------------------------------------------------

std::string readSniffPrefix(const ContentSource& content) {
  if (content.fd < 0) {
    return std::string(content.data.substr(0, sniffBytes));
  }
  std::string prefix(static_cast<size_t>(std::min<uint64_t>(content.size, sniffBytes)), '\0');
  size_t filled = 0;
  while (filled < prefix.size()) {
    ssize_t n = pread(content.fd, prefix.data() + filled, prefix.size() - filled,
                      static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // sniff what could be read
    }
    filled += static_cast<size_t>(n);
  }
  prefix.resize(filled);
  return prefix;
}

// Streams `length` bytes from `start`; false when the client has gone or a write failed.
bool streamBytes(Request& req, Response& res, const ContentSource& content, uint64_t start,
                 uint64_t length) {
  if (content.fd < 0) {
    return res.write(content.data.substr(start, length)).ok();
  }
  while (length > 0) {
    if (req.cancelled()) {
      return false;
    }
    uint64_t piece = std::min(length, contentChunkBytes);
    if (!res.sendFile(content.fd, start, piece).ok()) {
      return false;
    }
    start += piece;
    length -= piece;
  }
  return true;
}

void answerUnsatisfiable(Response& res, uint64_t size, std::string_view message) {
  // The validators and coding describe the content, not this error text.
  res.removeHeader("ETag");
  res.removeHeader("Last-Modified");
  res.removeHeader("Content-Encoding");
  res.removeHeader("Content-Length");
  res.setHeader("Content-Range", "bytes */" + std::to_string(size));
  res.error(416, message);
}

}  // namespace

ContentSource ContentSource::inMemory(std::string name, std::string_view data, std::string etag) {
  ContentSource content;
  content.name = std::move(name);
  content.etag = std::move(etag);
  content.data = data;
  content.size = data.size();
  return content;
}

ContentSource ContentSource::openFile(std::string name, int fd, uint64_t size, time_t modified_time,
                                      std::string etag) {
  ContentSource content;
  content.name = std::move(name);
  content.modified_time = modified_time;
  content.etag = std::move(etag);
  content.fd = fd;
  content.size = size;
  return content;
}

Result<std::vector<ByteRange>> parseRanges(std::string_view header, uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) {
    return ranges;
  }
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) {
    return Error("invalid range");
  }
  std::string_view list = header.substr(unit.size());
  bool dropped = false;
  while (true) {
    size_t comma = list.find(',');
    std::string_view range_text = trimSpace(list.substr(0, comma));
    if (!range_text.empty()) {
      size_t dash = range_text.find('-');
      if (dash == std::string_view::npos) {
        return Error("invalid range");
      }
      std::string_view first = trimSpace(range_text.substr(0, dash));
      std::string_view last = trimSpace(range_text.substr(dash + 1));
      if (first.empty()) {
        // "-N": the last N bytes, all of them when N exceeds the size.
        std::optional<uint64_t> suffix = parseDecimal(last);
        if (!suffix) {
          return Error("invalid range");
        }
        uint64_t length = std::min(*suffix, size);
        if (length == 0) {
          dropped = true;
        } else {
          ranges.push_back({size - length, length});
        }
      } else {
        std::optional<uint64_t> start = parseDecimal(first);
        std::optional<uint64_t> end;
        if (!last.empty()) {
          end = parseDecimal(last);
          if (!end) {
            return Error("invalid range");
          }
        }
        if (!start || (end && *end < *start)) {
          return Error("invalid range");
        }
        if (*start >= size) {
          dropped = true;
        } else {
          uint64_t final_byte = end ? std::min(*end, size - 1) : size - 1;
          ranges.push_back({*start, final_byte - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    list.remove_prefix(comma + 1);
  }
  if (dropped && ranges.empty()) {
    return errRangeNotSatisfiable;
  }
  return ranges;
}

std::optional<time_t> parseHttpDate(std::string_view text) {
  if (auto date = parseImfFixdate(text)) {
    return date;
  }
  if (auto date = parseRfc850Date(text)) {
    return date;
  }
  return parseAsctimeDate(text);
}

std::string formatHttpDate(time_t time) {
  const auto seconds = static_cast<int64_t>(time);
  int64_t days = seconds / 86400;
  int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  const auto weekday = static_cast<size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char text[64];
  int n = std::snprintf(
      text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT", shortDayNames[weekday].data(),
      date.day, monthNames[static_cast<size_t>(date.month - 1)].data(),
      static_cast<long long>(date.year), static_cast<int>(second_of_day / 3600),
      static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
  return std::string(text, static_cast<size_t>(n));
}

void serveContent(Request& req, Response& res, const ContentSource& content) {
  const uint64_t size = content.fd >= 0 ? content.size : content.data.size();
  if (content.modified_time != 0) {
    res.setHeader("Last-Modified", formatHttpDate(content.modified_time));
  }
  if (!content.etag.empty()) {
    res.setHeader("ETag", content.etag);
  }
  const std::string* etag_header = res.header("ETag");
  const std::string current_etag = etag_header != nullptr ? *etag_header : std::string();

  switch (checkPreconditions(req, current_etag, content.modified_time)) {
    case Precondition::failed:
      res.setStatus(412);
      return;
    case Precondition::not_modified:
      answerNotModified(res);
      return;
    case Precondition::proceed:
      break;
  }
  std::string_view range_header = req.header("Range");
  if (!range_header.empty() &&
      ifRangeHolds(req, current_etag, content.modified_time) == Condition::fails) {
    range_header = {};
  }

  std::string type;
  if (const std::string* handler_type = res.header("Content-Type")) {
    type = *handler_type;
  } else {
    type = mimeTypeByExtension(fileExtension(content.name));
    if (type.empty()) {
      type = detectContentType(readSniffPrefix(content));
    }
    res.setHeader("Content-Type", type);
  }

  std::vector<ByteRange> ranges;
  if (auto parsed = parseRanges(range_header, size); parsed.ok()) {
    ranges = std::move(parsed).value();
  } else if (!(parsed.error().is(errRangeNotSatisfiable) && size == 0)) {
    // Clients that add a Range to every request still get an empty file whole.
    return answerUnsatisfiable(res, size, parsed.error().message());
  }
  if (totalLength(ranges, size) > size) {
    // More bytes than the whole: overlapping ranges meant to amplify the answer, or a confused
    // client. Either way the whole content is cheaper.
    ranges.clear();
  }

  uint64_t send_length = size;
  std::string boundary;
  if (ranges.size() == 1) {
    res.setStatus(206);
    res.setHeader("Content-Range", contentRange(ranges[0], size));
    send_length = ranges[0].length;
  } else if (ranges.size() > 1) {
    res.setStatus(206);
    boundary = randomBoundary();
    res.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    send_length = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      send_length += partHead(i == 0, boundary, ranges[i], type, size).size() + ranges[i].length;
    }
    send_length += multipartTail(boundary).size();
  } else {
    res.setStatus(200);
  }
  res.setHeader("Accept-Ranges", "bytes");
  // A handler that compresses on the fly changes the length; a range answer is exact anyway.
  if (!ranges.empty() || res.header("Content-Encoding") == nullptr) {
    res.setHeader("Content-Length", std::to_string(send_length));
  }
  if (res.headRequest()) {
    return;
  }

  if (ranges.size() <= 1) {
    const ByteRange whole{0, size};
    const ByteRange& range = ranges.empty() ? whole : ranges[0];
    if (content.fd < 0) {
      res.sendStatic(content.data.substr(range.start, range.length));
    } else if (!streamBytes(req, res, content, range.start, range.length)) {
      res.setCloseConnection();
    }
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!res.write(partHead(i == 0, boundary, ranges[i], type, size)).ok() ||
        !streamBytes(req, res, content, ranges[i].start, ranges[i].length)) {
      res.setCloseConnection();
      return;
    }
  }
  if (!res.write(multipartTail(boundary)).ok()) {
    res.setCloseConnection();
  }
}

}  // namespace zandel
