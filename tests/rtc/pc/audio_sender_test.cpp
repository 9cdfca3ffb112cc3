#include "rtc/pc/audio_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "rtc/srtp/srtp_library.h"
#include "util/big_endian.h"

namespace rtc {
namespace {

// A UDP socket on 127.0.0.1 with an ephemeral port. Reads give up after a while so that a missing
// packet fails the test instead of hanging it.
class LoopbackSocket {
 public:
  LoopbackSocket() {
    mFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    mAddress.sin_family = AF_INET;
    mAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(mFd, reinterpret_cast<sockaddr*>(&mAddress), sizeof mAddress);
    socklen_t length = sizeof mAddress;
    ::getsockname(mFd, reinterpret_cast<sockaddr*>(&mAddress), &length);
    timeval limit{5, 0};
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~LoopbackSocket() { ::close(mFd); }

  int fd() const { return mFd; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&mAddress); }
  socklen_t addressLength() const { return sizeof mAddress; }

  // The next datagram, or nullopt when none came in time (or, with dontWait, none is queued).
  std::optional<std::vector<uint8_t>> receive(bool dontWait = false) {
    std::vector<uint8_t> buffer(2048);
    const ssize_t size = ::recv(mFd, buffer.data(), buffer.size(), dontWait ? MSG_DONTWAIT : 0);
    if (size < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(size));
    return buffer;
  }

 private:
  int mFd = -1;
  sockaddr_in mAddress{};
};

uint16_t read16(const std::vector<uint8_t>& p, size_t at) { return util::getU16(p.data() + at); }
uint32_t read32(const std::vector<uint8_t>& p, size_t at) { return util::getU32(p.data() + at); }

SrtpKeyMaterial keys(uint8_t local, uint8_t remote) {
  SrtpKeyMaterial material;
  material.profile = SrtpProfile::kAes128CmSha1_80;
  material.localKey.assign(kSrtpMasterKeyLength, local);
  material.localSalt.assign(srtpMasterSaltLength(material.profile), static_cast<uint8_t>(local + 1));
  material.remoteKey.assign(kSrtpMasterKeyLength, remote);
  material.remoteSalt.assign(srtpMasterSaltLength(material.profile), static_cast<uint8_t>(remote + 1));
  return material;
}

constexpr uint32_t kSsrc = 0x11223344;
constexpr uint8_t kPayloadType = 111;
constexpr uint8_t kRedPayloadType = 63;
const std::string kOversizeText = "packetization payload size should not greater than 1200 bytes";

// A sender bound the way a PeerConnection binds it, a receiving socket on the other end and the
// receiver's SRTP context to check what arrives.
class AudioSenderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(SrtpLibrary::ensureInitialized().failed()); }

  // red: a RED binding (payload type 63 over kPayloadType).
  void bind(bool red = false) {
    auto srtp = SrtpSession::create(keys(1, 2));
    ASSERT_TRUE(srtp.ok()) << srtp.error().message();
    std::optional<rtp::RedFormat> format;
    if (red) format = rtp::RedFormat{kRedPayloadType, kPayloadType};
    mSender.bind(&mOwner, {kSsrc, red ? kRedPayloadType : kPayloadType, "cname-test", std::move(srtp.value()), format});
    mSender.setRoute(&mOwner, std::make_shared<DatagramRoute>(mFrom.fd(), mTo.address(), mTo.addressLength()));
    auto check = SrtpSession::create(keys(2, 1));
    ASSERT_TRUE(check.ok()) << check.error().message();
    mReceiver = std::move(check.value());
  }

  util::Error write(const std::vector<uint8_t>& sample) { return mSender.writeSample(sample.data(), sample.size()); }

  // The next packet, unprotected.
  std::vector<uint8_t> receiveRtp() {
    auto packet = mTo.receive();
    if (!packet) return {};
    auto length = mReceiver->unprotectRtp(packet->data(), packet->size());
    EXPECT_TRUE(length.ok()) << length.error().message();
    if (!length.ok()) return {};
    packet->resize(*length);
    return *packet;
  }

  int mOwner = 0;  // stands for the binding PeerConnection
  AudioSender mSender;
  LoopbackSocket mFrom;
  LoopbackSocket mTo;
  std::unique_ptr<SrtpSession> mReceiver;
};

TEST_F(AudioSenderTest, SamplesBeforeBindingAreDroppedWithoutError) {
  EXPECT_FALSE(write({1, 2, 3}).failed());
  EXPECT_FALSE(write(std::vector<uint8_t>(1201, 7)).failed());  // no packetizer yet, so no size check
  EXPECT_EQ(mSender.stats().droppedUnbound, 2u);
  EXPECT_FALSE(mSender.isBound());

  bind();
  ASSERT_FALSE(write({9}).failed());
  const std::vector<uint8_t> first = receiveRtp();
  ASSERT_EQ(first.size(), 13u);
  EXPECT_EQ(first[12], 9);  // the first packet carries the first sample written once bound
}

