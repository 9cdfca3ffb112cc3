/*
 * Turns TURN URLs into TurnServer values and back into text. parseTurnUrl() strips the scheme,
 * cuts off the query, splits host from port and settles the transport last, each step working on
 * what the one before left. turnServersFrom() runs it over a list and adds the credentials, which
 * the parser leaves empty and toString() omits.
 */
#include "rtc/turn/turn_server.h"

#include <charconv>

namespace rtc::turn {

const char* toString(TurnTransport transport) {
  switch (transport) {
    case TurnTransport::Udp: return "udp";
    case TurnTransport::Tcp: return "tcp";
    case TurnTransport::Tls: return "tls";
  }
  return "unknown";
}

std::string TurnServer::toString() const {
  // The host is stored without brackets, so they go back on here; otherwise its colons would run
  // into the one before the port.
  const bool v6 = host.find(':') != std::string::npos;
  std::string text = transport == TurnTransport::Tls ? "turns:" : "turn:";
  text += v6 ? "[" + host + "]" : host;
  text += ":" + std::to_string(port);
  // TLS prints as tcp because the "turns:" scheme already carries the difference, and
  // parseTurnUrl() refuses "turns:" with udp.
  text += transport == TurnTransport::Udp ? "?transport=udp" : "?transport=tcp";
  return text;
}

util::Result<TurnServer> parseTurnUrl(std::string_view url) {
  // url shrinks as parsing goes on; this copy lets every error quote the whole input.
  const std::string text(url);
  TurnServer server;
  bool secure = false;
  if (url.starts_with("turns:")) {
    secure = true;
    url.remove_prefix(6);
  } else if (url.starts_with("turn:")) {
    url.remove_prefix(5);
  } else {
    return util::fail("not a TURN URL: " + text);
  }

  std::string_view query;
  if (auto mark = url.find('?'); mark != std::string_view::npos) {
    query = url.substr(mark + 1);
    url = url.substr(0, mark);
  }
  std::string_view portText;
  if (url.starts_with("[")) {
    auto close = url.find(']');
    if (close == std::string_view::npos) return util::fail("TURN URL: unclosed IPv6 literal: " + text);
    server.host = std::string(url.substr(1, close - 1));
    std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return util::fail("TURN URL: junk after the host: " + text);
      portText = rest.substr(1);
      if (portText.empty()) return util::fail("TURN URL: empty port: " + text);
    }
  } else {
    // The first colon ends the host, so an IPv6 literal needs brackets: "turn:fe80::1" gives host
    // "fe80" and port text ":1", which fails below as a bad port.
    auto colon = url.find(':');
    server.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = url.substr(colon + 1);
      if (portText.empty()) return util::fail("TURN URL: empty port: " + text);
    }
  }
  if (server.host.empty()) return util::fail("TURN URL: no host: " + text);
  // This also stops what the splitting left in the host: "turn:user@host" fails on the '@'.
  for (char c : server.host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':';
    if (!ok) return util::fail("TURN URL: bad host: " + text);
  }

  server.port = secure ? kDefaultTurnsPort : kDefaultTurnPort;
  if (!portText.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // from_chars stops quietly at the first non-digit, so "3478x" is caught only by comparing end.
    // The range check must come before the narrowing cast, where 65536 would become 0.
    if (ec != std::errc{} || end != portText.data() + portText.size() || value == 0 || value > 65535) {
      return util::fail("TURN URL: bad port: " + text);
    }
    server.port = static_cast<uint16_t>(value);
  }

  bool tcp = secure;
  // A bare trailing "?" leaves the query empty and counts as no query.
  if (!query.empty()) {
    if (query == "transport=udp") {
      if (secure) return util::fail("TURN URL: TURN over DTLS is not supported: " + text);
      tcp = false;
    } else if (query == "transport=tcp") {
      tcp = true;
    } else {
      return util::fail("TURN URL: unknown parameter: " + text);
    }
  }
  server.transport = secure ? TurnTransport::Tls : tcp ? TurnTransport::Tcp : TurnTransport::Udp;
  return server;
}

std::vector<TurnServer> turnServersFrom(const std::vector<std::string>& urls, const std::string& username,
                                        const std::string& credential) {
  std::vector<TurnServer> servers;
  if (username.empty()) return servers;
  for (const std::string& url : urls) {
    auto server = parseTurnUrl(url);
    if (!server) continue;
    server->username = username;
    server->password = credential;
    servers.push_back(std::move(server.value()));
  }
  return servers;
}

}  // namespace rtc::turn
