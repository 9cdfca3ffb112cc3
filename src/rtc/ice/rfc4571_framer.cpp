#include "rtc/ice/rfc4571_framer.h"

#include <string>

namespace rtc::ice {

std::vector<std::vector<uint8_t>> Rfc4571Framer::push(std::span<const uint8_t> chunk) {
  mBuffer.insert(mBuffer.end(), chunk.begin(), chunk.end());
  std::vector<std::vector<uint8_t>> packets;
  size_t offset = 0;
  while (mBuffer.size() - offset >= 2) {
    size_t size = static_cast<size_t>(mBuffer[offset]) << 8 | mBuffer[offset + 1];
    if (mBuffer.size() - offset - 2 < size) break;
    auto begin = mBuffer.begin() + static_cast<std::ptrdiff_t>(offset + 2);
    if (size > 0) packets.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(size));
    offset += 2 + size;
  }
  mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(offset));
  return packets;
}

util::Result<std::vector<uint8_t>> Rfc4571Framer::frame(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacketSize)
    return util::fail("rfc4571: packet of " + std::to_string(packet.size()) + " bytes does not fit a frame");
  std::vector<uint8_t> out;
  out.reserve(packet.size() + 2);
  out.push_back(static_cast<uint8_t>(packet.size() >> 8));
  out.push_back(static_cast<uint8_t>(packet.size()));
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

}  // namespace rtc::ice
