#include "net/error_text.h"

#include <cctype>
#include <cstring>

#include <boost/asio/error.hpp>

namespace net {

std::string lowerFirst(std::string_view text) {
  std::string out(text);
  while (!out.empty() && (out.back() == '.' || out.back() == '\n')) out.pop_back();
  if (out.size() >= 2 && std::isupper(static_cast<unsigned char>(out[0])) &&
      !std::isupper(static_cast<unsigned char>(out[1]))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

#ifndef _WIN32
std::string systemCallName(const std::string& call) { return call; }
#endif

std::string errorText(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  // Resolver failures first: on Windows they are system error codes (WSAHOST_NOT_FOUND...).
  if (ec == error::host_not_found || ec == error::no_data) return "no such host";
  if (ec == error::host_not_found_try_again) return "temporary failure in name resolution";
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return errnoText(ec.value());
  }
  if (ec.category() == error::get_addrinfo_category() && ec == error::service_not_found) {
    return "unknown port";
  }
  if (ec == error::eof) return "EOF";
  return lowerFirst(ec.message());
}

std::string errorText(const std::error_code& ec) {
  // errno values: the generic category's message is strerror's. On Windows the system category's
  // values are Win32 codes, which errnoText knows there.
  if (ec.category() == std::system_category()) return errnoText(ec.value());
  return lowerFirst(ec.message());
}

}  // namespace net
