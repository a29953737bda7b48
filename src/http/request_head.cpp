#include "http/request_head.h"

#include <algorithm>

#include "base/strings.h"

namespace zandel {

const Error errHeadTooLarge = Error::sentinel("http: request head too large");

void RequestHead::values(std::string_view name, std::vector<std::string_view>& out) const {
  for (const auto& [field_name, value] : fields) {
    if (equalsIgnoringAsciiCase(field_name, name)) {
      out.emplace_back(value);
    }
  }
}

namespace {

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isHttpTokenChar(static_cast<unsigned char>(c));
  });
}

// Transfer-Encoding: a comma-separated list (empty elements allowed) of codings, each a token
// with optional ";" parameters. The body can be framed only when "chunked" comes last and once;
// any other coding is one this server cannot undo.
int transferEncodingRefusal(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> codings;
  bool chunked_with_parameters = false;
  for (std::string_view value : values) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view element = trimBlanks(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (element.empty()) {
        continue;
      }
      size_t semicolon = element.find(';');
      std::string_view name = trimBlanks(element.substr(0, semicolon));
      if (!isToken(name)) {
        return 400;
      }
      if (semicolon != std::string_view::npos && equalsIgnoringAsciiCase(name, "chunked")) {
        chunked_with_parameters = true;
      }
      codings.push_back(name);
    }
  }
  if (codings.empty() || chunked_with_parameters) {
    return 400;
  }
  auto chunked = std::count_if(codings.begin(), codings.end(), [](std::string_view coding) {
    return equalsIgnoringAsciiCase(coding, "chunked");
  });
  bool chunked_last = equalsIgnoringAsciiCase(codings.back(), "chunked");
  if (chunked > 1 || (chunked == 1 && !chunked_last)) {
    return 400;
  }
  return codings.size() == 1 && chunked_last ? 0 : 501;
}

}  // namespace

int headRefusalStatus(const RequestHead& head) {
  std::vector<std::string_view> values;
  head.values("Transfer-Encoding", values);
  if (!values.empty()) {
    if (int refusal = transferEncodingRefusal(values); refusal != 0) {
      return refusal;
    }
    // Two framings for one body: whichever one a proxy in front believed, the other one
    // would let a second request hide inside this one.
    std::vector<std::string_view> lengths;
    head.values("Content-Length", lengths);
    if (!lengths.empty()) {
      return 400;
    }
  }
  values.clear();
  head.values("Host", values);
  if (values.size() > 1 || (values.empty() && head.version >= 11)) {
    return 400;
  }
  return 0;
}

}  // namespace zandel
