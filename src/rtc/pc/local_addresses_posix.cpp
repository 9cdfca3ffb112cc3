// listLocalAddresses on POSIX: getifaddrs.
#include "rtc/pc/local_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace rtc {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> toAddress(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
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

}  // namespace

util::Result<std::vector<ip::address>> listLocalAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return util::fail(std::strerror(errno));

  std::vector<ip::address> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    const std::optional<ip::address> address = toAddress(entry->ifa_addr);
    if (!address || !usableHostAddress(*address)) continue;
    if (std::find(addresses.begin(), addresses.end(), *address) != addresses.end()) continue;
    addresses.push_back(*address);
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace rtc
