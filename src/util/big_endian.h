// Network byte order: reads and writes at a position (the caller checks the bounds) and appends.
#pragma once

#include <cstdint>
#include <vector>

namespace util {

// Shifting values instead of copying memory makes the result independent of the host's byte order
// and of alignment: 0x1234 is stored as 12 34.
inline void putU16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

inline void putU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

inline uint16_t getU16(const uint8_t* in) {
  return static_cast<uint16_t>((static_cast<unsigned>(in[0]) << 8) | in[1]);
}

// Reads exactly three bytes; the top byte of the result is zero.
inline uint32_t getU24(const uint8_t* in) {
  return (static_cast<uint32_t>(in[0]) << 16) | (static_cast<uint32_t>(in[1]) << 8) | in[2];
}

// Each byte is widened before the shift: a plain uint8_t would promote to signed int, and 0x80 <<
// 24 does not fit there.
inline uint32_t getU32(const uint8_t* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

inline void appendU16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// High half first, so 0x01020304 is appended as 01 02 03 04.
inline void appendU32(std::vector<uint8_t>& out, uint32_t value) {
  appendU16(out, static_cast<uint16_t>(value >> 16));
  appendU16(out, static_cast<uint16_t>(value));
}

}  // namespace util
