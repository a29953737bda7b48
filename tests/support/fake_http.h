// In-memory stand-ins for the connection behind Request and Response, so that handlers can be
// driven without sockets and their answers inspected as a client would see them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace zandel::fake {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Request headers and body from fields the test fills in.
class FakeRequestSource : public RequestSource {
 public:
  HeaderList headers;
  std::string body;
  size_t body_offset = 0;
  bool client_gone = false;

  void headerValues(std::string_view name, std::vector<std::string_view>& out) const override;
  Result<size_t> readBody(char* buffer, size_t size) override;
  bool bodyComplete() const override { return body_offset == body.size(); }
  bool cancelled() const override { return client_gone; }
  bool waitCancelled(std::chrono::milliseconds timeout) const override;
};

// Captures every byte a streamed response writes, sendFile included (read with pread).
class FakeResponseSink : public ResponseSink {
 public:
  std::string written;
  // writeAll and sendFile calls so far.
  int calls = 0;
  // When not 0, that call (counting from 1) and every later one fail as if the client had gone.
  int fail_from_call = 0;
  // Called with the call's number before each call is carried out.
  std::function<void(int)> before_call;
  std::vector<uint64_t> send_file_lengths;

  Status writeAll(std::span<const std::string_view> parts) override;
  Status sendFile(int fd, uint64_t offset, uint64_t length) override;

 private:
  Status nextCall();
};

// An answer as the client receives it, whether the handler streamed it or not.
struct Answer {
  int status = 0;
  HeaderList headers;
  std::string body;
  bool streamed = false;
  // Set when the streamed bytes were not a well-formed answer.
  std::string problem;

  // The first value of the field (case-insensitive), or nullopt.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const { return header(name).has_value(); }
};

// Parses a whole answer as written on the wire; chunked bodies are decoded.
Answer parseWireAnswer(std::string_view wire, bool head_request);

// One request and its response, wired to the fakes. Not movable: the request points at its
// source and the response at its sink.
class FakeExchange {
 public:
  FakeExchange(std::string method, std::string_view target, HeaderList headers = {});
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  Request& request() { return *request_; }
  Response& response() { return response_; }
  FakeRequestSource& source() { return source_; }
  FakeResponseSink& sink() { return sink_; }

  // Finishes the stream as the connection would and returns the answer: for a streamed answer
  // the captured bytes parsed; otherwise status, headers and body from the response, with the
  // Content-Length the connection adds and no body where none is sent (HEAD, 304, ...).
  Answer answer();

 private:
  FakeRequestSource source_;
  FakeResponseSink sink_;
  std::optional<Request> request_;
  Response response_;
  bool finished_ = false;
};

}  // namespace zandel::fake
