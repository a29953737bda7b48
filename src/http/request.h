// The request as a handler sees it.
//
// Handlers run in plain blocking style on a worker thread. The request head is parsed before the
// handler runs; the body is read through readSome()/readBody(): from memory when the connection
// read it before the handler started (short handlers), else from the socket, blocking the
// calling worker (streaming handlers). A read that makes no progress within the server's limit
// fails. A request knows when its client has gone away (cancelled()), so long operations can
// stop early. The connection behind a request is abstracted as a RequestSource, so handlers can
// be driven in unit tests without sockets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"

namespace zandel {

// Keys of the per-request values that the authentication wrappers set.
enum class contextKey { username, role, session };

// The connection side of a request: header lookup, body bytes and cancellation.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // Values of every header field named `name` (case-insensitive), in order of arrival.
  virtual void headerValues(std::string_view name, std::vector<std::string_view>& out) const = 0;
  // Reads up to `size` body bytes; 0 means the body has ended. Blocks.
  virtual Result<size_t> readBody(char* buffer, size_t size) = 0;
  // The whole body at once, when the connection already holds all of it, none of it has been
  // read and it has at most `limit` bytes; nullopt otherwise (then read it with readBody).
  virtual std::optional<std::string> takeWholeBody(size_t /*limit*/) { return std::nullopt; }
  virtual bool bodyComplete() const = 0;
  virtual bool cancelled() const = 0;
  // Blocks until the client has gone away or the timeout passes; true when it has gone.
  virtual bool waitCancelled(std::chrono::milliseconds timeout) const = 0;
};

// The body did not fit within the byte cap the handler read it with.
extern const Error errBodyTooLarge;

class Request {
 public:
  // `target` is the request target as sent ("/api/files?sub_dir=a"); returns an error when it
  // cannot be parsed (bad percent-escapes in the path, not origin- or absolute-form) or when
  // the decoded path or a decoded query key or value holds a NUL.
  static Result<Request> make(std::string method, std::string_view target, RequestSource* source,
                              std::string remote_address);

  [[nodiscard]] const std::string& method() const { return method_; }
  // The path with percent-escapes decoded, and the still-escaped form it came in.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& rawPath() const { return raw_path_; }
  [[nodiscard]] const std::string& rawQuery() const { return raw_query_; }
  // The first value of a query parameter, or "" when absent.
  [[nodiscard]] std::string queryValue(std::string_view key) const;
  [[nodiscard]] bool hasQuery(std::string_view key) const;
  // All decoded query pairs in order; malformed pairs are skipped.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& queryPairs() const;

  // The first value of a header field, or "" when absent.
  [[nodiscard]] std::string_view header(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> headerValues(std::string_view name) const;
  // The value of the first well-formed cookie named `name`.
  [[nodiscard]] std::optional<std::string> cookie(std::string_view name) const;
  // "host:port" of the peer, as the connection reported it.
  [[nodiscard]] const std::string& remoteAddress() const { return remote_address_; }

  // Reads up to `size` body bytes; 0 at the end of the body.
  Result<size_t> readSome(char* buffer, size_t size);
  // Reads the whole body; fails with errBodyTooLarge once more than `limit` bytes arrive.
  Result<std::string> readBody(size_t limit);

  [[nodiscard]] bool cancelled() const { return source_ != nullptr && source_->cancelled(); }
  bool waitCancelled(std::chrono::milliseconds timeout) const;

  void setContext(contextKey key, std::string value);
  // The value set for `key`, or nullptr.
  [[nodiscard]] const std::string* context(contextKey key) const;

 private:
  Request() = default;
  void parseQuery();

  std::string method_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::string remote_address_;
  RequestSource* source_ = nullptr;
  std::vector<std::pair<std::string, std::string>> query_;
  std::array<std::optional<std::string>, 3> context_;
};

// The error of a request whose client has gone away (or stalled past its limit): long
// operations stop with it, and nobody is left to read an answer.
extern const Error errRequestCancelled;
// errRequestCancelled once the request has been cancelled, else ok.
Status requestAlive(const Request& request);

// A stream that asks the request before every read and fails with errRequestCancelled once the
// client has gone, without reading.
class ctxReader final : public ByteStream {  // NOLINT(readability-identifier-naming)
 public:
  ctxReader(const Request& request, ByteStream& inner) : request_(request), inner_(inner) {}
  Result<size_t> read(char* buffer, size_t n) override;

 private:
  const Request& request_;
  ByteStream& inner_;
};

// Decodes %XX escapes; with `plus_as_space` also '+' (query strings). Fails on bad escapes.
std::optional<std::string> percentDecode(std::string_view text, bool plus_as_space);

}  // namespace zandel
