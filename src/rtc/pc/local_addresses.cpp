/*
 * Converts system socket addresses to Asio's type and decides which can serve as host candidates;
 * the platform listings pass each entry through both, in that order.
 */
#include "rtc/pc/local_addresses.h"

#include <cstring>

#include "util/socket_headers.h"

namespace rtc {

namespace ip = boost::asio::ip;

std::optional<ip::address> addressOfSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copied instead of cast, because a sockaddr pointer does not promise sockaddr_in's alignment.
    std::memcpy(&in, sa, sizeof in);
    // address_v4 takes the number in host byte order.
    return ip::address_v4(ntohl(in.sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
    return ip::address_v6(bytes);
  }
  return std::nullopt;
}

bool usableHostAddress(const ip::address& address) {
  if (address.is_unspecified() || address.is_multicast()) return false;
  if (address.is_v6()) {
    const ip::address_v6 v6 = address.to_v6();
    if (v6.is_link_local() || v6.is_v4_mapped()) return false;
  }
  return true;
}

}  // namespace rtc
