/*
 * Recognises, parses and builds ChannelData messages, and cuts a TURN byte stream into whole
 * messages. The free functions keep no state; the framer collects chunks in mBuffer, takes off the
 * messages whose full length has arrived and keeps the rest for the next push. parseChannelData
 * returns a view into the caller's bytes, so those must outlive it, while the framer returns
 * copies.
 */
#include "rtc/turn/channel_data.h"

#include <cassert>

#include "util/big_endian.h"

namespace rtc::turn {
namespace {

constexpr size_t kStunHeaderSize = 20;
// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t padded(size_t size) { return (size + 3) & ~size_t{3}; }

}  // namespace

bool isChannelData(std::span<const uint8_t> bytes) { return !bytes.empty() && bytes[0] >= 64 && bytes[0] <= 79; }

std::optional<ChannelDataView> parseChannelData(std::span<const uint8_t> bytes) {
  if (bytes.size() < kChannelDataHeaderSize) return std::nullopt;
  const uint16_t channel = util::getU16(bytes.data());
  const size_t length = util::getU16(bytes.data() + 2);
  if (channel < kFirstChannel || channel > kLastChannel) return std::nullopt;
  // The size check above keeps this subtraction from wrapping around.
  if (length > bytes.size() - kChannelDataHeaderSize) return std::nullopt;
  return ChannelDataView{channel, bytes.subspan(kChannelDataHeaderSize, length)};
}

std::vector<uint8_t> frameChannelData(uint16_t channel, std::span<const uint8_t> data, bool pad) {
  assert(data.size() <= 0xFFFF);
  std::vector<uint8_t> out;
  out.reserve(kChannelDataHeaderSize + padded(data.size()));
  util::appendU16(out, channel);
  // The length field holds the unpadded size, so the reader can tell data from padding.
  util::appendU16(out, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (pad) out.resize(kChannelDataHeaderSize + padded(data.size()), 0);
  return out;
}

util::Result<std::vector<std::vector<uint8_t>>> TurnStreamFramer::push(std::span<const uint8_t> chunk) {
  mBuffer.insert(mBuffer.end(), chunk.begin(), chunk.end());
  std::vector<std::vector<uint8_t>> messages;
  size_t offset = 0;
  while (mBuffer.size() - offset >= kChannelDataHeaderSize) {
    const uint8_t* p = mBuffer.data() + offset;
    size_t total = 0;
    if (p[0] <= 3) {
      total = kStunHeaderSize + util::getU16(p + 2);  // RFC 8489 5: the length excludes the header
    } else if (p[0] >= 64 && p[0] <= 79) {
      total = kChannelDataHeaderSize + padded(util::getU16(p + 2));
    } else {
      mBuffer.clear();
      return util::fail("turn stream: neither STUN nor ChannelData (first byte " + std::to_string(p[0]) + ")");
    }
    if (mBuffer.size() - offset < total) break;
    messages.emplace_back(p, p + total);
    offset += total;
  }
  // Erasing once, after the loop, shifts the leftover bytes a single time.
  mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(offset));
  return messages;
}

}  // namespace rtc::turn
