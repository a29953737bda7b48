/*
 * Wraps a request handler so that it runs only after the Basic credentials in the Authorization
 * header match an app password. The header is split and Base64-decoded, checkAppPassword()
 * decides, and the user name and role go into the request context for the inner handler. The login
 * limiter is consulted before the check and charged only after a refusal.
 */
#include "dav/auth.h"

#include <array>

#include "auth/accounts.h"
#include "auth/rate_limiter.h"
#include "base/log.h"
#include "base/strings.h"
#include "dav/app_passwords.h"

namespace zandel {
namespace {

constexpr std::string_view kChallenge = R"(Basic realm="Zandel", charset="UTF-8")";

// Collects six bits per character and emits a byte once eight are there: "TWE=" loses its padding,
// gives 18 bits, yields "Ma" and ignores the two left over. A character outside the alphabet,
// blanks included, fails the whole text.
std::optional<std::string> decodeBase64(std::string_view text) {
  static const std::array<int8_t, 256> values_of = [] {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < kAlphabet.size(); ++i) {
      table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return table;
  }();
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
  }
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    int value = values_of[c];
    if (value < 0) {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  if (count >= 6) {
    return std::nullopt;  // a lone sixth of a byte is no encoding of anything
  }
  return out;
}

void challenge(Response& response) {
  response.setHeader("WWW-Authenticate", std::string(kChallenge));
  response.error(401, "Unauthorized");
}

}  // namespace

std::optional<BasicCredentials> parseBasicAuthorization(std::string_view value) {
  value = trimBlanks(value);
  size_t space = value.find(' ');
  if (space == std::string_view::npos ||
      !equalsIgnoringAsciiCase(value.substr(0, space), "basic")) {
    return std::nullopt;
  }
  std::optional<std::string> decoded = decodeBase64(trimBlanks(value.substr(space + 1)));
  if (!decoded) {
    return std::nullopt;
  }
  // Split at the first colon, so "ann:a:b" is user "ann" with password "a:b"; a user name cannot
  // contain a colon here.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Handler davAuth(Handler next) {
  return [next = std::move(next)](Request& request, Response& response) {
    std::string_view header = request.header("Authorization");
    if (header.empty()) {
      return challenge(response);  // the usual first request of a client: no attempt yet
    }
    std::string client = getClientIP(request);
    RateLimiter& limiter = loginLimiter();
    // The Allow() call below is reached only by refused credentials, so a client that sends a
    // right password with every request does not spend its attempts.
    if (!limiter.wouldAllow(client)) {
      response.setHeader("Retry-After", "60");
      return response.error(429, "Too many requests");
    }
    std::optional<BasicCredentials> credentials = parseBasicAuthorization(header);
    std::optional<AppPasswordUser> user;
    // A header that cannot be parsed leaves user empty and is treated like a refused password; a
    // database error answers 500 without charging the client.
    if (credentials) {
      auto checked = checkAppPassword(credentials->username, credentials->password);
      if (!checked.ok()) {
        return response.error(500, "Internal Server Error");
      }
      user = std::move(checked).value();
    }
    if (!user) {
      (void)limiter.Allow(client);
      // The name is not logged: it comes from outside and may hold anything.
      logLine("[LOGIN] app password refused from %s", client.c_str());
      return challenge(response);
    }
    request.setContext(contextKey::username, std::move(user->username));
    request.setContext(contextKey::role, std::move(user->role));
    next(request, response);
  };
}

}  // namespace zandel
