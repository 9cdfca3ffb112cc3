#include "rtc/rtp/rtp_demux.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtc::rtp {
namespace {

TEST(RtpDemux, SplitsBySecondByteAndVersion) {
  struct Case {
    const char* name;
    uint8_t first;
    uint8_t second;
    size_t len;
    bool rtp;
    bool rtcp;
  };
  const Case cases[] = {
      {"opus with marker", 0x80, 0xEF, 12, true, false},
      {"payload type 63 with marker", 0x80, 191, 12, true, false},
      {"sender report", 0x80, 200, 28, false, true},
      {"lowest rtcp value", 0x80, 192, 8, false, true},
      {"highest rtcp value", 0x8F, 223, 8, false, true},
      {"just above rtcp range", 0x80, 224, 12, true, false},
      {"rtp one byte short", 0x80, 0x6F, 11, false, false},
      {"rtcp one byte short", 0x81, 201, 7, false, false},
      {"stun binding request", 0x00, 0x01, 20, false, false},
      {"dtls handshake", 0x16, 0xFE, 40, false, false},
      {"version 3", 0xC0, 200, 28, false, false},
      {"version 1", 0x40, 0x6F, 28, false, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.len, 0);
    if (c.len > 0) bytes[0] = c.first;
    if (c.len > 1) bytes[1] = c.second;
    EXPECT_EQ(looksLikeRtp(bytes.data(), bytes.size()), c.rtp) << c.name;
    EXPECT_EQ(looksLikeRtcp(bytes.data(), bytes.size()), c.rtcp) << c.name;
  }
  EXPECT_FALSE(looksLikeRtp(nullptr, 0));
  EXPECT_FALSE(looksLikeRtcp(nullptr, 0));
}

}  // namespace
}  // namespace rtc::rtp
