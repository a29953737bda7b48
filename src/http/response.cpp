/*
 * Holds the answer a handler builds and turns it into HTTP/1 bytes. A complete body is only
 * stored, and serializeHead later derives its length; a streamed one goes through commitHead,
 * which picks the framing once, and then straight to the sink. The committed_ and chunked_ flags
 * tie these paths together: they decide what serializeHead emits, how write and sendFile wrap
 * their data, and whether finishStream has anything to end.
 */
#include "http/response.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/strings.h"
#include "http/mime_sniff.h"

namespace zandel {
namespace {

bool sameName(std::string_view a, std::string_view b) { return equalsIgnoringAsciiCase(a, b); }

// 1xx, 204 and 304 answers end at the blank line after the head, so body bytes sent after them
// would be read as the start of the next response.
bool statusAllowsBody(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace

void Response::setHeader(std::string_view name, std::string value) {
  // The field is removed and appended again, so a replaced header moves to the end of the list.
  removeHeader(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::addHeader(std::string_view name, std::string value) {
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& field) { return sameName(field.first, name); });
}

// The pointer refers into headers_ and is good only until the next change to the headers.
const std::string* Response::header(std::string_view name) const {
  for (const auto& field : headers_) {
    if (sameName(field.first, name)) {
      return &field.second;
    }
  }
  return nullptr;
}

void Response::send(std::string body) {
  // The size is read before the move, which leaves `body` with unspecified contents.
  body_bytes_ = body.size();
  body_ = std::move(body);
}

void Response::sendStatic(std::string_view body) {
  body_bytes_ = body.size();
  body_ = body;
}

// The view points into body_ or at the caller's static bytes, so another send() or sendStatic()
// ends its use.
std::string_view Response::body() const {
  if (const auto* owned = std::get_if<std::string>(&body_)) {
    return *owned;
  }
  return std::get<std::string_view>(body_);
}

void Response::error(int status, std::string_view message) {
  status_ = status;
  removeHeader("Content-Length");  // a length set for the planned body no longer holds
  setHeader("Content-Type", "text/plain; charset=utf-8");
  setHeader("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body += '\n';
  send(std::move(body));
}

void Response::redirect(std::string_view location, int status) {
  setHeader("Location", std::string(location));
  status_ = status;
  if (!head_request_) {
    setHeader("Content-Type", "text/html; charset=utf-8");
  }
  // The location is escaped because it sits inside a quoted HTML attribute. The body is stored for
  // HEAD too, so the computed Content-Length matches that of a GET.
  send("<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(status)) + "</a>.\n\n");
}

std::string Response::serializeHead(std::string_view date) {
  bool body_allowed = statusAllowsBody(status_);
  // Guessing the type needs the body at hand, so it happens only for a complete body; a streamed
  // head is written before any body byte is known.
  if (!committed_ && body_allowed && body_bytes_ > 0 && header("Content-Type") == nullptr) {
    setHeader("Content-Type", detectContentType(body()));
  }
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(status_);
  head += ' ';
  head += statusText(status_);
  head += "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers_) {
    if (sameName(name, "Content-Length")) {
      // A length set by the handler is dropped for a status without a body.
      if (!body_allowed) {
        continue;
      }
      has_length = true;
    }
    // Framing and connection reuse are decided by chunked_, close_ and http10_ below; a handler's
    // own fields could contradict them.
    if (sameName(name, "Transfer-Encoding") || sameName(name, "Connection")) {
      continue;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "Date: ";
  head += date;
  head += "\r\n";
  if (body_allowed && !has_length) {
    // An uncommitted response has its whole body, so body_bytes_ is the final length. A committed
    // one is chunked, or, for HTTP/1.0, carries neither field and ends when the connection closes.
    if (!committed_) {
      head += "Content-Length: ";
      head += std::to_string(body_bytes_);
      head += "\r\n";
    } else if (chunked_) {
      head += "Transfer-Encoding: chunked\r\n";
    }
  }
  if (close_) {
    head += "Connection: close\r\n";
  } else if (http10_) {
    // HTTP/1.0 closes by default, so keeping the connection open has to be stated.
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

Status Response::commitHead() {
  if (const std::string* length = header("Content-Length")) {
    // Kept so that streamIncomplete() can compare it with the bytes produced; UINT64_MAX stands
    // for no declared length.
    declared_length_ = std::strtoull(length->c_str(), nullptr, 10);
  } else if (statusAllowsBody(status_)) {
    if (http10_) {
      close_ = true;  // the end of the body is the end of the connection
    } else {
      chunked_ = true;
    }
  }
  // Must be set before serializeHead runs: otherwise the head of a stream would claim
  // "Content-Length: 0", since no body byte has been counted yet.
  committed_ = true;
  if (sink_ == nullptr) {
    return Error("response has no connection");
  }
  std::string head = serializeHead(httpDateNow());
  std::array<std::string_view, 1> parts = {head};
  return sink_->writeAll(parts);
}

Status Response::commit() {
  if (committed_) {
    return okStatus();
  }
  return commitHead();
}

Status Response::write(std::string_view data) {
  if (!committed_) {
    RETURN_IF_ERROR(commitHead());
  }
  // Counted before the early return, so bodyBytes() also covers HEAD requests, where nothing is
  // sent.
  body_bytes_ += data.size();
  // Empty data must not reach the chunked path: a chunk of size 0 marks the end of the body.
  if (head_request_ || data.empty() || !statusAllowsBody(status_)) {
    return okStatus();
  }
  if (!chunked_) {
    std::array<std::string_view, 1> parts = {data};
    return sink_->writeAll(parts);
  }
  // Room for 16 hex digits, CR, LF and the terminating null. 26 bytes of data give "1a\r\n".
  char size_line[24];
  int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
  std::array<std::string_view, 3> parts = {std::string_view(size_line, static_cast<size_t>(n)),
                                           data, "\r\n"};
  return sink_->writeAll(parts);
}

Status Response::sendFile(int fd, uint64_t offset, uint64_t length) {
  if (!committed_) {
    RETURN_IF_ERROR(commitHead());
  }
  body_bytes_ += length;
  if (head_request_ || length == 0 || !statusAllowsBody(status_)) {
    return okStatus();
  }
  // The file bytes go through a different sink call than the text around them, so one chunk takes
  // three steps in strict order. The size line promises `length` bytes before the first of them is
  // sent.
  if (chunked_) {
    char size_line[24];
    int n = std::snprintf(size_line, sizeof size_line, "%llx\r\n",
                          static_cast<unsigned long long>(length));
    std::array<std::string_view, 1> prefix = {std::string_view(size_line, static_cast<size_t>(n))};
    RETURN_IF_ERROR(sink_->writeAll(prefix));
    RETURN_IF_ERROR(sink_->sendFile(fd, offset, length));
    std::array<std::string_view, 1> suffix = {"\r\n"};
    return sink_->writeAll(suffix);
  }
  return sink_->sendFile(fd, offset, length);
}

Status Response::finishStream() {
  // chunked_ is set only when the status allows a body and no length was declared, so the other
  // streams need no end marker. A HEAD answer may announce chunking but has no chunks to end.
  if (!committed_ || !chunked_ || head_request_) {
    return okStatus();
  }
  // The zero-size chunk, then the blank line that closes an empty trailer section.
  std::array<std::string_view, 1> parts = {"0\r\n\r\n"};
  return sink_->writeAll(parts);
}

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "Unknown";
  }
}

// Each thread has its own cache, so no lock is needed. The returned view points into that cache,
// and a later call on the same thread may overwrite it.
std::string_view httpDateNow() {
  // Formatting a date costs more than the rest of a small answer; once a second is enough.
  struct Cache {
    time_t second = 0;
    char text[40] = {};
  };
  thread_local Cache cache;
  time_t now = std::time(nullptr);
  // Tested with != rather than <, so a clock set backwards also refreshes the text.
  if (now != cache.second) {
    struct tm utc {};
    gmtime_r(&now, &utc);
    std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cache.second = now;
  }
  return cache.text;
}

}  // namespace zandel
