// Random values from the system's CSPRNG (OpenSSL's RAND_bytes).
#pragma once

#include <cstdint>
#include <string>

namespace util {

uint32_t randomU32();
uint16_t randomU16();
// count characters drawn from A-Z, a-z and 0-9.
std::string randomAlphanumeric(size_t count);

}  // namespace util
