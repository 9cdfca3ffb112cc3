/*
 * Empties OpenSSL's error queue, oldest entry first, into one line of text for error messages;
 * call it on the thread where the failure happened.
 */
#include "rtc/dtls/openssl_errors.h"

#include <openssl/err.h>

#include <array>

namespace rtc {

std::string drainOpensslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> line{};
    ERR_error_string_n(code, line.data(), line.size());
    if (!text.empty()) text += "; ";
    text += line.data();
  }
  return text.empty() ? "no detail from OpenSSL" : text;
}

util::Error opensslFailure(std::string_view step) {
  return util::fail(std::string(step) + ": " + drainOpensslErrors());
}

}  // namespace rtc
