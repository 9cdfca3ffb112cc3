#include "rtc/rtp/rtcp_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/rtp/rtcp_parser.h"

namespace rtc::rtp {
namespace {

TEST(SenderReport, LayoutByteForByte) {
  SenderReportParams params;
  params.ssrc = 0x01020304u;
  params.ntpTime = 0xE123456789ABCDEFull;
  params.rtpTimestamp = 0x11223344u;
  params.packetCount = 5;
  params.octetCount = 800;
  params.cname = "abc";
  std::vector<uint8_t> out(64, 0xEE);
  auto size = buildSenderReport(params, out.data(), out.size());
  ASSERT_TRUE(size.ok()) << size.error().message();
  ASSERT_EQ(size.value(), 44u);
  const std::vector<uint8_t> expected = {
      0x80, 0xC8, 0x00, 0x06,  // V=2 RC=0, SR, 7 words
      0x01, 0x02, 0x03, 0x04,  // SSRC
      0xE1, 0x23, 0x45, 0x67,  // NTP seconds
      0x89, 0xAB, 0xCD, 0xEF,  // NTP fraction
      0x11, 0x22, 0x33, 0x44,  // RTP timestamp
      0x00, 0x00, 0x00, 0x05,  // packets
      0x00, 0x00, 0x03, 0x20,  // octets
      0x81, 0xCA, 0x00, 0x03,  // V=2 SC=1, SDES, 4 words
      0x01, 0x02, 0x03, 0x04,  // SSRC
      0x01, 0x03, 'a',  'b',   // CNAME, 3 octets
      'c',  0x00, 0x00, 0x00,  // end of items, padding
  };
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 44), expected);
  EXPECT_EQ(out[44], 0xEE);  // nothing written past the compound

  // Our own parser walks the whole compound cleanly.
  RtcpCompound parsed = parseRtcp(out.data(), 44);
  EXPECT_FALSE(parsed.malformed);
  EXPECT_TRUE(parsed.items.empty());
  EXPECT_EQ(parsed.skippedPackets, 1u);  // SDES; the SR has no report blocks
}

// RFC 3550 6.5: the item list ends with at least one null octet, then pads to 32 bits.
TEST(SenderReport, CnameChunkAlwaysEndsWithNullAndWordAligns) {
  struct Case {
    size_t cnameBytes;
    size_t total;
  };
  const Case cases[] = {{1, 40}, {2, 44}, {5, 44}, {6, 48}, {255, 296}};
  for (const Case& c : cases) {
    const std::string cname(c.cnameBytes, 'x');
    EXPECT_EQ(senderReportSize(c.cnameBytes), c.total) << c.cnameBytes;
    std::vector<uint8_t> out(c.total, 0xEE);
    SenderReportParams params;
    params.cname = cname;
    auto size = buildSenderReport(params, out.data(), out.size());
    ASSERT_TRUE(size.ok()) << c.cnameBytes;
    ASSERT_EQ(size.value(), c.total);
    EXPECT_EQ(out[28 + 4 + 6 + c.cnameBytes], 0) << c.cnameBytes;
    EXPECT_EQ(out.back(), 0) << c.cnameBytes;
    const size_t sdesWords = (static_cast<size_t>(out[30]) << 8 | out[31]) + 1;
    EXPECT_EQ(28 + sdesWords * 4, c.total) << c.cnameBytes;
  }
}

TEST(SenderReport, RefusesBadCnameAndShortBuffers) {
  std::vector<uint8_t> out(400);
  SenderReportParams params;
  params.cname = "";
  EXPECT_FALSE(buildSenderReport(params, out.data(), out.size()).ok());
  const std::string tooLong(256, 'x');
  params.cname = tooLong;
  EXPECT_FALSE(buildSenderReport(params, out.data(), out.size()).ok());
  params.cname = "abc";
  EXPECT_FALSE(buildSenderReport(params, out.data(), 43).ok());
  EXPECT_TRUE(buildSenderReport(params, out.data(), 44).ok());
}

TEST(NtpTime, CountsFrom1900WithBinaryFraction) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(ntpFromUnix(seconds(0)), 2208988800ull << 32);
  EXPECT_EQ(ntpFromUnix(milliseconds(1500)), (2208988801ull << 32) | 0x80000000u);
  EXPECT_EQ(ntpFromUnix(milliseconds(-5)), 2208988800ull << 32);
  // 2036-02-07 06:28:16 UTC: the NTP seconds field wraps (RFC 5905 6, era 1).
  EXPECT_EQ(ntpFromUnix(seconds(2085978496)) >> 32, 0u);
}

}  // namespace
}  // namespace rtc::rtp
