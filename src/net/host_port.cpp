#include "net/host_port.h"

namespace net {

std::string joinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

std::string formatEndpoint(const boost::asio::ip::address& address, uint16_t port) {
  return joinHostPort(address.to_string(), port);
}

bool isIpLiteral(std::string_view host) {
  // Winsock's parser, which Asio uses on Windows, takes "[::1]" too; brackets are not part of one.
  if (host.find('[') != std::string_view::npos) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace net
