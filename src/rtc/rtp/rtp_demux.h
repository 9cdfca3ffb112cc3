// Tells RTP from RTCP on our one bundled, rtcp-muxed socket. The caller has already sent STUN
// and DTLS elsewhere by the first byte (RFC 7983); these look at the bytes still encrypted, so
// only header fields SRTP and SRTCP leave in the clear are read.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtc::rtp {

// RFC 3711 3.4: SRTCP keeps the header and the sender SSRC in the clear.
inline constexpr size_t kMinRtcpBytes = 8;
// RFC 3550 5.1: the fixed RTP header.
inline constexpr size_t kMinRtpBytes = 12;

// Version 2 and a second byte in 192-223, the RTCP packet types (RFC 5761 4).
bool looksLikeRtcp(const uint8_t* data, size_t len);
// Version 2, at least a fixed header, and a second byte outside 192-223 (RFC 5761 4).
bool looksLikeRtp(const uint8_t* data, size_t len);

}  // namespace rtc::rtp
