/*
 * Walks the linked list from getifaddrs and copies the usable IPv4 and IPv6 entries into a vector,
 * which no longer depends on the list once it is freed.
 */
#include "net/interface_address.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "net/error_text.h"

namespace net {

util::Result<std::vector<InterfaceAddress>> localInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return util::fail("getifaddrs: " + errnoText(errno));

  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address can be listed with a null ifa_addr, so this test precedes
    // the reads of sa_family.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    InterfaceAddress item;
    item.interfaceName = entry->ifa_name;
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      // The socket address holds network byte order, whereas address_v4 takes a host-order
      // integer.
      item.address = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      const boost::asio::ip::address_v6 v6(bytes);
      if (v6.is_link_local()) continue;
      item.address = v6;
    } else {
      // Other families, such as link-layer entries, carry no IP address.
      continue;
    }
    out.push_back(std::move(item));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace net
