/*
 * Runs SRTP sessions in pairs with mirrored keys, so that what one end protects the other must
 * unprotect. Packets are built in buffers with spare room and encrypted in place, and the returned
 * length tells how much of the buffer counts from then on. Sessions keep replay state, so the
 * order of calls within a test matters and tests that need a pair build a new one. Some tests run
 * for both profiles; the others pick one and cover resending, reordering, size limits and key
 * lengths.
 */
#include "rtc/srtp/srtp_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace rtc {
namespace {

// Two ends of one association: what A sends with its local key, B checks with its remote key.
struct SessionPair {
  // Both pointers are null when either session could not be created, so a test asserts them before
  // use.
  std::unique_ptr<SrtpSession> a;
  std::unique_ptr<SrtpSession> b;
};

// Fills the four parts from different start values: local key from 0x01, remote key from 0x80,
// local salt from 0x40, remote salt from 0xc0. The two directions thus have different keys. The
// salt length depends on the profile, 14 bytes for AES-CM and 12 for AES-GCM.
SrtpKeyMaterial keysFor(SrtpProfile profile) {
  const size_t saltLength = srtpMasterSaltLength(profile);
  SrtpKeyMaterial keys;
  keys.profile = profile;
  for (size_t i = 0; i < kSrtpMasterKeyLength; ++i) {
    keys.localKey.push_back(static_cast<uint8_t>(i + 1));
    keys.remoteKey.push_back(static_cast<uint8_t>(0x80 + i));
  }
  for (size_t i = 0; i < saltLength; ++i) {
    keys.localSalt.push_back(static_cast<uint8_t>(0x40 + i));
    keys.remoteSalt.push_back(static_cast<uint8_t>(0xc0 + i));
  }
  return keys;
}

// Key and salt have to be swapped together. With only one of them swapped, the ends would derive
// different session keys and refuse each other's packets. The profile stays the same.
SrtpKeyMaterial mirrored(const SrtpKeyMaterial& keys) {
  SrtpKeyMaterial other = keys;
  std::swap(other.localKey, other.remoteKey);
  std::swap(other.localSalt, other.remoteSalt);
  return other;
}

SessionPair makePair(SrtpProfile profile) {
  const SrtpKeyMaterial keys = keysFor(profile);
  auto a = SrtpSession::create(keys);
  auto b = SrtpSession::create(mirrored(keys));
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message());
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
  // The EXPECT checks above do not stop the function, so this return keeps value() from being
  // called on a failed result.
  if (!a || !b) return {};
  return {std::move(a).value(), std::move(b).value()};
}

// An RTP packet (RFC 3550 5.1) with PT 111 and room after it for the trailer.
std::vector<uint8_t> rtpPacket(uint16_t sequence, uint32_t ssrc = 0x11223344, size_t payload = 80) {
  // The vector's size is the capacity, not the packet length. With the default payload the packet
  // is 12 + 80 = 92 bytes, a number the tests pass separately.
  std::vector<uint8_t> packet(12 + payload + kSrtpMaxTrailer, 0);
  // Version 2 with no padding, extension or CSRC entries, which is what makes the header exactly
  // 12 bytes long.
  packet[0] = 0x80;
  packet[1] = 111;
  packet[2] = static_cast<uint8_t>(sequence >> 8);
  packet[3] = static_cast<uint8_t>(sequence);
  // Bytes 4 to 7 are the timestamp, 0x03c0 = 960 in every packet; the tests tell packets apart by
  // sequence number.
  packet[4] = 0;
  packet[5] = 0;
  packet[6] = 0x03;
  packet[7] = 0xc0;
  packet[8] = static_cast<uint8_t>(ssrc >> 24);
  packet[9] = static_cast<uint8_t>(ssrc >> 16);
  packet[10] = static_cast<uint8_t>(ssrc >> 8);
  packet[11] = static_cast<uint8_t>(ssrc);
  // The pattern starts at the sequence number and wraps at 256, so neighbouring packets carry
  // different payloads.
  for (size_t i = 0; i < payload; ++i) packet[12 + i] = static_cast<uint8_t>(sequence + i);
  return packet;
}

