#include "rtc/rtp/rtp_packetizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rtc::rtp {
namespace {

const util::TimePoint kT0{std::chrono::seconds(100)};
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

struct HeaderCase {
  const char* name;
  uint16_t seqStart;
  uint32_t tsStart;
  std::vector<Frame> frames;
};

using O = Frame::Outcome;

TEST(RtpPacketizer, NumbersFramesFromTheBoundStarts) {
  const HeaderCase cases[] = {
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
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    RtpPacketizer packetizer;
    packetizer.bind(0x11223344u, 111, c.seqStart, c.tsStart);
    const std::vector<uint8_t> payload(2000, 0xAB);
    uint32_t packets = 0;
    uint32_t octets = 0;
    for (const Frame& frame : c.frames) {
      auto result = packetizer.packetize(payload.data(), frame.len, kT0);
      switch (frame.outcome) {
        case O::Packet:
          ASSERT_TRUE(result.ok()) << result.error().message();
          ASSERT_EQ(result->size(), RtpPacketizer::kHeaderBytes + frame.len);
          EXPECT_EQ(sequenceOf(result->data()), frame.sequence);
          EXPECT_EQ(timestampOf(result->data()), frame.timestamp);
          EXPECT_EQ(packetizer.lastTimestamp(), frame.timestamp);
          ++packets;
          octets += static_cast<uint32_t>(frame.len);
          break;
        case O::Nothing:
          ASSERT_TRUE(result.ok());
          EXPECT_TRUE(result->empty());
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
  auto result = packetizer.packetize(payload, sizeof payload, kT0);
  ASSERT_TRUE(result.ok());
  const std::vector<uint8_t> expected = {0x80, 0xEF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC,
                                         0xDE, 0xAD, 0xBE, 0xEF, 0xF8, 0xFF, 0xFE};
  EXPECT_EQ(std::vector<uint8_t>(result->begin(), result->end()), expected);
}

TEST(RtpPacketizer, RefusalsThatChangeNothing) {
  const uint8_t payload[100] = {};
  RtpPacketizer unbound;
  EXPECT_FALSE(unbound.packetize(payload, sizeof payload, kT0).ok());
  EXPECT_EQ(unbound.nextSequence(), 0);
  EXPECT_EQ(unbound.nextTimestamp(), 0u);
  EXPECT_EQ(unbound.packetCount(), 0u);
}

TEST(RtpPacketizer, RebindStartsNewStreamAndCounters) {
  RtpPacketizer packetizer;
  const uint8_t payload[50] = {};
  packetizer.bind(1, 111, 10, 1000);
  ASSERT_TRUE(packetizer.packetize(payload, sizeof payload, kT0).ok());
  ASSERT_EQ(packetizer.packetCount(), 1u);

  packetizer.bind(2, 109, 77, 42);
  EXPECT_EQ(packetizer.packetCount(), 0u);
  EXPECT_EQ(packetizer.octetCount(), 0u);
  EXPECT_EQ(packetizer.lastTimestamp(), 42u);
  auto packet = packetizer.packetize(payload, sizeof payload, kT0);
  ASSERT_TRUE(packet.ok());
  const uint8_t* out = packet->data();
  EXPECT_EQ(out[1], 0x80 | 109);
  EXPECT_EQ(sequenceOf(out), 77);
  EXPECT_EQ(timestampOf(out), 42u);
  EXPECT_EQ(out[11], 2);
}

}  // namespace

// --- Redundant audio (RFC 2198) ---

constexpr uint8_t kRedPt = 63;
constexpr uint8_t kOpusPt = 111;

// Frame i of a case: `len` bytes that differ from every other frame's.
std::vector<uint8_t> frameBytes(size_t index, size_t len) {
  std::vector<uint8_t> bytes(len);
  for (size_t j = 0; j < len; ++j) bytes[j] = static_cast<uint8_t>(index * 31 + j);
  return bytes;
}

struct RedStep {
  size_t len;
  int afterMs;  // since the step before
  // Packet: a RED packet; repeats is the index of the step whose frame comes back as the
  // redundant block, or -1 for the primary block alone.
  enum class Outcome { Packet, Nothing, Refused } outcome;
  int repeats = -1;
};

struct RedCase {
  const char* name;
  std::vector<RedStep> steps;
};

using R = RedStep::Outcome;

TEST(RtpPacketizer, RedRepeatsTheFrameJustBeforeAndNothingStale) {
  const RedCase cases[] = {
      {"the first packet alone, then each repeats the one before",
       {{100, 0, R::Packet}, {120, 20, R::Packet, 0}, {80, 20, R::Packet, 1}}},
      {"an empty frame: the next packet's predecessor was not sent",
       {{100, 0, R::Packet}, {0, 20, R::Nothing}, {120, 20, R::Packet}, {80, 20, R::Packet, 2}}},
      {"a refused frame used up the sequence number before",
       {{100, 0, R::Packet}, {1201, 20, R::Refused}, {120, 20, R::Packet}, {90, 20, R::Packet, 2}}},
      {"a pause of the writer longer than the redundancy's age",
       {{100, 0, R::Packet}, {120, 101, R::Packet}, {80, 100, R::Packet, 1}}},
      {"both frames above the payload limit: the primary alone, and the chain goes on",
       {{600, 0, R::Packet}, {596, 20, R::Packet}, {595, 20, R::Packet, 1}, {600, 20, R::Packet, 2}}},
      {"exactly the payload limit with both",
       {{600, 0, R::Packet}, {595, 20, R::Packet, 0}}},
      {"a previous frame too long for the 10-bit block length",
       {{1024, 0, R::Packet}, {50, 20, R::Packet}, {1023, 20, R::Packet, 1}, {50, 20, R::Packet, 2}}},
      {"a 1200-byte frame still goes out, in a 1201-byte RED payload",
       {{1200, 0, R::Packet}, {1, 20, R::Packet}, {1200, 20, R::Packet}}},
  };
  for (const RedCase& c : cases) {
    SCOPED_TRACE(c.name);
    RtpPacketizer packetizer;
    packetizer.bind(0x01020304u, kRedPt, 500, 48000, RedFormat{kRedPt, kOpusPt});
    util::TimePoint now = kT0;
    uint16_t sequence = 500;
    uint32_t timestamp = 48000;
    uint32_t redundant = 0;
    uint32_t octets = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const RedStep& step = c.steps[i];
      now += std::chrono::milliseconds(step.afterMs);
      const std::vector<uint8_t> frame = frameBytes(i, step.len);
      auto result = packetizer.packetize(frame.data(), frame.size(), now);
      const uint16_t expectedSequence = sequence;
      const uint32_t expectedTimestamp = timestamp;
      timestamp += RtpPacketizer::kTimestampStep;
      if (step.outcome != R::Nothing) ++sequence;
      if (step.outcome == R::Nothing) {
        ASSERT_TRUE(result.ok());
        EXPECT_TRUE(result->empty());
        continue;
      }
      if (step.outcome == R::Refused) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), kTooLarge);
        continue;
      }
      ASSERT_TRUE(result.ok()) << result.error().message();
      uint8_t* out = result->data();
      EXPECT_EQ(out[1], 0x80 | kRedPt);
      EXPECT_EQ(sequenceOf(out), expectedSequence);
      EXPECT_EQ(timestampOf(out), expectedTimestamp);

      // The RED payload expected, block headers included.
      std::vector<uint8_t> payload;
      if (step.repeats >= 0) {
        const size_t previousLen = c.steps[static_cast<size_t>(step.repeats)].len;
        const uint32_t header = (0x80u | kOpusPt) << 24 | 960u << 10 | static_cast<uint32_t>(previousLen);
        payload = {static_cast<uint8_t>(header >> 24), static_cast<uint8_t>(header >> 16),
                   static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
        payload.push_back(kOpusPt);
        const std::vector<uint8_t> previous = frameBytes(static_cast<size_t>(step.repeats), previousLen);
        payload.insert(payload.end(), previous.begin(), previous.end());
        ++redundant;
      } else {
        payload.push_back(kOpusPt);
      }
      payload.insert(payload.end(), frame.begin(), frame.end());
      ASSERT_EQ(result->size(), RtpPacketizer::kHeaderBytes + payload.size());
      EXPECT_LE(payload.size(), RtpPacketizer::kMaxPayloadBytes + RtpPacketizer::kRedPrimaryHeaderBytes);
      EXPECT_EQ(std::vector<uint8_t>(result->begin() + RtpPacketizer::kHeaderBytes, result->end()), payload);
      octets += static_cast<uint32_t>(payload.size());
      // The sender protects the packet in place and may fill its whole buffer: the next packet's
      // redundant block must not be read back from it.
      std::fill(out, out + RtpPacketizer::kBufferBytes, uint8_t{0xEE});
    }
    EXPECT_EQ(packetizer.redundantCount(), redundant);
    EXPECT_EQ(packetizer.octetCount(), octets);
  }
}

