#include "opus_packet.h"

namespace feed {

namespace {

// RFC 6716 3.1, table 2: the frame size of each configuration number, in microseconds.
std::chrono::microseconds frameDuration(unsigned config) {
  using std::chrono::microseconds;
  if (config < 12) {  // SILK-only: 10, 20, 40, 60 ms
    static constexpr int kSilk[] = {10000, 20000, 40000, 60000};
    return microseconds(kSilk[config & 3]);
  }
  if (config < 16) {  // hybrid: 10, 20 ms
    return microseconds((config & 1) != 0 ? 20000 : 10000);
  }
  static constexpr int kCelt[] = {2500, 5000, 10000, 20000};  // CELT-only
  return microseconds(kCelt[config & 3]);
}

}  // namespace

std::optional<std::chrono::microseconds> packetDuration(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const uint8_t toc = packet[0];
  int frames = 0;
  switch (toc & 3) {  // RFC 6716 3.2: code 0 one frame, 1 and 2 two frames, 3 a count byte
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      if (packet.size() < 2 || (packet[1] & 0x3f) == 0) return std::nullopt;
      frames = packet[1] & 0x3f;
  }
  const auto total = frameDuration(toc >> 3) * frames;
  if (total > std::chrono::milliseconds(120)) return std::nullopt;  // RFC 6716 3.2.5
  return total;
}

bool packetIsStereo(std::span<const uint8_t> packet) { return !packet.empty() && (packet[0] & 0x04) != 0; }

}  // namespace feed
