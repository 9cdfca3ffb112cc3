/*
 * Exercises the framing that carries packets over a byte stream, where each packet follows a
 * two-byte length. Packets are framed, joined into one stream and pushed back in pieces; push
 * returns the packets completed so far and the framer holds the rest for the next call, so pieces
 * must arrive in order.
 */
#include "rtc/ice/rfc4571_framer.h"

#include <gtest/gtest.h>

namespace rtc::ice {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes framed(const std::vector<Bytes>& packets) {
  Bytes stream;
  for (const Bytes& packet : packets) {
    Bytes frame = Rfc4571Framer::frame(packet).value();
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

TEST(Rfc4571FramerTest, FramesWithBigEndianLength) {
  Bytes packet(300, 0xab);
  Bytes frame = Rfc4571Framer::frame(packet).value();
  ASSERT_EQ(frame.size(), 302u);
  // 300 is 0x012c, high byte first.
  EXPECT_EQ(frame[0], 0x01);
  EXPECT_EQ(frame[1], 0x2c);
  EXPECT_TRUE(Rfc4571Framer::frame(Bytes(Rfc4571Framer::kMaxPacketSize, 1)));
  EXPECT_FALSE(Rfc4571Framer::frame(Bytes(Rfc4571Framer::kMaxPacketSize + 1, 1)));
}

TEST(Rfc4571FramerTest, ReassemblesAcrossAnySplit) {
  // The length 258 is 0x0102: two different nonzero bytes, so swapped or lost prefix bytes show
  // up.
  const std::vector<Bytes> packets = {{1, 2, 3}, Bytes(258, 7), {}, {9}};
  const std::vector<Bytes> expected = {{1, 2, 3}, Bytes(258, 7), {9}};  // the empty frame carries nothing
  Bytes stream = framed(packets);

  // Every two-chunk split, including splits inside a length prefix.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A fresh framer for each cut, as leftover bytes would shift the next run.
    Rfc4571Framer framer;
    auto first = framer.push(std::span(stream).first(cut));
    auto second = framer.push(std::span(stream).subspan(cut));
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, expected);
    EXPECT_EQ(framer.buffered(), 0u);
  }

  Rfc4571Framer byteByByte;
  std::vector<Bytes> got;
  for (uint8_t byte : stream) {
    auto out = byteByByte.push(std::span(&byte, 1));
    got.insert(got.end(), out.begin(), out.end());
  }
  EXPECT_EQ(got, expected);
}

TEST(Rfc4571FramerTest, KeepsAPartialPacketUntilItCompletes) {
  Bytes stream = framed({{1, 2, 3, 4}, {5, 6}});
  Rfc4571Framer framer;
  auto out = framer.push(std::span(stream).first(8));  // first packet and half of the second
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Bytes{1, 2, 3, 4}));
  // The first frame takes 6 of the 8 bytes; the 2 left are the second length prefix, which counts
  // as buffered.
  EXPECT_EQ(framer.buffered(), 2u);
  out = framer.push(std::span(stream).subspan(8));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Bytes{5, 6}));
}

}  // namespace
}  // namespace rtc::ice