// An empty sender report (RFC 3550 6.4.1), 28 bytes.
std::vector<uint8_t> rtcpSenderReport(uint32_t ssrc = 0x11223344) {
  // RTCP needs more spare room than RTP, because the 4-byte SRTCP index goes on the wire along
  // with the tag.
  std::vector<uint8_t> packet(28 + kSrtcpMaxTrailer, 0);
  packet[0] = 0x80;
  packet[1] = 200;
  // RTCP counts its length in 32-bit words minus one: 28 / 4 - 1 = 6. The high byte at index 2
  // stays 0.
  packet[3] = 6;
  packet[4] = static_cast<uint8_t>(ssrc >> 24);
  packet[5] = static_cast<uint8_t>(ssrc >> 16);
  packet[6] = static_cast<uint8_t>(ssrc >> 8);
  packet[7] = static_cast<uint8_t>(ssrc);
  for (size_t i = 8; i < 28; ++i) packet[i] = static_cast<uint8_t>(i);
  return packet;
}

struct ProfileCase {
  SrtpProfile profile;
  size_t rtpTag;   // bytes protectRtp adds
  size_t rtcpTag;  // bytes protectRtcp adds (tag plus the 4-byte SRTCP index)
};

class SrtpProfileTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(SrtpProfileTest, RtpAndRtcpRoundTripBothWays) {
  SessionPair pair = makePair(GetParam().profile);
  ASSERT_TRUE(pair.a && pair.b);

  // The second pass swaps the roles. It can use the same SSRC and sequence numbers again because
  // each direction has its own key and its own replay state.
  for (auto [from, to] : {std::pair{pair.a.get(), pair.b.get()}, std::pair{pair.b.get(), pair.a.get()}}) {
    // 1002 is left out on purpose, as if lost on the way; a gap must not stop the receiver from
    // decrypting 1003.
    for (uint16_t sequence : {uint16_t{1000}, uint16_t{1001}, uint16_t{1003}}) {
      std::vector<uint8_t> packet = rtpPacket(sequence);
      // Taken before protecting, since protectRtp overwrites the buffer.
      const std::vector<uint8_t> original(packet.begin(), packet.begin() + 92);
      auto protectedLength = from->protectRtp(packet.data(), 92, packet.size());
      ASSERT_TRUE(protectedLength.ok()) << protectedLength.error().message();
      EXPECT_EQ(*protectedLength, 92 + GetParam().rtpTag);
      // The comparison starts at offset 12 because SRTP encrypts the payload and leaves the RTP
      // header readable.
      EXPECT_NE(0, std::memcmp(packet.data() + 12, original.data() + 12, 80));

      auto plainLength = to->unprotectRtp(packet.data(), *protectedLength);
      ASSERT_TRUE(plainLength.ok()) << plainLength.error().message();
      ASSERT_EQ(*plainLength, 92u);
      EXPECT_TRUE(std::equal(original.begin(), original.end(), packet.begin()));
    }

    std::vector<uint8_t> report = rtcpSenderReport();
    const std::vector<uint8_t> original(report.begin(), report.begin() + 28);
    auto protectedLength = from->protectRtcp(report.data(), 28, report.size());
    ASSERT_TRUE(protectedLength.ok()) << protectedLength.error().message();
    EXPECT_EQ(*protectedLength, 28 + GetParam().rtcpTag);
    auto plainLength = to->unprotectRtcp(report.data(), *protectedLength);
    ASSERT_TRUE(plainLength.ok()) << plainLength.error().message();
    ASSERT_EQ(*plainLength, 28u);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), report.begin()));
  }
}

