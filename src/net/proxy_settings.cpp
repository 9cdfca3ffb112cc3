/*
 * Picks the proxy, if any, for one connection and turns its URL into a route with a ready Basic
 * credential. selectProxy first asks noProxyMatches whether the host is exempt and only then
 * parses the proxy URL, so a malformed proxy value causes no error for an exempt host. An empty
 * optional means a direct connection, which is distinct from a failed Result.
 */
#include "net/proxy_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "net/host_port.h"
#include "net/url.h"
#include "util/text.h"

namespace net {
namespace {

// An upper-case variable that is set but empty counts as unset, so the lower-case one still gets
// its turn; with neither, the result is empty.
std::string envAny(const char* upper, const char* lowerName) {
  if (const char* value = std::getenv(upper); value != nullptr && *value != '\0') return value;
  if (const char* value = std::getenv(lowerName); value != nullptr) return value;
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Splits "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal into host and port (0: any).
bool splitEntry(std::string_view entry, std::string& host, uint16_t& port) {
  port = 0;
  std::string_view portText;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(entry.substr(1, close - 1));
    if (close + 1 < entry.size()) {
      if (entry[close + 1] != ':') return false;
      portText = entry.substr(close + 2);
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // Exactly one colon means host and port; two or more mean a bare IPv6 literal, such as "::1",
    // which is kept whole.
    const size_t colon = entry.find(':');
    host = std::string(entry.substr(0, colon));
    portText = entry.substr(colon + 1);
  } else {
    host = std::string(entry);  // a name, or an IPv6 literal without brackets
  }
  if (!portText.empty()) {
    // Five digits at most keeps std::stoi within int; "99999" gets through here and fails the
    // range check below.
    if (portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return false;
    }
    const int value = std::stoi(std::string(portText));
    if (value < 1 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
  }
  return !host.empty();
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  ProxySettings settings;
  settings.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  settings.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  settings.noProxy = envAny("NO_PROXY", "no_proxy");
  return settings;
}

bool noProxyMatches(std::string_view noProxy, std::string_view host, uint16_t port) {
  const std::string target = util::asciiLower(host);
  size_t start = 0;
  // The bound is inclusive because start may equal the size, as after a trailing comma; the entry
  // is then empty and the loop ends.
  while (start <= noProxy.size()) {
    const size_t comma = std::min(noProxy.find(',', start), noProxy.size());
    const std::string entry = util::asciiLower(trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    std::string entryHost;
    uint16_t entryPort = 0;
    if (!splitEntry(entry, entryHost, entryPort)) continue;
    if (entryPort != 0 && entryPort != port) continue;
    if (isIpLiteral(entryHost) || isIpLiteral(target)) {
      if (entryHost == target) return true;
      continue;
    }
    while (!entryHost.empty() && entryHost.front() == '.') entryHost.erase(0, 1);
    if (entryHost.empty()) continue;
    // The added dot keeps the match on a label boundary: "example.com" covers "a.example.com" but
    // not "badexample.com".
    if (target == entryHost || endsWith(target, "." + entryHost)) return true;
  }
  return false;
}

util::Result<std::optional<ProxyRoute>> selectProxy(const ProxySettings& settings, bool secure,
                                                    std::string_view host, uint16_t port) {
  std::string proxy(trim(secure ? settings.httpsProxy : settings.httpProxy));
  if (proxy.empty() || noProxyMatches(settings.noProxy, host, port)) return std::optional<ProxyRoute>();
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;

  auto parsed = parseUrl(proxy);
  if (!parsed) return parsed.error().withContext("proxy");
  const Url& url = parsed.value();
  if (url.scheme != "http") {
    return util::fail("proxy: unsupported proxy scheme \"" + url.scheme + "\" (only http is supported)");
  }
  ProxyRoute route;
  route.host = url.host;
  route.port = url.port.value_or(80);
  route.shownUrl = "http://" + joinHostPort(route.host, route.port);
  if (!url.userInfo.empty()) {
    // Split before decoding, so an escaped colon (%3A) in the user name is not taken for the
    // separator. Without a colon, npos makes substr take the whole text as the user, and the
    // password is empty.
    const size_t colon = url.userInfo.find(':');
    auto user = percentDecode(url.userInfo.substr(0, colon));
    auto password = percentDecode(colon == std::string::npos ? "" : url.userInfo.substr(colon + 1));
    if (!user || !password) return util::fail("proxy: invalid percent escape in the user info");
    route.authorization = "Basic " + base64Encode(user.value() + ":" + password.value());
  }
  return std::optional<ProxyRoute>(std::move(route));
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through uint8_t first, because a negative char would sign-extend into the
    // other bytes' bits. "a:b" gives the 6-bit values 24, 19, 41 and 34, hence "YTpi".
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                       uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A single byte left over gives two characters and "==": "M" (77) yields 19 and 16, so "TQ==".
    // Two bytes give three characters and one '='.
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace net
