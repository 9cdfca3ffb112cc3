/*
 * Writes a sender report and an SDES packet back to back into one buffer. senderReportSize() and
 * buildSenderReport() both take the SDES length from sdesChunkSize(), so the capacity asked for
 * matches the bytes written.
 */
#include "rtc/rtp/rtcp_writer.h"

#include <cstring>

#include "rtc/rtp/rtcp_packet_types.h"
#include "util/big_endian.h"

namespace rtc::rtp {
namespace {

// RFC 3550 6.4.1: header, sender SSRC and the 20-byte sender info.
constexpr size_t kSenderReportBytes = 28;
constexpr size_t kRtcpHeaderBytes = 4;
constexpr uint8_t kSdesCname = 1;  // RFC 3550 6.5.1
// RFC 868: seconds from 1900-01-01 to 1970-01-01.
constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800ull;

// RFC 3550 6.4.1: the length field counts 32-bit words minus one.
uint16_t lengthField(size_t bytes) { return static_cast<uint16_t>(bytes / 4 - 1); }

// SSRC, CNAME item (type, length, text), then at least one null octet up to a 32-bit boundary
// (RFC 3550 6.5).
size_t sdesChunkSize(size_t cnameBytes) { return (4 + 2 + cnameBytes + 1 + 3) / 4 * 4; }

}  // namespace

uint64_t ntpFromUnix(std::chrono::nanoseconds sinceUnixEpoch) {
  const int64_t count = sinceUnixEpoch.count();
  const uint64_t nanos = count < 0 ? 0 : static_cast<uint64_t>(count);
  const uint64_t seconds = nanos / 1'000'000'000ull + kNtpUnixOffsetSeconds;
  const uint64_t remainder = nanos % 1'000'000'000ull;
  // The remainder is below 2^30, so the shift fits in 64 bits. Half a second, 500000000, gives
  // 0x80000000.
  const uint64_t fraction = (remainder << 32) / 1'000'000'000ull;
  // The shift keeps the low 32 bits of the seconds, so the value wraps in 2036 as NTP time does.
  return (seconds << 32) | fraction;
}

size_t senderReportSize(size_t cnameBytes) {
  // A 5-byte CNAME needs a 12-byte chunk, 44 bytes in all; with 6 bytes the chunk grows to 16,
  // because a null octet must still fit.
  return kSenderReportBytes + kRtcpHeaderBytes + sdesChunkSize(cnameBytes);
}

util::Result<size_t> buildSenderReport(const SenderReportParams& params, uint8_t* out,
                                       size_t capacity) {
  if (params.cname.empty() || params.cname.size() > kMaxCnameBytes) {
    return util::fail("sender report: bad cname length");
  }
  const size_t total = senderReportSize(params.cname.size());
  if (capacity < total) return util::fail("sender report: buffer too small");

  uint8_t* sr = out;
  sr[0] = kVersion2Byte;  // RC = 0
  sr[1] = kRtcpSenderReport;
  // 28 bytes are 7 words, so the field holds 6.
  util::putU16(sr + 2, lengthField(kSenderReportBytes));
  util::putU32(sr + 4, params.ssrc);
  util::putU32(sr + 8, static_cast<uint32_t>(params.ntpTime >> 32));
  util::putU32(sr + 12, static_cast<uint32_t>(params.ntpTime));
  util::putU32(sr + 16, params.rtpTimestamp);
  util::putU32(sr + 20, params.packetCount);
  util::putU32(sr + 24, params.octetCount);

  uint8_t* sdes = out + kSenderReportBytes;
  const size_t chunk = sdesChunkSize(params.cname.size());
  sdes[0] = kVersion2Byte | 1;  // SC = 1
  sdes[1] = kRtcpSourceDescription;
  util::putU16(sdes + 2, lengthField(kRtcpHeaderBytes + chunk));
  uint8_t* item = sdes + kRtcpHeaderBytes;
  util::putU32(item, params.ssrc);
  item[4] = kSdesCname;
  // Fits one byte because longer names were refused above.
  item[5] = static_cast<uint8_t>(params.cname.size());
  std::memcpy(item + 6, params.cname.data(), params.cname.size());
  // Clears one to four bytes, which end the item list and fill the last word; the buffer's old
  // contents would otherwise be sent.
  std::memset(item + 6 + params.cname.size(), 0, chunk - 6 - params.cname.size());
  return total;
}

}  // namespace rtc::rtp
