/*
 * Lets tests run request and response code in memory, without a socket. A FakeExchange builds a
 * Request over a source that serves preset headers and body, and a response whose output lands in
 * a sink's `written` string. answer() then gives one Answer for both kinds of response: a
 * committed one is parsed back from the wire bytes, an uncommitted one is read straight from the
 * response object. Malformed wire output is mostly reported in `problem`, so a test can check it.
 */
#include "support/fake_http.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace zandel::fake {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // Equal sizes are checked first because strncasecmp is given one length for both views, which
  // need not end in a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (sameName(field, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// Decodes a chunked body; nullopt when it is malformed or does not end with the last chunk.
std::optional<std::string> decodeChunked(std::string_view rest) {
  std::string body;
  for (;;) {
    size_t line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) {
      return std::nullopt;
    }
    std::string size_text(rest.substr(0, line_end));
    rest.remove_prefix(line_end + 2);
    size_t consumed = 0;
    unsigned long long size = 0;
    try {
      size = std::stoull(size_text, &consumed, 16);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // stoull stops at the first character that is not a hex digit, so "5;x" consumes 1 of 3
    // characters and is refused: chunk extensions are not accepted.
    if (consumed != size_text.size()) {
      return std::nullopt;
    }
    if (size == 0) {
      // Only the closing blank line may follow the zero chunk, so trailers and stray bytes count
      // as malformed. "5\r\nhello\r\n0\r\n\r\n" decodes to "hello".
      return rest == "\r\n" ? std::optional<std::string>(body) : std::nullopt;
    }
    if (rest.size() < size + 2 || rest.substr(size, 2) != "\r\n") {
      return std::nullopt;
    }
    body.append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

}  // namespace

void FakeRequestSource::headerValues(std::string_view name,
                                     std::vector<std::string_view>& out) const {
  for (const auto& [field, value] : headers) {
    if (sameName(field, name)) {
      // Appends without clearing `out`; the views point into `headers` and last only as long as
      // its strings stay unchanged.
      out.push_back(value);
    }
  }
}

Result<size_t> FakeRequestSource::readBody(char* buffer, size_t size) {
  // At the end of the body this comes to 0, which is the end-of-body result.
  size_t n = std::min(size, body.size() - body_offset);
  body.copy(buffer, n, body_offset);
  body_offset += n;
  return n;
}

bool FakeRequestSource::waitCancelled(std::chrono::milliseconds /*timeout*/) const {
  return client_gone;
}

Status FakeResponseSink::nextCall() {
  ++calls;
  // The hook runs before the failure test, so it can still make this very call fail. Calls count
  // from 1: fail_from_call 3 lets two succeed and fails every later one, and 0 turns failing off.
  if (before_call) {
    before_call(calls);
  }
  if (fail_from_call != 0 && calls >= fail_from_call) {
    return Error("fake sink: client gone");
  }
  return okStatus();
}

Status FakeResponseSink::writeAll(std::span<const std::string_view> parts) {
  RETURN_IF_ERROR(nextCall());
  for (std::string_view part : parts) {
    written.append(part);
  }
  return okStatus();
}

Status FakeResponseSink::sendFile(int fd, uint64_t offset, uint64_t length) {
  RETURN_IF_ERROR(nextCall());
  // Recorded before any reading, so a send that fails in the loop below is still listed.
  send_file_lengths.push_back(length);
  char buffer[65536];
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, sizeof buffer));
    ssize_t n = pread(fd, buffer, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return systemError("fake sink: pread", errno);
    }
    // End of file must be an error here, as `length` would otherwise never reach 0. Bytes already
    // read stay in `written`.
    if (n == 0) {
      return Error("fake sink: file shorter than the length sent");
    }
    written.append(buffer, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return okStatus();
}

std::optional<std::string> Answer::header(std::string_view name) const {
  return findHeader(headers, name);
}

Answer parseWireAnswer(std::string_view wire, bool head_request) {
  Answer answer;
  answer.streamed = true;
  size_t head_end = wire.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    answer.problem = "no end of head";
    return answer;
  }
  // The two extra characters keep the last line's "\r\n", so each line in the head, the last
  // included, ends the same way and the searches below find it.
  std::string_view head = wire.substr(0, head_end + 2);
  std::string_view rest = wire.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  head.remove_prefix(line_end + 2);
  // "HTTP/1.1 " takes 9 characters and the status 3 more, hence the minimum of 12.
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) {
    answer.problem = "bad status line: " + std::string(status_line);
    return answer;
  }
  answer.status = std::stoi(std::string(status_line.substr(9, 3)));
  while (!head.empty()) {
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) {
      answer.problem = "bad header line: " + std::string(line);
      return answer;
    }
    answer.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(line.substr(colon + 2)));
  }
  if (head_request || !statusHasBody(answer.status)) {
    if (!rest.empty()) {
      answer.problem = "bytes after a head that allows no body";
    }
    return answer;
  }
  auto encoding = answer.header("Transfer-Encoding");
  if (encoding && *encoding == "chunked") {
    auto body = decodeChunked(rest);
    if (!body) {
      answer.problem = "malformed chunked body";
      return answer;
    }
    answer.body = std::move(*body);
  } else {
    answer.body = std::string(rest);
  }
  return answer;
}

FakeExchange::FakeExchange(std::string method, std::string_view target, HeaderList headers)
    : response_(&sink_, method == "HEAD") {
  source_.headers = std::move(headers);
  auto request = Request::make(std::move(method), target, &source_, "127.0.0.1:40000");
  if (!request.ok()) {
    throw std::invalid_argument("FakeExchange: " + request.error().message());
  }
  request_.emplace(std::move(request).value());
}

Answer FakeExchange::answer() {
  if (response_.committed()) {
    // The stream is ended once only, so asking for the answer again adds nothing to the sink.
    if (!finished_) {
      finished_ = true;
      (void)response_.finishStream();
    }
    return parseWireAnswer(sink_.written, response_.headRequest());
  }
  Answer answer;
  answer.status = response_.status();
  answer.headers = response_.headers();
  bool has_body = statusHasBody(answer.status);
  // An uncommitted response gets its length filled in here; for HEAD the header stays while the
  // body is left out.
  if (has_body && !answer.has("Content-Length")) {
    answer.headers.emplace_back("Content-Length", std::to_string(response_.bodyBytes()));
  }
  if (has_body && !response_.headRequest()) {
    answer.body = std::string(response_.body());
  }
  return answer;
}

}  // namespace zandel::fake