TEST_F(AudioSenderTest, EachSampleIsOnePacketOnTheSampleClock) {
  bind();
  const std::vector<uint8_t> a{0xA1, 0xA2, 0xA3};
  std::vector<uint8_t> maximal(1200);
  for (size_t i = 0; i < maximal.size(); ++i) maximal[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> c{0xC1};

  ASSERT_FALSE(write(a).failed());
  ASSERT_FALSE(write({}).failed());  // no packet, but 20 ms of timestamp
  ASSERT_FALSE(write(maximal).failed());
  const util::Error oversize = write(std::vector<uint8_t>(1201, 1));
  ASSERT_TRUE(oversize.failed());
  EXPECT_EQ(oversize.message(), kOversizeText);
  ASSERT_FALSE(write(c).failed());

  const std::vector<uint8_t> p1 = receiveRtp();
  const std::vector<uint8_t> p2 = receiveRtp();
  const std::vector<uint8_t> p3 = receiveRtp();
  ASSERT_EQ(p1.size(), 12 + a.size());
  ASSERT_EQ(p2.size(), 12 + maximal.size());
  ASSERT_EQ(p3.size(), 12 + c.size());
  for (const auto* p : {&p1, &p2, &p3}) {
    EXPECT_EQ((*p)[0], 0x80);                // V=2, no padding, extension or CSRC
    EXPECT_EQ((*p)[1], 0x80 | kPayloadType);  // marker on every packet
    EXPECT_EQ(read32(*p, 8), kSsrc);
  }
  EXPECT_TRUE(std::equal(a.begin(), a.end(), p1.begin() + 12));
  EXPECT_TRUE(std::equal(maximal.begin(), maximal.end(), p2.begin() + 12));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), p3.begin() + 12));
  const uint16_t seq = read16(p1, 2);
  const uint32_t ts = read32(p1, 4);
  EXPECT_EQ(read16(p2, 2), static_cast<uint16_t>(seq + 1));
  EXPECT_EQ(read32(p2, 4), ts + 2 * 960);  // the empty sample moved the clock on
  // The refused sample used up its sequence number and its 20 ms.
  EXPECT_EQ(read16(p3, 2), static_cast<uint16_t>(seq + 3));
  EXPECT_EQ(read32(p3, 4), ts + 4 * 960);
  EXPECT_FALSE(mTo.receive(true).has_value());
  EXPECT_EQ(mSender.stats().packetsSent, 3u);
}

// Bound for RED, each packet goes out under RED's payload type and, from the second on, carries
// the sample before it ahead of its own (RFC 2198 3); sequence and timestamp stay the sample's.
// Three in a row: each packet is protected where it was built, so the sample repeated must come
// through clear from the packet before whichever buffer that used.
TEST_F(AudioSenderTest, RedBindingRepeatsTheSampleBefore) {
  bind(true);
  const std::vector<uint8_t> a{0xA1, 0xA2, 0xA3};
  const std::vector<uint8_t> b{0xB1, 0xB2};
  const std::vector<uint8_t> c{0xC1};
  ASSERT_FALSE(write(a).failed());
  ASSERT_FALSE(write(b).failed());
  ASSERT_FALSE(write(c).failed());
  const std::vector<uint8_t> p1 = receiveRtp();
  const std::vector<uint8_t> p2 = receiveRtp();
  const std::vector<uint8_t> p3 = receiveRtp();
  ASSERT_EQ(p1.size(), 12u + 1 + a.size());
  EXPECT_EQ(p1[1], 0x80 | kRedPayloadType);
  EXPECT_EQ(std::vector<uint8_t>(p1.begin() + 12, p1.end()), (std::vector<uint8_t>{kPayloadType, 0xA1, 0xA2, 0xA3}));
  ASSERT_EQ(p2.size(), 12u + 4 + 1 + a.size() + b.size());
  EXPECT_EQ(p2[1], 0x80 | kRedPayloadType);
  // F=1, PT 111; offset 960; length 3. Then the primary's header, the repeat, the sample.
  const uint32_t header = (0x80u | kPayloadType) << 24 | 960u << 10 | 3u;
  EXPECT_EQ(read32(p2, 12), header);
  EXPECT_EQ(std::vector<uint8_t>(p2.begin() + 16, p2.end()),
            (std::vector<uint8_t>{kPayloadType, 0xA1, 0xA2, 0xA3, 0xB1, 0xB2}));
  EXPECT_EQ(read16(p2, 2), static_cast<uint16_t>(read16(p1, 2) + 1));
  EXPECT_EQ(read32(p2, 4), read32(p1, 4) + 960);
  ASSERT_EQ(p3.size(), 12u + 4 + 1 + b.size() + c.size());
  EXPECT_EQ(read32(p3, 12), (0x80u | kPayloadType) << 24 | 960u << 10 | 2u);
  EXPECT_EQ(std::vector<uint8_t>(p3.begin() + 16, p3.end()), (std::vector<uint8_t>{kPayloadType, 0xB1, 0xB2, 0xC1}));
}

