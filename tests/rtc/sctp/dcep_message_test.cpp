/*
 * Checks the DCEP codec in both directions against hand-written bytes. A shared table of OPEN
 * messages is encoded and compared byte for byte, then the same bytes are parsed and compared
 * field by field, so an error that encoder and parser share still shows up. Separate tests cover
 * the ignored reliability field, the ACK, and malformed input, which must come back as an error.
 */
#include "rtc/sctp/dcep_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc {
namespace {

struct OpenCase {
  const char* name;
  // An unset limit is not a limit of zero: reliableUnordered goes out as channel type 0x80 and
  // rexmitZeroUnordered as 0x81, though the reliability field is zero in both.
  DcepOpen open;
  // Numbers are big-endian: a lifetime of 1500 ms is 00 00 05 dc, priority 256 is 01 00.
  std::vector<uint8_t> wire;
};

// RFC 8832 5.1 layout: type, channel type, priority, reliability, label length, protocol length.
const std::vector<OpenCase> kOpenCases = {
    {"reliable", {true, {}, {}, 256, "chat", ""},
     {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x00, 'c', 'h', 'a', 't'}},
    {"reliableUnordered", {false, {}, {}, 256, "a", "p"},
     {0x03, 0x80, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x01, 'a', 'p'}},
    {"rexmitZeroUnordered", {false, 0u, {}, 256, "_lossy", ""},
     {0x03, 0x81, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x06, 0x00, 0x00, '_', 'l', 'o', 's', 's', 'y'}},
    {"rexmitOrdered", {true, 0x01020304u, {}, 128, "", ""},
     {0x03, 0x01, 0x00, 0x80, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}},
    {"timedUnordered", {false, {}, 1500u, 512, "", "x"},
     {0x03, 0x82, 0x02, 0x00, 0x00, 0x00, 0x05, 0xdc, 0x00, 0x00, 0x00, 0x01, 'x'}},
};

TEST(DcepMessageTest, OpenEncodesAndParsesBack) {
  for (const auto& c : kOpenCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeDcepOpen(c.open), c.wire);
    auto parsed = parseDcep(c.wire);
    // Must stop here on failure, since the lines below read the parsed value; the remaining table
    // rows are then not run.
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    ASSERT_EQ(parsed->type, DcepMessage::Type::kOpen);
    EXPECT_EQ(parsed->open.ordered, c.open.ordered);
    EXPECT_EQ(parsed->open.maxRetransmits, c.open.maxRetransmits);
    EXPECT_EQ(parsed->open.maxLifetimeMs, c.open.maxLifetimeMs);
    EXPECT_EQ(parsed->open.priority, c.open.priority);
    EXPECT_EQ(parsed->open.label, c.open.label);
    EXPECT_EQ(parsed->open.protocol, c.open.protocol);
  }
}

TEST(DcepMessageTest, ReliableChannelIgnoresReliabilityParameter) {
  // Channel type 0x00 with 7 in the reliability field: the type decides whether that number
  // becomes a limit.
  const std::vector<uint8_t> wire = {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 7, 0, 0, 0, 0};
  auto parsed = parseDcep(wire);
  ASSERT_TRUE(parsed.ok());
  // Tests presence, not value, so a limit of 0 would fail here too.
  EXPECT_FALSE(parsed->open.maxRetransmits);
  EXPECT_FALSE(parsed->open.maxLifetimeMs);
}

TEST(DcepMessageTest, AckIsOneByteAndPaddedAcksAreAccepted) {
  EXPECT_EQ(encodeDcepAck(), std::vector<uint8_t>{0x02});
  // pion (the LiveKit server's stack) sends its ACK padded to four bytes.
  for (const auto& wire : {encodeDcepAck(), std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00}}) {
    auto parsed = parseDcep(wire);
    ASSERT_TRUE(parsed.ok()) << wire.size();
    EXPECT_EQ(parsed->type, DcepMessage::Type::kAck);
  }
}

TEST(DcepMessageTest, MalformedIsRefused) {
  const struct {
    const char* name;
    std::vector<uint8_t> wire;
    // Part of the expected error text. It ties each refusal to its cause: openHeaderCut has 11
    // bytes, one short of the 12-byte fixed header, while trailingBytes has 13 with both lengths
    // zero.
    const char* text;
  } cases[] = {
      {"empty", {}, "empty"},
      {"unknownType", {0x04}, "type 4"},
      {"openHeaderCut", {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x01, 0x00}, "OPEN of 11 bytes"},
      {"labelLongerThanMessage", {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x00, 'a'},
       "announces 5 label"},
      {"protocolLongerThanMessage", {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0xff, 0xff},
       "65535 protocol"},
      {"trailingBytes", {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 'z'}, "13 bytes"},
      {"unknownChannelType", {0x03, 0x03, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00},
       "channel type 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseDcep(c.wire);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().message().find(c.text), std::string::npos) << parsed.error().message();
  }
}

}  // namespace
}  // namespace rtc
