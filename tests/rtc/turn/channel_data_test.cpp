/*
 * Pins the bytes of TURN ChannelData and the splitting of a byte stream into whole messages.
 * Frames are built and parsed against fixed bytes; then ChannelData and STUN are mixed in one
 * stream, which the framer must take apart the same way wherever it is cut. A framer belongs to
 * one stream, because it holds an unfinished message between calls to push.
 */
#include "rtc/turn/channel_data.h"

#include <gtest/gtest.h>

#include "rtc/ice/stun_message.h"

namespace rtc::turn {
namespace {

using Bytes = std::vector<uint8_t>;

// The length field counts the data only: 5 bytes make a frame of 4 + 5 = 9, padded to 12 while the
// field still says 5. An empty frame is already a multiple of 4.
TEST(ChannelDataTest, FramesWithAndWithoutPadding) {
  const Bytes data = {1, 2, 3, 4, 5};
  EXPECT_EQ(frameChannelData(0x4001, data, false), (Bytes{0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5}));
  EXPECT_EQ(frameChannelData(0x4001, data, true), (Bytes{0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(frameChannelData(0x4FFF, {}, true), (Bytes{0x4F, 0xFF, 0x00, 0x00}));
}

TEST(ChannelDataTest, ParsesAndRejects) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    uint16_t channel;
    size_t dataSize;
  };
  for (const Case& c : {
           Case{"plain", {0x40, 0x00, 0x00, 0x02, 9, 9}, true, 0x4000, 2},
           Case{"udp padding ignored", {0x40, 0x00, 0x00, 0x01, 9, 0, 0, 0}, true, 0x4000, 1},
           Case{"empty", {0x4F, 0xFF, 0x00, 0x00}, true, 0x4FFF, 0},
           Case{"short header", {0x40, 0x00, 0x00}, false, 0, 0},
           Case{"length past the end", {0x40, 0x00, 0x00, 0x03, 9, 9}, false, 0, 0},
           Case{"reserved channel 0x5000", {0x50, 0x00, 0x00, 0x00}, false, 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    auto view = parseChannelData(c.bytes);
    ASSERT_EQ(view.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(view->channel, c.channel);
    EXPECT_EQ(view->data.size(), c.dataSize);
  }
}

TEST(TurnStreamFramerTest, SplitsStunAndPaddedChannelDataAcrossChunks) {
  ice::StunMessage message(ice::StunClass::Indication, ice::kStunMethodData, ice::randomTransactionId());
  const uint8_t payload[] = {7, 7, 7};
  message.addAttribute(ice::stun_attr::kData, payload);
  const Bytes stun = message.serialize(std::nullopt, false);
  const Bytes channel = frameChannelData(0x4002, payload, true);  // 4 + 3 + 1 padding
  Bytes stream = channel;
  stream.insert(stream.end(), stun.begin(), stun.end());
  stream.insert(stream.end(), channel.begin(), channel.end());

  // Every split point: the framer must give the same three messages.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    TurnStreamFramer framer;
    std::vector<Bytes> out;
    // At the first and last cut one part is empty, which push must accept. A cut inside a message
    // yields just the finished messages so far, not an error.
    for (auto part : {std::span<const uint8_t>(stream).first(cut), std::span<const uint8_t>(stream).subspan(cut)}) {
      auto messages = framer.push(part);
      ASSERT_TRUE(messages);
      out.insert(out.end(), messages->begin(), messages->end());
    }
    ASSERT_EQ(out.size(), 3u);
    // A ChannelData message comes out with its padding byte still attached.
    EXPECT_EQ(out[0], channel);
    EXPECT_EQ(out[1], stun);
    EXPECT_EQ(out[2], channel);
    // A padding byte that was not consumed would show up here.
    EXPECT_EQ(framer.buffered(), 0u);
  }
}

TEST(TurnStreamFramerTest, FailsOnAByteThatStartsNothing) {
  TurnStreamFramer framer;
  // Five bytes are less than a STUN header, so the framer has to refuse on these alone instead of
  // waiting for more.
  const Bytes garbage = {0x17, 0xfe, 0xfd, 0x00, 0x00};  // a DTLS record has no place on this stream
  EXPECT_FALSE(framer.push(garbage));
}

}  // namespace
}  // namespace rtc::turn
