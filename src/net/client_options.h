// Options shared by the WebSocket client, httpGet and dialTcp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/proxy_settings.h"

namespace net {

// One extra request header, e.g. {"Authorization", "Bearer ..."}. Header values are never logged
// and never appear in error texts.
struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

struct ClientOptions {
  // PEM certificates trusted in addition to the system store (tests use their own CA).
  std::string extraCaPem;
  // nullopt: read the proxy variables from the environment at each connect.
  std::optional<ProxySettings> proxy;
  // Names that stand for these addresses (IP literals, tried in this order) without a lookup, as in
  // a hosts file of the client's own; for the proxy's name too. Tests use it: the system's resolver
  // is not theirs to change. Empty: every name is looked up.
  std::map<std::string, std::vector<std::string>> hosts;
};

}  // namespace net
