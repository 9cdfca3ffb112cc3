// The LiveKit server URL as the user gives it, and the two URLs built from it: the signalling
// WebSocket target and the HTTP validation URL. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace net {

// One query parameter; names and values are percent-encoded when the query is built.
struct QueryParam {
  std::string name;
  std::string value;
};
using Query = std::vector<QueryParam>;

struct ServerUrl {
  bool secure = false;      // wss or https
  std::string host;         // lower case; an IPv6 literal without brackets
  uint16_t port = 0;        // the port to dial: the written one, else 80 or 443
  bool portWritten = false;
  std::string pathPrefix;   // "" or "/a/b": starts with '/', never ends with '/'

  // "host[:port]" for the Host header and URLs: brackets around IPv6, the port only when written.
  std::string authority() const;
};

// Accepts ws, wss, http and https (http maps to ws, https to wss), a host, an optional port and an
// optional path prefix. Fails with a message naming the URL for any other scheme, an empty host, a
// bad port, a query, a fragment or user info.
util::Result<ServerUrl> parseServerUrl(std::string_view text);

// "a=1&b=x%20y", in the given order; "" for no parameters.
std::string buildQuery(const Query& query);

// "<prefix>/rtc?<query>": the request target of the signalling WebSocket ("?" only with parameters).
std::string signallingTarget(const ServerUrl& server, const Query& query);

// "http[s]://<authority><prefix>/rtc/validate?<query>": where to ask why a join was refused.
std::string validateUrl(const ServerUrl& server, const Query& query);

}  // namespace net
