/*
 * Decodes a request target once, when the request is made, so later path and query lookups read
 * stored strings and cannot fail. Headers, cookies, body bytes and cancellation are instead asked
 * of the RequestSource on each call; a request without one has no headers, an empty body and is
 * never cancelled. The same percent decoder serves paths, query pairs and the extended parameters
 * of multipart headers. A stream wrapper puts the cancellation check in front of another stream's
 * reads.
 */
#include "http/request.h"

#include <algorithm>

#include "base/strings.h"

namespace zandel {

const Error errBodyTooLarge = Error::sentinel("http: request body too large");
const Error errRequestCancelled = Error::sentinel("client went away");

Status requestAlive(const Request& request) {
  if (request.cancelled()) {
    return errRequestCancelled;
  }
  return okStatus();
}

Result<size_t> ctxReader::read(char* buffer, size_t n) {
  // The check comes first on each call, so a copy loop over this stream ends at the next chunk
  // after a cancellation.
  RETURN_IF_ERROR(requestAlive(request_));
  return inner_.read(buffer, n);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Space and comma pass, since values holding them do arrive; a quote inside the value, a
// backslash, control bytes and non-ASCII bytes do not.
bool isCookieValueChar(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two digits must follow: in "a%2" the escape is at 1 and 1 + 2 reaches the size 3, so
      // decoding fails.
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) {
        return std::nullopt;
      }
      // "%4a" gives 4 * 16 + 10 = 74, which is 'J'. Output is not decoded again, so "%2541"
      // becomes "%41".
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Result<Request> Request::make(std::string method, std::string_view target, RequestSource* source,
                              std::string remote_address) {
  Request request;
  request.method_ = std::move(method);
  request.source_ = source;
  request.remote_address_ = std::move(remote_address);
  std::string_view rest = target;
  if (rest == "*") {
    request.path_ = request.raw_path_ = "*";
    return request;
  }
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: "http://host/path?query".
    size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos) {
      return Error("invalid request target");
    }
    size_t slash = rest.find_first_of("/?", scheme + 3);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.front() == '?') {
      request.raw_path_ = "/";
    }
  }
  size_t question = rest.find('?');
  if (request.raw_path_.empty()) {
    request.raw_path_ = std::string(rest.substr(0, question));
  }
  if (question != std::string_view::npos) {
    request.raw_query_ = std::string(rest.substr(question + 1));
  }
  // Tests the target as sent, so a raw space fails while "%20" passes. The unsigned cast lets
  // bytes from 0x80 up through; as signed chars they would compare below 0x20.
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return Error("invalid request target");
  }
  // A '+' stays a plus in a path; only query strings use it for a space.
  auto path = percentDecode(request.raw_path_, false);
  if (!path) {
    return Error("invalid URL escape in request path");
  }
  // A NUL would cut a name short wherever it reaches a C interface; no path or query value the
  // server handles has a use for one.
  if (path->find('\0') != std::string::npos) {
    return Error("NUL in request path");
  }
  request.path_ = std::move(*path);
  request.parseQuery();
  // Runs on the decoded pairs, because "%00" turns into a NUL only there.
  for (const auto& [key, value] : request.query_) {
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return Error("NUL in request query");
    }
  }
  return request;
}

void Request::parseQuery() {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Moves on before any check, so that skipping a pair cannot loop on it forever.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Semicolons once separated pairs too; such pairs are ambiguous and therefore dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    // Splits at the first '=': "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value.
    size_t equals = pair.find('=');
    auto key = percentDecode(pair.substr(0, equals), true);
    auto value = percentDecode(
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
    if (key && value) {
      query_.emplace_back(std::move(*key), std::move(*value));
    }
  }
}

const std::vector<std::pair<std::string, std::string>>& Request::queryPairs() const {
  return query_;
}

// "k=" and a missing k both give ""; hasQuery tells them apart.
std::string Request::queryValue(std::string_view key) const {
  for (const auto& [k, v] : queryPairs()) {
    if (k == key) {
      return v;
    }
  }
  return {};
}

bool Request::hasQuery(std::string_view key) const {
  const auto& pairs = queryPairs();
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> values;
  if (source_ != nullptr) {
    source_->headerValues(name, values);
  }
  return values;
}

std::string_view Request::header(std::string_view name) const {
  std::vector<std::string_view> values;
  if (source_ != nullptr) {
    source_->headerValues(name, values);
  }
  return values.empty() ? std::string_view() : values.front();
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (std::string_view line : headerValues("Cookie")) {
    while (!line.empty()) {
      size_t semicolon = line.find(';');
      std::string_view part = trimBlanks(line.substr(0, semicolon));
      line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
      size_t equals = part.find('=');
      if (equals == std::string_view::npos) {
        continue;
      }
      std::string_view cookie_name = part.substr(0, equals);
      std::string_view value = part.substr(equals + 1);
      if (cookie_name.empty() || !std::all_of(cookie_name.begin(), cookie_name.end(), [](char c) {
            return isHttpTokenChar(static_cast<unsigned char>(c));
          })) {
        continue;
      }
      // Surrounding quotes come off before the character check, which would otherwise refuse them.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!std::all_of(value.begin(), value.end(),
                       [](char c) { return isCookieValueChar(static_cast<unsigned char>(c)); })) {
        continue;
      }
      // Compared last and by exact case, so a malformed cookie of this name is passed over and a
      // later good one can still match.
      if (cookie_name == name) {
        return std::string(value);
      }
    }
  }
  return std::nullopt;
}

Result<size_t> Request::readSome(char* buffer, size_t size) {
  if (source_ == nullptr) {
    return size_t{0};
  }
  return source_->readBody(buffer, size);
}

Result<std::string> Request::readBody(size_t limit) {
  if (source_ != nullptr) {
    if (std::optional<std::string> whole = source_->takeWholeBody(limit)) {
      return std::move(*whole);
    }
  }
  std::string body;
  char buffer[16384];
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, readSome(buffer, sizeof buffer));
    if (n == 0) {
      return body;
    }
    // Checked before appending, so the body never grows past the limit: with limit 10 and 8 bytes
    // held, 2 more fit and 3 fail.
    if (body.size() + n > limit) {
      return errBodyTooLarge;
    }
    body.append(buffer, n);
  }
}

bool Request::waitCancelled(std::chrono::milliseconds timeout) const {
  return source_ != nullptr && source_->waitCancelled(timeout);
}

void Request::setContext(contextKey key, std::string value) {
  // The key's enum value is the slot index, so a new contextKey needs a larger context_ array.
  context_[static_cast<size_t>(key)] = std::move(value);
}

const std::string* Request::context(contextKey key) const {
  const auto& slot = context_[static_cast<size_t>(key)];
  // Points into the request itself, so it must not outlive it. A value set to "" still gives a
  // non-null pointer.
  return slot ? &*slot : nullptr;
}

}  // namespace zandel
