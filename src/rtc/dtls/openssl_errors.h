// Turns OpenSSL's thread-local error queue into our error text.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace rtc {

// Drains the calling thread's OpenSSL error queue and returns its entries joined by "; ", or
// "no detail from OpenSSL" when the queue was empty. The texts are OpenSSL's, unchanged.
std::string drainOpensslErrors();

// util::fail("<step>: <drained errors>").
util::Error opensslFailure(std::string_view step);

}  // namespace rtc