TEST_F(AudioSenderTest, EveryBindingDrawsNewStarts) {
  bind();
  ASSERT_FALSE(write({1}).failed());
  const std::vector<uint8_t> before = receiveRtp();
  bind();
  ASSERT_FALSE(write({2}).failed());
  const std::vector<uint8_t> after = receiveRtp();
  ASSERT_EQ(before.size(), 13u);
  ASSERT_EQ(after.size(), 13u);
  // Equal 16-bit sequence and 32-bit timestamp starts twice in a row: odds of 2^-48.
  EXPECT_FALSE(read16(before, 2) == read16(after, 2) && read32(before, 4) == read32(after, 4));
}

TEST_F(AudioSenderTest, UnbindAndMissingRouteDropSilently) {
  bind();
  mSender.setRoute(&mOwner, nullptr);
  EXPECT_FALSE(write({1}).failed());
  EXPECT_EQ(mSender.stats().droppedNoRoute, 1u);

  int otherOwner = 0;
  mSender.unbind(&otherOwner);  // not the binder: stays bound
  EXPECT_TRUE(mSender.isBound());
  mSender.unbind(&mOwner);
  EXPECT_FALSE(mSender.isBound());
  EXPECT_FALSE(write({2}).failed());
  EXPECT_EQ(mSender.stats().droppedUnbound, 1u);
  EXPECT_FALSE(mTo.receive(true).has_value());
}

TEST_F(AudioSenderTest, ClosedSenderRefusesEveryWrite) {
  bind();
  mSender.closeSender();
  for (const std::vector<uint8_t>& sample : {std::vector<uint8_t>{1}, std::vector<uint8_t>{}}) {
    const util::Error error = write(sample);
    ASSERT_TRUE(error.failed());
    EXPECT_EQ(error.message(), "io: read/write on closed pipe");
  }
  bind();  // a binding after close is ignored
  EXPECT_FALSE(mSender.isBound());
  EXPECT_TRUE(write({1}).failed());
  EXPECT_FALSE(mTo.receive(true).has_value());
}

TEST_F(AudioSenderTest, SenderReportFollowsTheSampleClock) {
  bind();
  const auto start = util::Clock::now();
  EXPECT_FALSE(mSender.sendSenderReport(&mOwner, start, std::chrono::system_clock::now()));  // nothing sent yet
  ASSERT_FALSE(write({1, 2, 3, 4, 5}).failed());
  const std::vector<uint8_t> rtp = receiveRtp();
  ASSERT_EQ(rtp.size(), 17u);

  ASSERT_TRUE(mSender.sendSenderReport(&mOwner, util::Clock::now(), std::chrono::system_clock::now()));
  auto report = mTo.receive();
  ASSERT_TRUE(report.has_value());
  auto length = mReceiver->unprotectRtcp(report->data(), report->size());
  ASSERT_TRUE(length.ok()) << length.error().message();
  report->resize(*length);
  ASSERT_GE(report->size(), 28u + 8u);
  EXPECT_EQ((*report)[0], 0x80);  // V=2, no report blocks
  EXPECT_EQ((*report)[1], 200);   // SR
  EXPECT_EQ(read32(*report, 4), kSsrc);
  const uint32_t sinceLastSample = read32(*report, 16) - read32(rtp, 4);
  EXPECT_LT(sinceLastSample, 48000u * 60);  // the sample's timestamp moved on by the time since
  EXPECT_EQ(read32(*report, 20), 1u);       // packets
  EXPECT_EQ(read32(*report, 24), 5u);       // payload octets
  EXPECT_EQ((*report)[28 + 1], 202);        // SDES follows
  EXPECT_FALSE(mSender.sendSenderReport(nullptr, util::Clock::now(), std::chrono::system_clock::now()));
  // A paused stream is not reported on again until a packet goes out.
  EXPECT_FALSE(mSender.sendSenderReport(&mOwner, util::Clock::now(), std::chrono::system_clock::now()));
  ASSERT_FALSE(write({6}).failed());
  receiveRtp();
  EXPECT_TRUE(mSender.sendSenderReport(&mOwner, util::Clock::now(), std::chrono::system_clock::now()));
}

}  // namespace
}  // namespace rtc
