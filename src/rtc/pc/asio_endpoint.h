// Between the ICE engine's endpoints (plain bytes, no Asio) and Asio's, for the path units.
#pragma once

#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared first

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <algorithm>

#include "rtc/ice/endpoint.h"

namespace rtc {

inline boost::asio::ip::address toAddress(const ice::Endpoint& endpoint) {
  namespace ip = boost::asio::ip;
  if (!endpoint.v6) {
    ip::address_v4::bytes_type bytes;
    std::copy_n(endpoint.ip.begin(), bytes.size(), bytes.begin());
    return ip::address_v4(bytes);
  }
  ip::address_v6::bytes_type bytes;
  std::copy_n(endpoint.ip.begin(), bytes.size(), bytes.begin());
  return ip::address_v6(bytes);
}

inline boost::asio::ip::udp::endpoint toUdpEndpoint(const ice::Endpoint& endpoint) {
  return {toAddress(endpoint), endpoint.port};
}

inline ice::Endpoint toIceEndpoint(const boost::asio::ip::udp::endpoint& endpoint) {
  if (endpoint.address().is_v4()) {
    return ice::Endpoint::fromV4(endpoint.address().to_v4().to_bytes(), endpoint.port());
  }
  return ice::Endpoint::fromV6(endpoint.address().to_v6().to_bytes(), endpoint.port());
}

}  // namespace rtc
