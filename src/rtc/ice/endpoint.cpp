/*
 * Converts IP endpoints between raw bytes, text and the Endpoint struct, leaning on inet_pton and
 * inet_ntop for the address forms.
 */
#include "rtc/ice/endpoint.h"

#include "util/socket_headers.h"

namespace rtc::ice {

Endpoint Endpoint::fromV4(std::array<uint8_t, 4> address, uint16_t port) {
  Endpoint endpoint;
  // Fills the first 4 bytes; the other 12 keep the zeros of the initializer, which comparison
  // depends on.
  std::copy(address.begin(), address.end(), endpoint.ip.begin());
  endpoint.port = port;
  return endpoint;
}

Endpoint Endpoint::fromV6(std::array<uint8_t, 16> address, uint16_t port) {
  Endpoint endpoint;
  endpoint.ip = address;
  endpoint.v6 = true;
  endpoint.port = port;
  return endpoint;
}

std::string Endpoint::ipText() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), text, sizeof text) == nullptr) return {};
  return text;
}

std::string Endpoint::toString() const {
  std::string text = v6 ? "[" + ipText() + "]" : ipText();
  return text + ":" + std::to_string(port);
}

util::Result<Endpoint> parseIpAddress(std::string_view text, uint16_t port) {
  // inet_pton needs a terminated string; 45 characters is the longest IPv6 text form.
  if (text.empty() || text.size() > 45) return util::fail("not an IP address: " + std::string(text));
  std::string terminated(text);
  Endpoint endpoint;
  endpoint.port = port;
  // A colon occurs in every IPv6 literal and in no IPv4 one, so it picks the parser: "::1" goes to
  // AF_INET6, while "localhost" goes to AF_INET and fails there.
  if (terminated.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, terminated.c_str(), endpoint.ip.data()) == 1) return endpoint;
  } else if (inet_pton(AF_INET6, terminated.c_str(), endpoint.ip.data()) == 1) {
    endpoint.v6 = true;
    return endpoint;
  }
  return util::fail("not an IP address: " + terminated);
}

}  // namespace rtc::ice
