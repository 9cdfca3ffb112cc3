// Text forms of socket addresses as the status lines show them: "127.0.0.1:5000", "[::1]:5000",
// "[fe80::1%eth0]:5000". IPv4-mapped IPv6 addresses print as IPv4, as a dual-stack socket's peers
// are IPv4 clients.
#pragma once

#include "util/socket_headers.h"

#include <cstdint>
#include <string>

namespace app {

// The IP part alone: dotted decimal, or IPv6 compressed in lower case (RFC 5952 section 4) with
// "%zone" when the scope id is set. Empty for an address family other than AF_INET/AF_INET6.
std::string formatIp(const sockaddr* address);

// host:port with an IPv6 host in square brackets. Empty for an unknown family.
std::string formatHostPort(const sockaddr* address);

// RFC 5952 text of 16 address bytes (no zone, no IPv4 special case).
std::string formatIpv6(const uint8_t (&bytes)[16]);

// True for ::ffff:a.b.c.d (RFC 4291 section 2.5.5.2).
bool isV4Mapped(const uint8_t (&bytes)[16]);

}  // namespace app