TEST(RtpPacketizer, RedKeepsNothingAcrossABinding) {
  RtpPacketizer packetizer;
  const std::vector<uint8_t> frame = frameBytes(1, 40);
  packetizer.bind(1, kRedPt, 10, 0, RedFormat{kRedPt, kOpusPt});
  ASSERT_TRUE(packetizer.packetize(frame.data(), frame.size(), kT0).ok());

  packetizer.bind(2, kRedPt, 90, 0, RedFormat{kRedPt, kOpusPt});
  auto next = packetizer.packetize(frame.data(), frame.size(), kT0 + std::chrono::milliseconds(20));
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->size(), RtpPacketizer::kHeaderBytes + 1 + frame.size());
  EXPECT_EQ((*next)[RtpPacketizer::kHeaderBytes], kOpusPt);  // the primary block's header comes first
  EXPECT_EQ(packetizer.redundantCount(), 0u);

  // Bound to plain Opus again: the frame alone, as before RED.
  packetizer.bind(3, kOpusPt, 7, 0);
  auto plain = packetizer.packetize(frame.data(), frame.size(), kT0 + std::chrono::milliseconds(40));
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->size(), RtpPacketizer::kHeaderBytes + frame.size());
  EXPECT_EQ((*plain)[1], 0x80 | kOpusPt);
}

}  // namespace rtc::rtp
