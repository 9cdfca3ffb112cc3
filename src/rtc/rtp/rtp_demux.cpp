#include "rtc/rtp/rtp_demux.h"

namespace rtc::rtp {
namespace {

// RFC 7983 7: a first byte of 128-191 is RTP or RTCP, i.e. version 2.
bool isVersion2(uint8_t first) { return (first & 0xC0) == 0x80; }

// RFC 5761 4: an RTP packet has these second-byte values only with a payload type of 64-95 and
// the marker set, and those payload types are kept out of use on a muxed session.
bool isRtcpType(uint8_t second) { return second >= 192 && second <= 223; }

}  // namespace

bool looksLikeRtcp(const uint8_t* data, size_t len) {
  return len >= kMinRtcpBytes && isVersion2(data[0]) && isRtcpType(data[1]);
}

bool looksLikeRtp(const uint8_t* data, size_t len) {
  return len >= kMinRtpBytes && isVersion2(data[0]) && !isRtcpType(data[1]);
}

}  // namespace rtc::rtp