TEST_P(SrtpProfileTest, ReceiverRejectsTamperedAndReplayedPackets) {
  SessionPair pair = makePair(GetParam().profile);
  ASSERT_TRUE(pair.a && pair.b);

  std::vector<uint8_t> packet = rtpPacket(7);
  auto length = pair.a->protectRtp(packet.data(), 92, packet.size());
  ASSERT_TRUE(length.ok());
  // Holds exactly the bytes that would be sent. Unprotecting works in place, so every attempt
  // below needs its own copy of them.
  const std::vector<uint8_t> wire(packet.begin(), packet.begin() + static_cast<long>(*length));

  // Any flipped bit, in the header, the payload or the tag, fails authentication.
  for (size_t offset : {size_t{2}, size_t{40}, *length - 1}) {
    // Flipping the low bit at offset 2, the high byte of the sequence number, turns packet 7 into
    // 263. Offset 40 lies in the payload, and the last byte belongs to the tag.
    std::vector<uint8_t> tampered = wire;
    tampered[offset] ^= 0x01;
    auto result = pair.b->unprotectRtp(tampered.data(), tampered.size());
    ASSERT_FALSE(result.ok()) << "offset " << offset;
    // Looks for libsrtp's status name, so that a refusal for some other reason, such as a replay,
    // does not pass as a failed authentication.
    EXPECT_NE(result.error().message().find("auth_fail"), std::string::npos) << result.error().message();
  }

  std::vector<uint8_t> first = wire;
  // The genuine packet must still be accepted after the forged ones: a failed authentication may
  // not mark its sequence number as seen.
  ASSERT_TRUE(pair.b->unprotectRtp(first.data(), first.size()).ok());
  std::vector<uint8_t> replay = wire;
  auto result = pair.b->unprotectRtp(replay.data(), replay.size());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("replay_fail"), std::string::npos) << result.error().message();

  std::vector<uint8_t> report = rtcpSenderReport();
  auto reportLength = pair.a->protectRtcp(report.data(), 28, report.size());
  ASSERT_TRUE(reportLength.ok());
  // Copied before the first unprotect, which would leave the plain report in the buffer.
  std::vector<uint8_t> reportCopy(report.begin(), report.begin() + static_cast<long>(*reportLength));
  ASSERT_TRUE(pair.b->unprotectRtcp(report.data(), *reportLength).ok());
  // SRTCP has a replay check of its own, based on the index in the trailer and not on an RTP
  // sequence number.
  auto reportReplay = pair.b->unprotectRtcp(reportCopy.data(), reportCopy.size());
  ASSERT_FALSE(reportReplay.ok());
  EXPECT_NE(reportReplay.error().message().find("replay_fail"), std::string::npos);
}

// The expected growth per profile: an 80-bit tag is 10 bytes and makes 14 with the SRTCP index;
// the GCM tag is 16 bytes and makes 20.
INSTANTIATE_TEST_SUITE_P(Profiles, SrtpProfileTest,
                         ::testing::Values(ProfileCase{SrtpProfile::kAes128CmSha1_80, 10, 14},
                                           ProfileCase{SrtpProfile::kAeadAes128Gcm, 16, 20}),
                         [](const ::testing::TestParamInfo<ProfileCase>& param) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and they must differ between the cases.
                           return param.param.profile == SrtpProfile::kAeadAes128Gcm ? "AesGcm" : "AesCm";
                         });

// The replay check on the sending side must let a repeated sequence number through, or a
// retransmission would fail with an error.
TEST(SrtpSessionTest, SenderMayResendAPacketItAlreadyProtected) {
  SessionPair pair = makePair(SrtpProfile::kAes128CmSha1_80);
  ASSERT_TRUE(pair.a && pair.b);
  std::vector<uint8_t> packet = rtpPacket(42);
  std::vector<uint8_t> again = packet;
  auto first = pair.a->protectRtp(packet.data(), 92, packet.size());
  auto second = pair.a->protectRtp(again.data(), 92, again.size());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The same plaintext, key and sequence number give the same bytes, so a resend reveals nothing
  // new.
  EXPECT_EQ(packet, again);
}

