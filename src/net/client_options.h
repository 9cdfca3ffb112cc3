// Options shared by the WebSocket client and httpGet.
#pragma once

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
};

}  // namespace net
