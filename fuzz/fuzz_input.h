// Helpers shared by the fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace fuzz {

// A check that the code under test broke its own contract: report and crash so libFuzzer keeps
// the input.
#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

// Several packets in one input: each is preceded by its length as a 16-bit big-endian number (the
// RFC 4571 framing, so captured datagrams make seeds as they are). A truncated last record is
// taken as it is.
inline std::vector<std::span<const uint8_t>> splitRecords(const uint8_t* data, size_t size) {
  std::vector<std::span<const uint8_t>> records;
  size_t offset = 0;
  while (size - offset >= 2) {
    const size_t length = static_cast<size_t>(data[offset]) << 8 | data[offset + 1];
    offset += 2;
    const size_t take = length < size - offset ? length : size - offset;
    records.emplace_back(data + offset, take);
    offset += take;
  }
  return records;
}

}  // namespace fuzz
