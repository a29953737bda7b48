// Which addresses the image proxy may connect to.
#include "notes/public_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace zandel {
namespace {

// One row drives both tests: the text as it is handed to isPublicIP, and the verdict that both
// forms of the address must give.
struct Case {
  const char* address;
  bool is_public;
};

constexpr Case kCases[] = {
    {"", false},
    {"not an address", false},
    {"8.8.8.8", true},
    {"1.1.1.1", true},
    {"203.0.113.7", true},  // documentation range: allowed, which the namespace tests rely on
    {"198.51.100.1", true},
    {"127.0.0.1", false},
    {"127.255.255.254", false},
    {"10.1.2.3", false},
    {"172.16.0.1", false},
    {"172.31.255.255", false},
    {"172.32.0.1", true},
    {"192.168.1.1", false},
    {"169.254.169.254", false},
    {"100.64.0.1", false},
    {"100.127.255.255", false},
    {"100.128.0.1", true},
    {"0.0.0.0", false},
    {"0.1.2.3", false},
    {"192.0.0.8", false},
    {"192.0.1.1", true},
    {"198.18.0.1", false},
    {"198.19.255.255", false},
    {"198.20.0.1", true},
    {"224.0.0.1", false},
    {"239.1.2.3", false},
    {"240.0.0.1", false},
    {"255.255.255.255", false},
    {"223.255.255.255", true},
    {"::1", false},
    {"::", false},
    {"fc00::1", false},
    {"fd12:3456::1", false},
    {"fe80::1", false},
    {"febf::1", false},
    {"fec0::1", true},
    {"ff02::1", false},
    {"ff0e::1", false},
    {"2001:4860:4860::8888", true},
    {"2001:db8::1", true},
    {"::ffff:127.0.0.1", false},
    {"::ffff:10.0.0.1", false},
    {"::ffff:169.254.169.254", false},
    {"::ffff:100.64.0.1", false},
    {"::ffff:8.8.8.8", true},
    {"::ffff:7f00:1", false},
    {"fe80::1%eth0", false},  // zoned addresses are not parsed, so not public
    {"127.1", false},         // shorthand forms do not parse
};

// Text that is no address at all must give false, so a caller needs no separate parse check.
TEST(PublicAddressTest, TextAddresses) {
  for (const Case& c : kCases) {
    EXPECT_EQ(isPublicIP(c.address), c.is_public) << c.address;
  }
}

TEST(PublicAddressTest, SocketAddressesAgreeWithTheTextForm) {
  for (const Case& c : kCases) {
    sockaddr_in in{};
    sockaddr_in6 in6{};
    if (inet_pton(AF_INET, c.address, &in.sin_addr) == 1) {
      in.sin_family = AF_INET;
      EXPECT_EQ(isPublicSocketAddress(reinterpret_cast<sockaddr*>(&in), sizeof in), c.is_public)
          << c.address;
      // A truncated address is never public.
      EXPECT_FALSE(isPublicSocketAddress(reinterpret_cast<sockaddr*>(&in), sizeof in - 1));
    } else if (inet_pton(AF_INET6, c.address, &in6.sin6_addr) == 1) {
      in6.sin6_family = AF_INET6;
      EXPECT_EQ(isPublicSocketAddress(reinterpret_cast<sockaddr*>(&in6), sizeof in6), c.is_public)
          << c.address;
    }
  }
  // A family other than IPv4 and IPv6 is refused even at full length, and a null pointer with
  // length 0 must give false.
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  EXPECT_FALSE(isPublicSocketAddress(&unix_family, sizeof unix_family));
  EXPECT_FALSE(isPublicSocketAddress(nullptr, 0));
}

}  // namespace
}  // namespace zandel
