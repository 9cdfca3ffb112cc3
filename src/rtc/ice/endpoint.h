// A transport address (IPv4 or IPv6 literal plus port) as the ICE code sees it. Deliberately free of
// Asio: the owner converts to and from its socket types.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace rtc::ice {

struct Endpoint {
  // Network byte order. An IPv4 address uses the first 4 bytes; the rest stay zero so that
  // comparison and hashing see one representation per address.
  std::array<uint8_t, 16> ip{};
  bool v6 = false;
  uint16_t port = 0;

  static Endpoint fromV4(std::array<uint8_t, 4> address, uint16_t port);
  static Endpoint fromV6(std::array<uint8_t, 16> address, uint16_t port);

  std::span<const uint8_t> addressBytes() const { return {ip.data(), v6 ? 16u : 4u}; }

  // "192.0.2.1" / "2001:db8::1" (RFC 5952 form from inet_ntop).
  std::string ipText() const;
  // "192.0.2.1:5000" / "[2001:db8::1]:5000".
  std::string toString() const;

  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// Parses an IP literal ("192.0.2.1", "2001:db8::1"; no brackets, no zone). Fails on anything else,
// host names included.
util::Result<Endpoint> parseIpAddress(std::string_view text, uint16_t port);

}  // namespace rtc::ice
