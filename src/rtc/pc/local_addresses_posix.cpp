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

namespace ip = boost::asio::ip;

util::Result<std::vector<ip::address>> listLocalAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return util::fail(std::strerror(errno));

  std::vector<ip::address> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    // ifa_addr is null for an interface without an address; that and other families, such as
    // link-layer entries, come back as nullopt and are skipped below.
    const std::optional<ip::address> address = addressOfSockaddr(entry->ifa_addr);
    if (!address || !usableHostAddress(*address)) continue;
    // A linear search keeps the system's order, which a sorted set would lose.
    if (std::find(addresses.begin(), addresses.end(), *address) != addresses.end()) continue;
    addresses.push_back(*address);
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace rtc
