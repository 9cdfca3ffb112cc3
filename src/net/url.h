// A small parser for the absolute URLs this program meets: the server URL given by the user, the
// validation URL and proxy URLs from the environment. Scheme "://" authority, then path, query and
// fragment; no relative references. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace net {

struct Url {
  std::string scheme;    // lower case
  std::string userInfo;  // "user:password" as written (still percent-encoded), empty when absent
  std::string host;      // lower case; an IPv6 literal without its brackets
  std::optional<uint16_t> port;  // only when written; "host:" counts as not written
  std::string path;      // as written, "" when absent
  bool hasQuery = false;
  std::string query;     // without the '?'
  bool hasFragment = false;
  std::string fragment;  // without the '#'
};

// Parses an absolute URL. Fails, with the URL in quotes in the message, on a missing scheme, an empty
// host, a bad port (not 1-65535), an IPv6 address without brackets, or spaces and control characters.
// Never put a secret in a URL: the text may appear in error messages.
util::Result<Url> parseUrl(std::string_view text);

// Percent-encodes everything except the RFC 3986 unreserved characters (ALPHA DIGIT - . _ ~).
std::string percentEncode(std::string_view text);

// Decodes %XX escapes; fails on a malformed escape.
util::Result<std::string> percentDecode(std::string_view text);

}  // namespace net
