// vornix-feed decides from the TOC byte whether a file's packet can go to the program as it is
// (20 ms, stereo): the RFC 6716 section 3.1 configurations and section 3.2 frame counts.
#include "opus_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace feed {
namespace {

using std::chrono::microseconds;

// One packet and the length expected of it; nullopt means the packet must be refused. The text is
// printed when the case fails.
struct DurationCase {
  const char* what;
  std::vector<uint8_t> packet;
  std::optional<microseconds> duration;
};

class PacketDurationTest : public testing::TestWithParam<DurationCase> {};

TEST_P(PacketDurationTest, MatchesTheTocByte) {
  EXPECT_EQ(packetDuration(GetParam().packet), GetParam().duration) << GetParam().what;
}

// Packs the configuration into the top five bits, the stereo flag into bit 2 and the frame count
// code into the low two: toc(31, true, 3) is 248 + 4 + 3 = 255.
constexpr uint8_t toc(unsigned config, bool stereo, unsigned code) {
  return static_cast<uint8_t>(config << 3 | (stereo ? 4 : 0) | code);
}

// For code 3 the low six bits of the second byte are the frame count, so 0xc2 means 2 frames, 2 x
// 20 = 40 ms. Three 60 ms frames would make 180 ms, past the 120 ms limit, and are refused.
INSTANTIATE_TEST_SUITE_P(
    Rfc6716, PacketDurationTest,
    testing::Values(
        DurationCase{"CELT fullband 20 ms, one frame (what opusenc writes)", {toc(31, true, 0), 0}, microseconds(20000)},
        DurationCase{"CELT 2.5 ms", {toc(28, true, 0)}, microseconds(2500)},
        DurationCase{"CELT 10 ms, two equal frames", {toc(30, false, 1)}, microseconds(20000)},
        DurationCase{"SILK 60 ms", {toc(3, false, 0)}, microseconds(60000)},
        DurationCase{"SILK 40 ms, two frames of different size", {toc(2, true, 2), 1, 0}, microseconds(80000)},
        DurationCase{"hybrid 10 ms", {toc(14, true, 0)}, microseconds(10000)},
        DurationCase{"hybrid 20 ms", {toc(15, true, 0)}, microseconds(20000)},
        DurationCase{"code 3 with its frame count: 6 x 20 ms", {toc(31, true, 3), 6}, microseconds(120000)},
        DurationCase{"code 3 padding and VBR flags do not count", {toc(31, true, 3), 0xc2}, microseconds(40000)},
        DurationCase{"code 3 beyond 120 ms is not a valid packet", {toc(3, false, 3), 3}, std::nullopt},
        DurationCase{"code 3 without its count byte", {toc(31, true, 3)}, std::nullopt},
        DurationCase{"code 3 with zero frames", {toc(31, true, 3), 0}, std::nullopt},
        DurationCase{"empty packet", {}, std::nullopt}));

TEST(PacketIsStereoTest, ReadsTheTocFlag) {
  EXPECT_TRUE(packetIsStereo(std::vector<uint8_t>{toc(31, true, 0)}));
  EXPECT_FALSE(packetIsStereo(std::vector<uint8_t>{toc(31, false, 0)}));
  // Without a TOC byte there is no flag to read, and the answer is false.
  EXPECT_FALSE(packetIsStereo(std::vector<uint8_t>{}));
}

}  // namespace
}  // namespace feed
