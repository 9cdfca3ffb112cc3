// What the first bytes of an Opus packet say about it (RFC 6716 section 3.1): how much audio it
// holds and whether it is coded in stereo. Pure functions, no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace feed {

// The audio length of one packet, in microseconds (2,500 to 120,000), or nullopt when the packet
// is empty or its frame count byte is missing or zero (a packet that cannot be decoded).
std::optional<std::chrono::microseconds> packetDuration(std::span<const uint8_t> packet);

// The TOC byte's stereo flag. False for an empty packet.
bool packetIsStereo(std::span<const uint8_t> packet);

}  // namespace feed
