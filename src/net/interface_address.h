// The machine's own addresses, for the ICE agent's host candidates.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/error.h"

namespace net {

struct InterfaceAddress {
  std::string interfaceName;  // "eth0", "lo"
  boost::asio::ip::address address;
  bool loopback = false;
};

// The IPv4 and IPv6 addresses of every interface that is up, loopback included (flagged), in the
// order the system lists them. IPv6 link-local addresses (fe80::/10) are left out: they need a scope
// and no server can reach them. Fails with "getifaddrs: <errno text>". Callable from any thread.
util::Result<std::vector<InterfaceAddress>> localInterfaceAddresses();

}  // namespace net
