/*
 * Reduces an address, given as text or as a socket structure, to its raw bytes in network order
 * and tests them against non-public ranges. Both entry points share one check per family, and the
 * IPv6 check hands IPv4-mapped addresses to the IPv4 one, so the same address gets the same
 * verdict in either form. Input that fits neither family is answered with false, and no names are
 * resolved.
 */
#include "notes/public_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace zandel {
namespace {

bool isPublicV4(const std::array<uint8_t, 4>& a) {
  const uint32_t n = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  struct Block {
    uint32_t network;
    int prefix;
  };
  static constexpr Block kBlocked[] = {
      {0x00000000, 8},   // "this network", the unspecified address included
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xE0000000, 3},   // multicast, reserved and broadcast
  };
  for (const Block& block : kBlocked) {
    const uint32_t mask = ~uint32_t{0} << (32 - block.prefix);
    if ((n & mask) == block.network) {
      return false;
    }
  }
  return true;
}

bool isPublicV6(const std::array<uint8_t, 16>& a) {
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    return isPublicV4({a[12], a[13], a[14], a[15]});
  }
  bool zero_head = true;
  for (int i = 0; i < 15; ++i) {
    zero_head = zero_head && a[i] == 0;
  }
  if (zero_head && (a[15] == 0 || a[15] == 1)) {
    return false;  // unspecified, loopback
  }
  if ((a[0] & 0xFE) == 0xFC) {
    return false;  // unique local
  }
  // The mask keeps the top two bits of the second byte, which covers fe80 through febf.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) {
    return false;  // link-local unicast
  }
  if (a[0] == 0xFF) {
    return false;  // multicast of every scope
  }
  return true;
}

}  // namespace

bool isPublicIP(std::string_view address) {
  if (address.empty() || address.size() > INET6_ADDRSTRLEN) {
    return false;
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
    return isPublicV4(v4);
  }
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
    return isPublicV6(v6);
  }
  return false;
}

bool isPublicSocketAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr) {
    return false;
  }
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    // Copying avoids alignment and aliasing trouble; sin_addr is already in network order, as
    // isPublicV4 expects.
    std::memcpy(&in, address, sizeof in);
    std::array<uint8_t, 4> v4{};
    std::memcpy(v4.data(), &in.sin_addr, 4);
    return isPublicV4(v4);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<uint8_t, 16> v6{};
    std::memcpy(v6.data(), &in6.sin6_addr, 16);
    return isPublicV6(v6);
  }
  return false;
}

}  // namespace zandel
