// The version byte of RTP and RTCP; RTCP packet type numbers (RFC 3550 12.1, RFC 4585 6.1) and
// feedback formats (RFC 4585 6.2, 6.3).
#pragma once

#include <cstdint>

namespace rtc::rtp {

// The first byte of an RTP or RTCP header: version 2, every other bit clear (RFC 3550 5.1, 6.4.1).
inline constexpr uint8_t kVersion2Byte = 0x80;

inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpSourceDescription = 202;
inline constexpr uint8_t kRtcpBye = 203;
inline constexpr uint8_t kRtcpTransportFeedback = 205;  // RTPFB
inline constexpr uint8_t kRtcpPayloadFeedback = 206;    // PSFB

inline constexpr uint8_t kFeedbackGenericNack = 1;  // FMT within RTPFB
inline constexpr uint8_t kFeedbackPli = 1;          // FMT within PSFB

}  // namespace rtc::rtp
