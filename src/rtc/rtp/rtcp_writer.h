// The RTCP we send as an audio sender: a Sender Report with our CNAME (RFC 3550 6.4.1, 6.5.1).
// No BYE: the end of the stream reaches the server as our leave, which ends the track.
//
// Pure functions writing into the caller's buffer; the caller supplies the wall clock and the
// RTP timestamp for the same instant. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/rtp/rtcp_packet_types.h"
#include "util/error.h"

namespace rtc::rtp {

// RFC 3550 6.5: an SDES item's text is at most 255 octets.
inline constexpr size_t kMaxCnameBytes = 255;

// RFC 3550 4: 64-bit NTP time, seconds since 1900 in the high word, fraction in the low word.
// Times before 1970 count as 1970.
uint64_t ntpFromUnix(std::chrono::nanoseconds sinceUnixEpoch);

struct SenderReportParams {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;        // wall clock of this report
  uint32_t rtpTimestamp = 0;   // the media clock at that same instant
  uint32_t packetCount = 0;    // RtpPacketizer::packetCount()
  uint32_t octetCount = 0;     // RtpPacketizer::octetCount()
  std::string_view cname;      // 1-255 octets
};

// The size of the SR + SDES compound for this CNAME length.
size_t senderReportSize(size_t cnameBytes);

// Writes SR (no report blocks: we receive nothing) followed by SDES with one CNAME chunk and
// returns the compound's size. Fails, and writes nothing, when the CNAME is empty or too long or
// capacity < senderReportSize(cname.size()).
util::Result<size_t> buildSenderReport(const SenderReportParams& params, uint8_t* out,
                                       size_t capacity);

}  // namespace rtc::rtp
