/*
 * Formats socket addresses as text. formatHostPort adds the port to what formatIp returns, and
 * formatIp picks the form by address family. A family other than IPv4 or IPv6 gives an empty
 * string from both.
 */
#include "app/socket_address.h"

#include <cstdio>
#include <cstring>

#include "app/socket_platform.h"
#include "util/big_endian.h"

namespace app {
namespace {

std::string formatIpv4(const uint8_t* bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// Falls back to the number when the index has no interface name, so a zone is still shown.
std::string zoneName(uint32_t scopeId) {
  if (std::optional<std::string> name = interfaceName(scopeId)) return *name;
  return std::to_string(scopeId);
}

}  // namespace

bool isV4Mapped(const uint8_t (&bytes)[16]) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, kPrefix, sizeof kPrefix) == 0;
}

std::string formatIpv6(const uint8_t (&bytes)[16]) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = util::getU16(bytes + 2 * i);

  // RFC 5952 section 4.2: "::" replaces the longest run of two or more zero groups, the first
  // such run on a tie.
  int bestStart = -1;
  // Starting at 1 keeps a lone zero group from being shortened. For 1:0:0:2:0:0:3:4 both runs have
  // length 2, the first is kept, and the result is "1::2:0:0:3:4".
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }

  std::string text;
  char group[5];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // One less than the run, because the loop's own ++i steps over its last group.
      i += bestLength - 1;
      continue;
    }
    // No colon goes at the start or after "::", which already separates the groups.
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

std::string formatIp(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return formatIpv4(reinterpret_cast<const uint8_t*>(&v4->sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    uint8_t bytes[16];
    std::memcpy(bytes, &v6->sin6_addr, sizeof bytes);
    if (isV4Mapped(bytes)) return formatIpv4(bytes + 12);
    std::string text = formatIpv6(bytes);
    if (v6->sin6_scope_id != 0) text += "%" + zoneName(v6->sin6_scope_id);
    return text;
  }
  return {};
}

std::string formatHostPort(const sockaddr* address) {
  std::string ip = formatIp(address);
  // Past this check the family is IPv4 or IPv6, which the cast in the else branch relies on.
  if (ip.empty()) return {};
  uint16_t port = 0;
  if (address->sa_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  } else {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  }
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(port);
}

}  // namespace app
