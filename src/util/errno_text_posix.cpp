#include "util/errno_text.h"

#include <cstring>

namespace util {

std::string errnoText(int err) {
  char buffer[256];
  // GNU strerror_r: returns either buffer or a static string.
  std::string text = ::strerror_r(err, buffer, sizeof buffer);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace util
