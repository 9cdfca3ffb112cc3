// TURN ChannelData messages (RFC 8656 12.4) and the split of a TCP/TLS stream to a TURN server
// into its messages (RFC 8656 12.5: STUN messages and ChannelData, each known by its own length
// field; ChannelData padded to a multiple of 4 bytes on a stream).
//
// Contract: parsers return nullopt or an error value on bad input and never read past it. Pure
// code except TurnStreamFramer, which keeps the partial message of one stream; one instance per
// connection, on the owner's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/error.h"

namespace rtc::turn {

// RFC 8656 12: channel numbers 0x4000 through 0x4FFF.
inline constexpr uint16_t kFirstChannel = 0x4000;
inline constexpr uint16_t kLastChannel = 0x4FFF;
inline constexpr size_t kChannelDataHeaderSize = 4;

// True when the first byte says ChannelData (RFC 7983 7: 64..79).
bool isChannelData(std::span<const uint8_t> bytes);

struct ChannelDataView {
  uint16_t channel = 0;
  std::span<const uint8_t> data;
};

// Reads one ChannelData message; bytes past its length (UDP padding) are ignored. nullopt when
// shorter than the header or the length field, or the channel number is out of range.
std::optional<ChannelDataView> parseChannelData(std::span<const uint8_t> bytes);

// The wire form; pad: to a multiple of 4 (required on streams, RFC 8656 12.5). Data longer than
// 65535 bytes does not fit the length field; the caller keeps to that (asserted).
std::vector<uint8_t> frameChannelData(uint16_t channel, std::span<const uint8_t> data, bool pad);

class TurnStreamFramer {
 public:
  // Takes what the stream delivered; returns the complete messages, each as one buffer. Fails
  // when a message starts with a byte that is neither STUN nor ChannelData: the stream cannot
  // be resynchronised and has to be closed.
  util::Result<std::vector<std::vector<uint8_t>>> push(std::span<const uint8_t> chunk);
  size_t buffered() const { return mBuffer.size(); }

 private:
  std::vector<uint8_t> mBuffer;
};

}  // namespace rtc::turn
