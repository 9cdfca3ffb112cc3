// Sorting the datagrams that share one ICE-selected 5-tuple by their first byte (RFC 7983 7), with
// the RTP/RTCP split of RFC 5761 4. Pure function, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rtc {

enum class PacketKind {
  kStun,  // first byte 0..3
  kDtls,  // 20..63
  kRtp,   // 128..191, payload type outside 64..95
  kRtcp,  // 128..191, packet type 192..223 (payload type 64..95 once the marker bit is masked)
  kOther, // anything else, and packets too short to be what their first byte says
};

// Smallest packets worth handing to an engine: a STUN header (RFC 8489 5), a DTLS record header
// (RFC 6347 4.1), a fixed RTP header (RFC 3550 5.1), an RTCP header with its sender SSRC (RFC 3550 6.4).
inline constexpr std::size_t kMinStunSize = 20;
inline constexpr std::size_t kMinDtlsSize = 13;
inline constexpr std::size_t kMinRtpSize = 12;
inline constexpr std::size_t kMinRtcpSize = 8;

PacketKind classifyPacket(std::span<const uint8_t> packet);

}  // namespace rtc
