// IP addresses and CIDR ranges, for deciding which peers are trusted proxies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zandel {

// An IPv4 or IPv6 network: "127.0.0.0/8", "::1", "10.1.2.3" (a single address).
class IpRange {
 public:
  static Result<IpRange> parse(std::string_view text);
  // True when `address` (plain text, no port; IPv4-mapped IPv6 counts as IPv4) lies inside.
  [[nodiscard]] bool contains(std::string_view address) const;

 private:
  struct Address {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
  };
  static std::optional<Address> parseAddress(std::string_view text);

  Address network_;
  int prefix_ = 0;
};

}  // namespace zandel
