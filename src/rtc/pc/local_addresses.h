// The local addresses host candidates are gathered on (RFC 8445 5.1.1.1): every address of every
// interface that is up.
#pragma once

#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared first

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <vector>

#include "util/error.h"

struct sockaddr;

namespace rtc {

// Every address of an interface that is up, IPv4 and IPv6, loopback included, each once, in the
// order the system lists them. Fails only when the system cannot list the interfaces; the text is
// the system's. Any thread.
util::Result<std::vector<boost::asio::ip::address>> listLocalAddresses();

// Whether a host candidate on this address can be useful. Refused: the unspecified and multicast
// addresses, and IPv6 link-local ones (fe80::/10), which are only reachable with a scope id that a
// candidate cannot carry (RFC 8445 5.1.1.1 excludes them unless the peer is on the same link).
bool usableHostAddress(const boost::asio::ip::address& address);

// An IPv4 or IPv6 socket address as Asio's address; nullopt for null and for other families.
std::optional<boost::asio::ip::address> addressOfSockaddr(const sockaddr* address);

}  // namespace rtc
