/*
 * Parses addresses and CIDR ranges into network-order bytes and tests membership by comparing
 * leading bits. Both the range and the tested address go through parseAddress, so they share one
 * form before any comparison. Text that does not parse is an Error in parse() but simply lies
 * outside the range in contains().
 */
#include "base/ip_range.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace zandel {

std::optional<IpRange::Address> IpRange::parseAddress(std::string_view text) {
  std::string copy(text);
  Address address;
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    std::memcpy(address.bytes.data(), &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) {
    return std::nullopt;
  }
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(&v6, kMappedPrefix, 12) == 0) {
    std::memcpy(address.bytes.data(), reinterpret_cast<const uint8_t*>(&v6) + 12, 4);
    return address;
  }
  address.v6 = true;
  std::memcpy(address.bytes.data(), &v6, 16);
  return address;
}

Result<IpRange> IpRange::parse(std::string_view text) {
  std::string_view host = text;
  std::optional<int> prefix;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    host = text.substr(0, slash);
    std::string_view digits = text.substr(slash + 1);
    int value = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return Error("invalid address range \"" + std::string(text) + "\"");
    }
    prefix = value;
  }
  std::optional<Address> address = parseAddress(host);
  if (!address) {
    return Error("invalid address \"" + std::string(text) + "\"");
  }
  int bits = address->v6 ? 128 : 32;
  if (prefix && (*prefix < 0 || *prefix > bits)) {
    return Error("invalid prefix length in \"" + std::string(text) + "\"");
  }
  IpRange range;
  range.network_ = *address;
  range.prefix_ = prefix.value_or(bits);
  return range;
}

bool IpRange::contains(std::string_view address_text) const {
  std::optional<Address> address = parseAddress(address_text);
  if (!address || address->v6 != network_.v6) {
    return false;
  }
  int full = prefix_ / 8;
  if (std::memcmp(address->bytes.data(), network_.bytes.data(), static_cast<size_t>(full)) != 0) {
    return false;
  }
  int rest = prefix_ % 8;
  // Whole-byte prefixes end here; for /128 the index below would be 16, past the array.
  if (rest == 0) {
    return true;
  }
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address->bytes[full] & mask) == (network_.bytes[full] & mask);
}

}  // namespace zandel
