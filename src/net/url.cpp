/*
 * Takes URLs apart and converts percent escapes. parseUrl cuts from the left: scheme, then
 * authority up to the first '/', '?' or '#', then the remainder into path, query and fragment.
 * Scheme and host come out in lower case, while user info, path, query and fragment stay escaped
 * as written, so a caller splits them first and then uses percentDecode. Errors found while
 * parsing quote the URL through redacted.
 */
#include "net/url.h"

#include <algorithm>
#include <cctype>

#include "util/text.h"

namespace net {
namespace {

// The URL as shown in messages: a password in the user info becomes "xxxxx", as Go's URL.Redacted.
std::string redacted(std::string_view text) {
  const size_t schemeEnd = text.find("://");
  const size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const size_t authorityEnd = std::min(text.find_first_of("/?#", start), text.size());
  const size_t at = text.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const size_t colon = text.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

util::Error invalid(std::string_view text, std::string_view why) {
  return util::fail("invalid URL \"" + redacted(text) + "\": " + std::string(why));
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

util::Result<Url> parseUrl(std::string_view text) {
  // Iterating as unsigned char matters: where char is signed, bytes from 0x80 up would be negative
  // and count as control characters.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return invalid(text, "contains a space or control character");
  }
  const size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return invalid(text, "missing scheme (like wss://)");
  Url url;
  if (!validScheme(text.substr(0, schemeEnd))) return invalid(text, "bad scheme");
  url.scheme = util::asciiLower(text.substr(0, schemeEnd));

  std::string_view rest = text.substr(schemeEnd + 3);
  const size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  // substr(npos) would throw, hence the separate case for a URL that ends with its authority.
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  // The last '@' separates, so "u:p@q@h" has user info "u:p@q" and host "h".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userInfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }

  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid(text, "missing ']' in host");
    url.host = util::asciiLower(authority.substr(1, close - 1));
    if (url.host.find(':') == std::string::npos) return invalid(text, "brackets around a host that is not IPv6");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid(text, "unexpected text after ']'");
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      // "::1:80" without brackets could be an address or an address with a port, so a second colon
      // is refused.
      if (authority.find(':', colon + 1) != std::string_view::npos) {
        return invalid(text, "an IPv6 host must be written in brackets");
      }
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    url.host = util::asciiLower(authority.substr(0, colon));
  }
  if (url.host.empty()) return invalid(text, "empty host");

  if (hasPort && !portText.empty()) {
    if (portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return invalid(text, "invalid port \"" + std::string(portText) + "\"");
    }
    const int port = std::stoi(std::string(portText));
    if (port < 1 || port > 65535) return invalid(text, "port out of range \"" + std::string(portText) + "\"");
    url.port = static_cast<uint16_t>(port);
  }

  // The fragment is cut first because a '?' after '#' belongs to it: "/a#b?c" has path "/a" and no
  // query.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    url.hasQuery = true;
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  return url;
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // The byte is split into two hex digits: a space, 0x20, becomes "%20".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

util::Result<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 fails it.
    if (i + 2 >= text.size()) return util::fail("invalid percent escape");
    const int hi = util::hexValue(text[i + 1]);
    const int lo = util::hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return util::fail("invalid percent escape");
    // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace net
