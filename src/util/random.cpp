#include "util/random.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace util {
namespace {

void fill(void* out, size_t size) {
  // RAND_bytes only fails when the system's entropy source is gone; nothing sensible remains then.
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) != 1) std::abort();
}

}  // namespace

uint32_t randomU32() {
  uint32_t value = 0;
  fill(&value, sizeof value);
  return value;
}

uint16_t randomU16() {
  uint16_t value = 0;
  fill(&value, sizeof value);
  return value;
}

std::string randomAlphanumeric(size_t count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;  // 62
  std::string text;
  text.reserve(count);
  while (text.size() < count) {
    unsigned char byte = 0;
    fill(&byte, 1);
    if (byte >= 248) continue;  // 248 = 4 * 62: reject the tail so every character is equally likely
    text.push_back(kAlphabet[byte % kAlphabetSize]);
  }
  return text;
}

}  // namespace util
