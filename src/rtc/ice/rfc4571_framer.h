// RFC 4571 framing for ICE-TCP (RFC 6544 3): every packet on the TCP stream is preceded by its
// length as a 16-bit big-endian number.
//
// Contract: push() takes whatever chunk the socket delivered and returns the packets it completed,
// in order; a partial packet stays buffered for the next chunk. Zero-length frames carry nothing and
// are skipped. One instance per TCP connection, used from the owner's thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace rtc::ice {

class Rfc4571Framer {
 public:
  // The 16-bit length field caps a packet at 65535 bytes (RFC 4571 2).
  static constexpr size_t kMaxPacketSize = 0xFFFF;

  std::vector<std::vector<uint8_t>> push(std::span<const uint8_t> chunk);

  // Bytes received but not yet returned as a packet.
  size_t buffered() const { return mBuffer.size(); }

  // The framed bytes for one packet; fails when it is larger than kMaxPacketSize.
  static util::Result<std::vector<uint8_t>> frame(std::span<const uint8_t> packet);

 private:
  std::vector<uint8_t> mBuffer;
};

}  // namespace rtc::ice
