#include <cstring>

#include "net/error_text.h"

namespace net {

std::string errnoText(int err) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in the buffer.
  const char* message = strerror_r(err, buffer, sizeof buffer);
  return lowerFirst(message);
}

std::string systemCallName(const std::string& call) { return call; }

}  // namespace net
