// Which addresses the image proxy may connect to: public unicast internet addresses only.
#pragma once

#include <sys/socket.h>

#include <string_view>

namespace zandel {

// False for no address or an unparsable one, loopback, private (RFC 1918, fc00::/7),
// unspecified, link-local, multicast, and for IPv4 (also written as IPv4-mapped IPv6) in
// 0.0.0.0/8, 100.64.0.0/10, 192.0.0.0/24, 198.18.0.0/15 and everything from 224.0.0.0 up.
bool isPublicIP(std::string_view address);
// The same for a socket address (AF_INET or AF_INET6; any other family is not public).
bool isPublicSocketAddress(const sockaddr* address, socklen_t length);

}  // namespace zandel
