/*
 * Checks how incoming packets are told apart and which local addresses may become host candidates.
 * The packet table feeds classifyPacket a first byte or two plus a length, with cases on both
 * sides of the limits. The address table does the same for usableHostAddress, and the last test
 * holds the machine's real address list to that rule.
 */
#include "rtc/pc/packet_demux.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <vector>

#include "rtc/pc/local_addresses.h"

namespace rtc {
namespace {

struct DemuxCase {
  const char* name;
  // At most two bytes are needed: the first picks the protocol range, the second tells RTP from
  // RTCP.
  std::vector<uint8_t> head;  // first bytes; the packet is padded with zeros to size
  size_t size;
  PacketKind expected;
};

TEST(PacketDemuxTest, SortsByFirstByteAndMinimumSize) {
  // The second byte 0xEF is 239, above the RTCP types 192 to 223, so it reads as RTP: marker bit
  // 128 plus payload type 111. The minimum sizes are tried at the limit and one below: 20 and 19
  // for STUN, 13 and 12 for DTLS, 12 and 11 for RTP, 8 and 7 for RTCP.
  const DemuxCase cases[] = {
      {"empty", {}, 0, PacketKind::kOther},
      {"stun binding request", {0x00, 0x01}, 20, PacketKind::kStun},
      {"stun, first byte 3", {0x03}, 20, PacketKind::kStun},
      {"stun shorter than its header", {0x00, 0x01}, 19, PacketKind::kOther},
      {"zrtp range", {16}, 100, PacketKind::kOther},
      {"dtls lowest (ChangeCipherSpec)", {20}, 13, PacketKind::kDtls},
      {"dtls handshake", {22}, 100, PacketKind::kDtls},
      {"dtls highest", {63}, 13, PacketKind::kDtls},
      {"dtls shorter than a record header", {22}, 12, PacketKind::kOther},
      {"turn channel range", {64}, 100, PacketKind::kOther},
      {"between turn and rtp", {127}, 100, PacketKind::kOther},
      {"rtp opus", {0x80, 0xEF}, 12, PacketKind::kRtp},
      {"rtp payload type 96 without marker", {0x80, 96}, 40, PacketKind::kRtp},
      {"rtp shorter than its header", {0x80, 0x6F}, 11, PacketKind::kOther},
      {"rtcp sender report", {0x80, 200}, 8, PacketKind::kRtcp},
      {"rtcp lowest type", {0x80, 192}, 8, PacketKind::kRtcp},
      {"rtcp highest type", {0x81, 223}, 8, PacketKind::kRtcp},
      {"rtcp shorter than header and ssrc", {0x80, 201}, 7, PacketKind::kOther},
      {"rtp range, 1 byte", {0x80}, 1, PacketKind::kOther},
      {"top of rtp range", {191, 0}, 12, PacketKind::kRtp},
      {"above rtp range", {192, 0}, 100, PacketKind::kOther},
      {"last byte value", {255}, 100, PacketKind::kOther},
  };
  for (const DemuxCase& c : cases) {
    std::vector<uint8_t> packet(c.size, 0);
    // The smaller of the two lengths keeps the copy inside the packet.
    std::copy_n(c.head.begin(), std::min(c.head.size(), c.size), packet.begin());
    EXPECT_EQ(classifyPacket(packet), c.expected) << c.name;
  }
}

TEST(LocalAddressesTest, RefusesAddressesNoHostCandidateCanUse) {
  // Loopback counts as usable. Refused are the unspecified, link-local and multicast addresses and
  // IPv4 mapped into IPv6.
  const struct {
    const char* address;
    bool usable;
  } cases[] = {
      {"127.0.0.1", true},   {"192.0.2.7", true},  {"::1", true},          {"2001:db8::5", true},
      {"0.0.0.0", false},    {"::", false},        {"fe80::1", false},     {"224.0.0.251", false},
      {"ff02::fb", false},   {"::ffff:192.0.2.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usableHostAddress(boost::asio::ip::make_address(c.address)), c.usable) << c.address;
  }
}

TEST(LocalAddressesTest, ListsTheLoopbackOnce) {
  auto addresses = listLocalAddresses();
  ASSERT_TRUE(addresses.ok()) << addresses.error().message();
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  // Exactly one: a duplicate would give two host candidates for one address.
  EXPECT_EQ(std::count(addresses->begin(), addresses->end(), loopback), 1);
  for (const auto& address : *addresses) EXPECT_TRUE(usableHostAddress(address)) << address.to_string();
}

}  // namespace
}  // namespace rtc