TEST(SrtpSessionTest, PacketsOutOfOrderWithinTheWindowAreAccepted) {
  SessionPair pair = makePair(SrtpProfile::kAeadAes128Gcm);
  ASSERT_TRUE(pair.a && pair.b);
  std::vector<std::vector<uint8_t>> wire;
  for (uint16_t sequence = 0; sequence < 300; ++sequence) {
    std::vector<uint8_t> packet = rtpPacket(sequence);
    auto length = pair.a->protectRtp(packet.data(), 92, packet.size());
    ASSERT_TRUE(length.ok());
    // Cuts off the unused spare room, so that size() is the length on the wire.
    packet.resize(*length);
    wire.push_back(std::move(packet));
  }
  // The newest first, then one 299 packets older: beyond libsrtp's default window of 128.
  ASSERT_TRUE(pair.b->unprotectRtp(wire[299].data(), wire[299].size()).ok());
  // Sequence 0 arrives after 299, so the receiver's window has to span at least 300 packets for
  // this to pass.
  auto old = pair.b->unprotectRtp(wire[0].data(), wire[0].size());
  EXPECT_TRUE(old.ok()) << old.error().message();
}

TEST(SrtpSessionTest, RefusesBadSizes) {
  SessionPair pair = makePair(SrtpProfile::kAes128CmSha1_80);
  ASSERT_TRUE(pair.a && pair.b);
  std::vector<uint8_t> packet = rtpPacket(1);

  struct Case {
    const char* name;
    size_t len;
    size_t capacity;
  };
  // The capacities are only claims; the real buffer holds 92 + kSrtpMaxTrailer bytes. A call has
  // to refuse from the numbers alone, because with a length of 65536 it would read far beyond the
  // vector.
  for (const Case& c : {Case{"one byte short of the trailer", 92, 92 + kSrtpMaxTrailer - 1},
                        Case{"capacity below length", 92, 91},
                        Case{"shorter than an RTP header", 11, 11 + kSrtpMaxTrailer},
                        Case{"longer than a datagram", 65536, 65536 + kSrtpMaxTrailer}}) {
    const std::vector<uint8_t> before = packet;
    auto result = pair.a->protectRtp(packet.data(), c.len, c.capacity);
    EXPECT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(packet, before) << c.name << ": refused before touching the buffer";
  }

  std::vector<uint8_t> report = rtcpSenderReport();
  EXPECT_FALSE(pair.a->protectRtcp(report.data(), 28, 28 + kSrtpMaxTrailer).ok())
      << "RTCP needs room for the SRTCP index as well";
  // The exact room is enough. The refused call before it must have left the report intact for this
  // one to succeed.
  EXPECT_TRUE(pair.a->protectRtcp(report.data(), 28, 28 + kSrtcpMaxTrailer).ok());

  // Each length is one byte below the smallest header: 12 bytes for RTP, and 8 for RTCP including
  // the SSRC.
  EXPECT_FALSE(pair.b->unprotectRtp(packet.data(), 11).ok());
  EXPECT_FALSE(pair.b->unprotectRtcp(report.data(), 7).ok());
}

TEST(SrtpSessionTest, CreateRefusesKeysThatDoNotFitTheProfile) {
  struct Case {
    const char* name;
    SrtpKeyMaterial keys;
  };
  SrtpKeyMaterial shortKey = keysFor(SrtpProfile::kAes128CmSha1_80);
  // Shortens the receiving half only, so a check that looked at the local key alone would miss it.
  shortKey.remoteKey.pop_back();
  SrtpKeyMaterial gcmSaltWithCm = keysFor(SrtpProfile::kAeadAes128Gcm);
  // Changing just the profile leaves salts of the other profile's length while the key length
  // still fits, so only the salt check can refuse it.
  gcmSaltWithCm.profile = SrtpProfile::kAes128CmSha1_80;
  SrtpKeyMaterial cmSaltWithGcm = keysFor(SrtpProfile::kAes128CmSha1_80);
  cmSaltWithGcm.profile = SrtpProfile::kAeadAes128Gcm;
  SrtpKeyMaterial empty;

  for (const Case& c : {Case{"short remote key", shortKey}, Case{"12-byte salt for AES-CM", gcmSaltWithCm},
                        Case{"14-byte salt for AES-GCM", cmSaltWithGcm}, Case{"empty", empty}}) {
    EXPECT_FALSE(SrtpSession::create(c.keys).ok()) << c.name;
  }
}

}  // namespace
}  // namespace rtc
