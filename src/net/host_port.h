// Formatting of network endpoints the way Go's net.JoinHostPort does: "ip:port", "[v6]:port".
// Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace net {

// "host:port", with brackets around a host that contains ':' (an IPv6 literal).
std::string joinHostPort(std::string_view host, uint16_t port);

// "1.2.3.4:5" or "[2001:db8::1]:5"; a scoped IPv6 address keeps its "%zone".
std::string formatEndpoint(const boost::asio::ip::address& address, uint16_t port);

// True for an IPv4 or IPv6 literal (without brackets).
bool isIpLiteral(std::string_view host);

}  // namespace net
