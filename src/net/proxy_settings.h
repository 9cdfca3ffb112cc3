// HTTP proxy settings from the environment and the choice of proxy for one connection.
// wss:// and https:// use HTTPS_PROXY, ws:// and http:// use HTTP_PROXY (the upper-case name wins
// over the lower-case one, as in Go); NO_PROXY lists the hosts reached directly. Every connection,
// plain or secure, goes through an HTTP CONNECT tunnel. Pure functions, callable from any thread
// (fromEnvironment reads the environment, which nothing in this program writes after start).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace net {

struct ProxySettings {
  std::string httpProxy;   // for ws:// and http://; "" for none
  std::string httpsProxy;  // for wss:// and https://; "" for none
  std::string noProxy;     // comma-separated, see noProxyMatches

  static ProxySettings fromEnvironment();
};

// Where to open the tunnel.
struct ProxyRoute {
  std::string host;           // lower case; IPv6 without brackets
  uint16_t port = 0;          // written port, else 80
  std::string authorization;  // "Basic <base64>" when the proxy URL had user info, else ""
  std::string shownUrl;       // "http://host:port" for error messages (no user info)
};

// True when a NO_PROXY value says to reach host:port directly. Entries are separated by commas and
// trimmed; "*" matches everything; "example.com" and ".example.com" both match example.com and every
// name under it; an entry with ":port" matches only that port; IP literals match exactly (IPv6 with
// or without brackets). Case-insensitive. Loopback hosts are not special.
bool noProxyMatches(std::string_view noProxy, std::string_view host, uint16_t port);

// The proxy to use for a connection to host:port, or nullopt to connect directly. A proxy value
// without a scheme means http://. Fails on a malformed proxy URL or a scheme other than http; the
// message never contains the proxy password.
util::Result<std::optional<ProxyRoute>> selectProxy(const ProxySettings& settings, bool secure,
                                                    std::string_view host, uint16_t port);

// RFC 4648 base64 with padding.
std::string base64Encode(std::string_view bytes);

}  // namespace net
