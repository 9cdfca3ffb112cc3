/*
 * Turns a TCP byte stream into packets by their two-byte length prefix, keeping an unfinished tail
 * in the buffer between calls, and builds the same framing for one outgoing packet without
 * touching that buffer.
 */
#include "rtc/ice/rfc4571_framer.h"

#include <string>

#include "util/big_endian.h"

namespace rtc::ice {

std::vector<std::vector<uint8_t>> Rfc4571Framer::push(std::span<const uint8_t> chunk) {
  mBuffer.insert(mBuffer.end(), chunk.begin(), chunk.end());
  std::vector<std::vector<uint8_t>> packets;
  size_t offset = 0;
  while (mBuffer.size() - offset >= 2) {
    const size_t size = util::getU16(mBuffer.data() + offset);
    // With 00 03 61 62 buffered, size is 3 but two bytes follow the prefix, so all four stay.
    if (mBuffer.size() - offset - 2 < size) break;
    auto begin = mBuffer.begin() + static_cast<std::ptrdiff_t>(offset + 2);
    if (size > 0) packets.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(size));
    offset += 2 + size;
  }
  // One erase after the loop moves the remaining bytes only once.
  mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(offset));
  return packets;
}

util::Result<std::vector<uint8_t>> Rfc4571Framer::frame(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacketSize)
    return util::fail("rfc4571: packet of " + std::to_string(packet.size()) + " bytes does not fit a frame");
  std::vector<uint8_t> out;
  out.reserve(packet.size() + 2);
  util::appendU16(out, static_cast<uint16_t>(packet.size()));
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

}  // namespace rtc::ice
