#include "rtc/rtp/rtp_packetizer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace rtc::rtp {
namespace {

constexpr const char* kTooLarge = "packetization payload size should not greater than 1200 bytes";

uint16_t sequenceOf(const uint8_t* packet) {
  return static_cast<uint16_t>(packet[2] << 8 | packet[3]);
}

uint32_t timestampOf(const uint8_t* packet) {
  return static_cast<uint32_t>(packet[4]) << 24 | static_cast<uint32_t>(packet[5]) << 16 |
         static_cast<uint32_t>(packet[6]) << 8 | packet[7];
}

struct Frame {
  size_t len;
  // For a packet: its sequence and timestamp. For an empty or refused frame: unused.
  enum class Outcome { Packet, Nothing, Refused } outcome;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
};

struct Case {
  const char* name;
  uint16_t seqStart;
  uint32_t tsStart;
  std::vector<Frame> frames;
};

using O = Frame::Outcome;

TEST(RtpPacketizer, NumbersFramesFromTheBoundStarts) {
  const Case cases[] = {
      {"starts", 1000, 5000, {{160, O::Packet, 1000, 5000}, {160, O::Packet, 1001, 5960}}},
      {"sequence wraps", 65535, 0, {{10, O::Packet, 65535, 0}, {10, O::Packet, 0, 960}}},
      {"timestamp wraps",
       7,
       0xFFFFFC40u,  // 2^32 - 960
       {{10, O::Packet, 7, 0xFFFFFC40u}, {10, O::Packet, 8, 0}, {10, O::Packet, 9, 960}}},
      {"timestamp wraps mid-step",
       0,
       0xFFFFFFFFu,
       {{10, O::Packet, 0, 0xFFFFFFFFu}, {10, O::Packet, 1, 959}}},
      {"empty frame moves time, not sequence",
       7,
       100,
       {{20, O::Packet, 7, 100}, {0, O::Nothing}, {0, O::Nothing}, {20, O::Packet, 8, 2980}}},
      {"1200 fits, 1201 is refused and uses up its slot",
       10,
       0,
       {{1200, O::Packet, 10, 0}, {1201, O::Refused}, {1, O::Packet, 12, 1920}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtpPacketizer packetizer;
    packetizer.bind(0x11223344u, 111, c.seqStart, c.tsStart);
    const std::vector<uint8_t> payload(2000, 0xAB);
    std::array<uint8_t, 1500> out{};
    uint32_t packets = 0;
    uint32_t octets = 0;
    for (const Frame& frame : c.frames) {
      auto result = packetizer.packetize(payload.data(), frame.len, out.data(), out.size());
      switch (frame.outcome) {
        case O::Packet:
          ASSERT_TRUE(result.ok()) << result.error().message();
          EXPECT_EQ(result.value(), RtpPacketizer::kHeaderBytes + frame.len);
          EXPECT_EQ(sequenceOf(out.data()), frame.sequence);
          EXPECT_EQ(timestampOf(out.data()), frame.timestamp);
          EXPECT_EQ(packetizer.lastTimestamp(), frame.timestamp);
          ++packets;
          octets += static_cast<uint32_t>(frame.len);
          break;
        case O::Nothing:
          ASSERT_TRUE(result.ok());
          EXPECT_EQ(result.value(), 0u);
          break;
        case O::Refused:
          ASSERT_FALSE(result.ok());
          EXPECT_EQ(result.error().message(), kTooLarge);
          break;
      }
    }
    EXPECT_EQ(packetizer.packetCount(), packets);
    EXPECT_EQ(packetizer.octetCount(), octets);
  }
}

TEST(RtpPacketizer, WritesHeaderWithMarkerThenPayload) {
  RtpPacketizer packetizer;
  packetizer.bind(0xDEADBEEFu, 111, 0x1234, 0x56789ABCu);
  const uint8_t payload[] = {0xF8, 0xFF, 0xFE};
  std::array<uint8_t, 15> out{};
  auto result = packetizer.packetize(payload, sizeof payload, out.data(), out.size());
  ASSERT_TRUE(result.ok());
  const std::array<uint8_t, 15> expected = {0x80, 0xEF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC,
                                            0xDE, 0xAD, 0xBE, 0xEF, 0xF8, 0xFF, 0xFE};
  EXPECT_EQ(out, expected);
}

TEST(RtpPacketizer, RefusalsThatChangeNothing) {
  const uint8_t payload[100] = {};
  std::array<uint8_t, 200> out{};

  RtpPacketizer unbound;
  EXPECT_FALSE(unbound.packetize(payload, sizeof payload, out.data(), out.size()).ok());

  RtpPacketizer packetizer;
  packetizer.bind(1, 111, 500, 9600);
  auto tooSmall = packetizer.packetize(payload, sizeof payload, out.data(), 111);
  ASSERT_FALSE(tooSmall.ok());
  EXPECT_NE(tooSmall.error().message(), kTooLarge);
  EXPECT_EQ(packetizer.nextSequence(), 500);
  EXPECT_EQ(packetizer.nextTimestamp(), 9600u);
  EXPECT_EQ(packetizer.packetCount(), 0u);

  // Exactly enough room.
  auto fits = packetizer.packetize(payload, sizeof payload, out.data(), 112);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits.value(), 112u);
}

TEST(RtpPacketizer, RebindStartsNewStreamAndCounters) {
  RtpPacketizer packetizer;
  const uint8_t payload[50] = {};
  std::array<uint8_t, 100> out{};
  packetizer.bind(1, 111, 10, 1000);
  ASSERT_TRUE(packetizer.packetize(payload, sizeof payload, out.data(), out.size()).ok());
  ASSERT_EQ(packetizer.packetCount(), 1u);

  packetizer.bind(2, 109, 77, 42);
  EXPECT_EQ(packetizer.packetCount(), 0u);
  EXPECT_EQ(packetizer.octetCount(), 0u);
  EXPECT_EQ(packetizer.lastTimestamp(), 42u);
  ASSERT_TRUE(packetizer.packetize(payload, sizeof payload, out.data(), out.size()).ok());
  EXPECT_EQ(out[1], 0x80 | 109);
  EXPECT_EQ(sequenceOf(out.data()), 77);
  EXPECT_EQ(timestampOf(out.data()), 42u);
  EXPECT_EQ(out[11], 2);
}

}  // namespace
}  // namespace rtc::rtp
