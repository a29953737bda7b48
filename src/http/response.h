// The response as a handler builds it.
//
// A handler sets the status and headers, then either hands over a complete body (send, error),
// which the connection writes after the handler returns, or streams: the first write() or
// sendFile() commits the head (with Content-Length when the handler set one, chunked otherwise)
// and every further call writes through to the client, blocking the worker (a file range the
// client cannot take at once is left to the connection to send, with what follows it, in order).
// Writes fail once the client has gone or stops reading; handlers then stop. For HEAD requests
// bodies are counted but not sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zandel {

// A connection released by the HTTP server to another protocol (http/upgrade.h, which only the
// code that speaks that protocol includes).
struct UpgradedConnection;
// Takes over a released connection; runs on the connection's I/O thread and must not block.
using UpgradeHandler = std::function<void(std::unique_ptr<UpgradedConnection>)>;

// The connection side of a streamed response.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Writes every part, in order, as one gathered write where the platform allows.
  virtual Status writeAll(std::span<const std::string_view> parts) = 0;
  // Sends `length` bytes of the file `fd` from `offset` (sendfile where possible). The sink may
  // keep a duplicate of `fd` to finish the send after the call returns.
  virtual Status sendFile(int fd, uint64_t offset, uint64_t length) = 0;
};

class Response {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  Response(ResponseSink* sink, bool head_request) : sink_(sink), head_request_(head_request) {}

  void setStatus(int status) { status_ = status; }
  [[nodiscard]] int status() const { return status_; }

  // Replaces every field of that name (case-insensitive) with one field.
  void setHeader(std::string_view name, std::string value);
  void addHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  // The first value of the field, or nullptr.
  [[nodiscard]] const std::string* header(std::string_view name) const;
  [[nodiscard]] const Headers& headers() const { return headers_; }

  // A complete body with the current status; the connection sends it with Content-Length.
  void send(std::string body);
  // Like send() for bytes that outlive the response (embedded files): nothing is copied.
  void sendStatic(std::string_view body);
  // The plain-text error answer: status, text/plain, nosniff, the message and a line end.
  void error(int status, std::string_view message);
  // A redirect with the given status, as a standard server writes it.
  void redirect(std::string_view location, int status);

  // Streaming. The first call commits the head.
  Status write(std::string_view data);
  Status sendFile(int fd, uint64_t offset, uint64_t length);
  // Commits the head without a body yet (for answers whose body the handler streams later).
  Status commit();

  [[nodiscard]] bool committed() const { return committed_; }

  // For routes marked as upgrades (RoutePolicy::upgrade): instead of an answer, the connection
  // hands its socket, the bytes read past the head and the head itself to `handler` once this
  // handler has returned. Nothing else may be sent on this response.
  void switchProtocols(UpgradeHandler handler) { upgrade_ = std::move(handler); }
  [[nodiscard]] bool upgradeRequested() const { return static_cast<bool>(upgrade_); }
  UpgradeHandler takeUpgradeHandler() { return std::exchange(upgrade_, nullptr); }

  // For a handler run first on an I/O thread (Dispatch::inlineFirst) that finds it must block:
  // true means the request runs again from the start on a worker, and the handler returns at
  // once without answering. False where blocking is allowed; the handler then goes on.
  bool retryOnWorker() {
    retry_requested_ = retry_allowed_;
    return retry_requested_;
  }
  // Set by the connection around the first run.
  void allowRetryOnWorker(bool allowed) { retry_allowed_ = allowed; }
  [[nodiscard]] bool retryRequested() const { return retry_requested_; }
  [[nodiscard]] bool headRequest() const { return head_request_; }
  // The complete body, when the handler did not stream.
  [[nodiscard]] std::string_view body() const;
  [[nodiscard]] bool chunked() const { return chunked_; }
  // A streamed body with a declared Content-Length that the handler did not fill.
  [[nodiscard]] bool streamIncomplete() const {
    return committed_ && !head_request_ && declared_length_ != UINT64_MAX &&
           body_bytes_ < declared_length_;
  }
  // Bytes of body the handler produced (for HEAD too).
  [[nodiscard]] uint64_t bodyBytes() const { return body_bytes_; }
  // The connection must close after this response (set by the connection or a handler).
  void setCloseConnection() { close_ = true; }
  [[nodiscard]] bool closeConnection() const { return close_; }
  // For HTTP/1.0 peers, which know neither chunked bodies nor implicit keep-alive.
  void setHttp10(bool keep_alive) {
    http10_ = true;
    close_ = close_ || !keep_alive;
  }

  // Serialises the status line and headers (with Date, Content-Length or chunking, Connection).
  [[nodiscard]] std::string serializeHead(std::string_view date);
  // Writes the last chunk of a chunked stream; called by the connection after the handler.
  Status finishStream();

 private:
  Status commitHead();

  ResponseSink* sink_;
  bool head_request_;
  int status_ = 200;
  Headers headers_;
  std::variant<std::string, std::string_view> body_;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool http10_ = false;
  uint64_t body_bytes_ = 0;
  uint64_t declared_length_ = UINT64_MAX;
  bool retry_allowed_ = false;
  bool retry_requested_ = false;
  UpgradeHandler upgrade_;
};

// The standard reason phrase of a status code ("Not Found").
std::string_view statusText(int status);
// The current time as an HTTP date ("Sun, 20 Dec 2026 02:22:43 GMT"), cached per second.
std::string_view httpDateNow();

}  // namespace zandel
