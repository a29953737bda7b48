// libFuzzer target: parses the input as a request head with the server's own parser, then runs
// what every request meets before its handler: the framing and Host rules, the target's
// decoding, the cookie and cross-site checks and the clean-path redirect, whose Location must
// never lead to another host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request.h"
#include "http/request_head.h"
#include "http/router.h"
#include "http/security_headers.h"

namespace {

// The parsed head as the request's connection side.
class HeadSource final : public zandel::RequestSource {
 public:
  explicit HeadSource(const zandel::RequestHead& head) : head_(head) {}
  void headerValues(std::string_view name, std::vector<std::string_view>& out) const override {
    head_.values(name, out);
  }
  zandel::Result<size_t> readBody(char* /*buffer*/, size_t /*size*/) override { return size_t{0}; }
  bool bodyComplete() const override { return true; }
  bool cancelled() const override { return false; }
  bool waitCancelled(std::chrono::milliseconds /*timeout*/) const override { return false; }

 private:
  const zandel::RequestHead& head_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = zandel::parseRequestHead(bytes, 64 * 1024);
  if (!parsed.ok() || zandel::headRefusalStatus(parsed->head) != 0) {
    return 0;
  }
  HeadSource source(parsed->head);
  auto request =
      zandel::Request::make(parsed->head.method, parsed->head.target, &source, "127.0.0.1:1");
  if (!request.ok()) {
    return 0;
  }
  for (const auto& [key, value] : request->queryPairs()) {
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      __builtin_trap();  // Request::make refuses these
    }
  }
  (void)request->cookie("session_token");
  (void)zandel::isCrossSiteWrite(*request, "example.com");
  std::string location = zandel::cleanPathLocation(request->rawPath());
  if (location.starts_with("//") || location.starts_with("/\\")) {
    __builtin_trap();  // an open redirect
  }
  return 0;
}
