/*
 * Reduces a user-supplied URL to a ServerUrl and builds request targets from it. parseServerUrl
 * leaves the syntax to parseUrl, then narrows the result to what a server address may hold; the
 * builders join its pathPrefix to fixed paths and append the encoded query.
 */
#include "net/server_url.h"

#include "net/host_port.h"
#include "net/url.h"

namespace net {

std::string ServerUrl::authority() const {
  if (portWritten) return joinHostPort(host, port);
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

util::Result<ServerUrl> parseServerUrl(std::string_view text) {
  auto parsed = parseUrl(text);
  if (!parsed) return parsed.error();
  const Url& url = parsed.value();
  auto invalid = [&](std::string_view why) {
    return util::fail("invalid server URL \"" + std::string(text) + "\": " + std::string(why));
  };

  ServerUrl server;
  if (url.scheme == "wss" || url.scheme == "https") {
    server.secure = true;
  } else if (url.scheme != "ws" && url.scheme != "http") {
    return invalid("unsupported scheme \"" + url.scheme + "\" (use ws, wss, http or https)");
  }
  if (!url.userInfo.empty()) return invalid("user info is not supported");
  // The flags are tested, not the text, so a bare trailing '?' or '#' is refused too.
  if (url.hasQuery) return invalid("a query is not allowed");
  if (url.hasFragment) return invalid("a fragment is not allowed");

  server.host = url.host;
  server.portWritten = url.port.has_value();
  server.port = url.port.value_or(server.secure ? 443 : 80);
  // Trailing slashes go so that appending "/rtc" yields a single slash: "/a/" becomes "/a" and
  // then "/a/rtc"; "/" becomes empty.
  server.pathPrefix = url.path;
  while (!server.pathPrefix.empty() && server.pathPrefix.back() == '/') server.pathPrefix.pop_back();
  return server;
}

std::string buildQuery(const Query& query) {
  std::string out;
  for (const QueryParam& param : query) {
    if (!out.empty()) out += '&';
    out += percentEncode(param.name);
    out += '=';
    out += percentEncode(param.value);
  }
  return out;
}

namespace {
std::string withQuery(std::string path, const Query& query) {
  if (query.empty()) return path;
  return path + "?" + buildQuery(query);
}
}  // namespace

std::string signallingTarget(const ServerUrl& server, const Query& query) {
  return withQuery(server.pathPrefix + "/rtc", query);
}

std::string validateUrl(const ServerUrl& server, const Query& query) {
  return withQuery((server.secure ? "https://" : "http://") + server.authority() + server.pathPrefix +
                       "/rtc/validate",
                   query);
}

}  // namespace net
