#include "rtc/rtp/rtcp_parser.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <vector>

namespace rtc::rtp {
namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// One RTCP packet with a correct length field: header, then the body as given.
Bytes packet(uint8_t count, uint8_t type, const Bytes& body) {
  const size_t words = (4 + body.size()) / 4 - 1;
  Bytes out = {static_cast<uint8_t>(0x80 | count), type, static_cast<uint8_t>(words >> 8),
               static_cast<uint8_t>(words)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes reportBlock(uint32_t ssrc, uint8_t fraction, uint32_t lost24, uint32_t highest) {
  Bytes out;
  put32(out, ssrc);
  out.push_back(fraction);
  out.push_back(static_cast<uint8_t>(lost24 >> 16));
  out.push_back(static_cast<uint8_t>(lost24 >> 8));
  out.push_back(static_cast<uint8_t>(lost24));
  put32(out, highest);
  put32(out, 17);          // jitter
  put32(out, 0x23456789);  // LSR
  put32(out, 0x00010000);  // DLSR: 1 s
  return out;
}

Bytes ssrcs(uint32_t sender, uint32_t media) {
  Bytes out;
  put32(out, sender);
  put32(out, media);
  return out;
}

Bytes u32(uint32_t value) {
  Bytes out;
  put32(out, value);
  return out;
}

const Bytes kReceiverReport =
    packet(1, 201, join({u32(0xAAAA0001u), reportBlock(0x0BADF00Du, 64, 0xFFFFFE, 70000)}));
const Bytes kSdes = packet(1, 202, {0, 0, 0, 1, 1, 1, 'x', 0});
const Bytes kPli = packet(1, 206, ssrcs(0xAAAA0001u, 0x0BADF00Du));
const Bytes kNack = packet(1, 205, join({ssrcs(0xAAAA0001u, 0x0BADF00Du), {0x00, 0x64, 0x80, 0x01}}));
const Bytes kTransportCc = packet(15, 205, join({ssrcs(1, 2), {0, 0, 0, 0}}));
const Bytes kRemb = packet(15, 206, join({ssrcs(1, 0), {'R', 'E', 'M', 'B', 1, 0, 0, 0}}));
const Bytes kApp = packet(0, 204, {0, 0, 0, 1, 'n', 'a', 'm', 'e'});

TEST(RtcpParser, ReadsEveryItemOfAServerCompound) {
  const Bytes compound = join({kReceiverReport, kSdes, kPli, kNack, kTransportCc, kRemb, kApp});
  RtcpCompound parsed = parseRtcp(compound.data(), compound.size());
  EXPECT_FALSE(parsed.malformed);
  EXPECT_EQ(parsed.skippedPackets, 2u);
  ASSERT_EQ(parsed.items.size(), 5u);

  const ReceptionReport expectedReport{0xAAAA0001u, 0x0BADF00Du, 64, -2, 70000, 17, 0x23456789u,
                                       0x00010000u};
  EXPECT_EQ(std::get<ReceptionReport>(parsed.items[0]), expectedReport);
  EXPECT_EQ(std::get<PictureLossIndication>(parsed.items[1]),
            (PictureLossIndication{0xAAAA0001u, 0x0BADF00Du}));
  const GenericNack& nack = std::get<GenericNack>(parsed.items[2]);
  EXPECT_EQ(nack.mediaSsrc, 0x0BADF00Du);
  EXPECT_EQ(nack.entries, (std::vector<NackEntry>{{100, 0x8001}}));
  EXPECT_EQ(std::get<OtherFeedback>(parsed.items[3]), (OtherFeedback{205, 15, 1, 2}));
  EXPECT_EQ(std::get<OtherFeedback>(parsed.items[4]), (OtherFeedback{206, 15, 1, 0}));
}

TEST(RtcpParser, SenderReportBlocksNameTheirReporter) {
  Bytes body = u32(0x5E4D3C2Bu);
  for (int i = 0; i < 5; ++i) put32(body, 0);  // sender info
  const Bytes block1 = reportBlock(1, 0, 0x7FFFFF, 5);
  const Bytes block2 = reportBlock(2, 255, 0x800000, 6);
  const Bytes sr = packet(2, 200, join({body, block1, block2}));
  RtcpCompound parsed = parseRtcp(sr.data(), sr.size());
  ASSERT_FALSE(parsed.malformed);
  ASSERT_EQ(parsed.items.size(), 2u);
  const auto& first = std::get<ReceptionReport>(parsed.items[0]);
  const auto& second = std::get<ReceptionReport>(parsed.items[1]);
  EXPECT_EQ(first.reporterSsrc, 0x5E4D3C2Bu);
  EXPECT_EQ(first.cumulativeLost, 8388607);
  EXPECT_EQ(second.sourceSsrc, 2u);
  EXPECT_EQ(second.fractionLost, 255);
  EXPECT_EQ(second.cumulativeLost, -8388608);
}

// Each case is a compound that goes wrong somewhere: the items before the fault are kept, nothing
// after it is read.
TEST(RtcpParser, StopsAtTheFirstMalformedPacket) {
  auto withByte = [](Bytes bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  auto truncated = [](Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
  };
  // A PLI whose padding bit is set and whose last octet is the padding count.
  auto paddedPli = [](uint8_t count) {
    Bytes pli = packet(1, 206, join({ssrcs(1, 2), {0, 0, 0, count}}));
    pli[0] |= 0x20;
    return pli;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    size_t items;
    bool malformed;
  };
  const Case cases[] = {
      {"empty", {}, 0, false},
      {"three bytes", {0x80, 0xC9, 0x00}, 0, true},
      {"version 1", withByte(kReceiverReport, 0, 0x41), 0, true},
      {"version 0 after a good packet", join({kPli, withByte(kPli, 0, 0x01)}), 1, true},
      {"length past the end", truncated(kReceiverReport, 20), 0, true},
      {"length one word short of its blocks", withByte(kReceiverReport, 3, 6), 0, true},
      {"more blocks than the length holds", withByte(kReceiverReport, 0, 0x82), 0, true},
      {"sender report without sender info", packet(0, 200, {0, 0, 0, 1, 0, 0, 0, 0}), 0, true},
      {"receiver report without ssrc", packet(0, 201, {}), 0, true},
      {"second packet cut", join({kPli, truncated(kNack, 12)}), 1, true},
      {"nack without entries", join({kPli, packet(1, 205, ssrcs(1, 2)), kPli}), 1, true},
      {"feedback without media ssrc", join({kPli, packet(1, 206, {0, 0, 0, 1}), kPli}), 1, true},
      {"padding count zero", join({kPli, paddedPli(0)}), 1, true},
      {"padding longer than the packet", paddedPli(17), 0, true},
      {"padding eats the nack entries",
       [] {
         Bytes nack = kNack;
         nack[0] |= 0x20;
         nack.back() = 4;
         return nack;
       }(),
       0, true},
      {"valid padding", join({kPli, paddedPli(4)}), 2, false},
      {"trailing garbage word", join({kPli, {0x00, 0x00, 0x00, 0x00}}), 1, true},
      {"header-only unknown type", join({packet(0, 210, {}), kPli}), 1, false},
  };
  for (const Case& c : cases) {
    RtcpCompound parsed = parseRtcp(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(parsed.items.size(), c.items) << c.name;
    EXPECT_EQ(parsed.malformed, c.malformed) << c.name;
  }
}

// Cutting a good compound anywhere reads only what is whole before the cut. Each cut is its own
// exactly-sized allocation, so a sanitizer build catches any read past the end.
TEST(RtcpParser, EveryTruncationStaysInBounds) {
  const Bytes compound = join({kReceiverReport, kSdes, kPli, kNack, kRemb});
  std::set<size_t> boundaries;
  size_t at = 0;
  for (const Bytes* part : {&kReceiverReport, &kSdes, &kPli, &kNack, &kRemb}) {
    boundaries.insert(at);
    at += part->size();
  }
  boundaries.insert(at);
  size_t lastItems = 0;
  for (size_t size = 0; size <= compound.size(); ++size) {
    Bytes cut(compound.begin(), compound.begin() + static_cast<std::ptrdiff_t>(size));
    RtcpCompound parsed = parseRtcp(cut.data(), cut.size());
    EXPECT_EQ(parsed.malformed, boundaries.count(size) == 0) << size;
    EXPECT_GE(parsed.items.size(), lastItems) << size;
    lastItems = parsed.items.size();
  }
  EXPECT_EQ(lastItems, 4u);
}

}  // namespace
}  // namespace rtc::rtp
