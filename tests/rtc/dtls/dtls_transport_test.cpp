/*
 * Runs real DTLS handshakes in memory and checks the keys, timers, failures and shutdown that
 * DtlsTransport reports. Each Endpoint listens to its own transport and queues what it sends;
 * deliver() carries the queues across, unless mDrop loses a datagram, and fireNextDeadline() moves
 * the shared clock when only a timer can help. A test calls create(), then start(), then
 * runHandshake(), or connect() for all three. Tests that loop over cases assign fresh endpoints
 * before each create(). The last test swaps the server for one written directly on OpenSSL, to
 * check the key layout independently.
 */
#include "rtc/dtls/dtls_transport.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/dtls/dtls_certificate.h"
#include "rtc/srtp/srtp_session.h"
#include "fakes/fake_wall_clock.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// One side of the in-memory link: records what its transport reports and queues what it sends.
struct Endpoint : DtlsTransport::Listener {
  std::unique_ptr<DtlsTransport> transport;
  std::deque<Bytes> outbox;
  // Counted when the transport sends, before mDrop is asked, so lost datagrams are included.
  size_t sentDatagrams = 0;
  size_t largestDatagram = 0;
  std::optional<SrtpKeyMaterial> keys;
  std::vector<Bytes> received;
  std::optional<util::Error> failure;
  int closedCalls = 0;
  int connectedCalls = 0;

  // Only queues a copy. The peer's handlePacket therefore never runs inside this transport's own
  // call, and the queue does not depend on the span's storage.
  void sendPacket(std::span<const uint8_t> datagram) override {
    outbox.emplace_back(datagram.begin(), datagram.end());
    ++sentDatagrams;
    largestDatagram = std::max(largestDatagram, datagram.size());
  }
  void onConnected(const SrtpKeyMaterial& material) override {
    // Stays empty until the transport connects, so tests also use it to show that no keys were
    // handed out.
    keys = material;
    ++connectedCalls;
  }
  void onApplicationData(std::span<const uint8_t> data) override { received.emplace_back(data.begin(), data.end()); }
  void onFailed(const util::Error& error) override { failure = error; }
  void onClosed() override { ++closedCalls; }
};

// A client and a server back to back over a lossless, instant link driven by a fake clock.
class DtlsPairTest : public ::testing::Test {
 protected:

  // Decides whether the link loses a datagram: (sent by the client?, datagram).
  using DropRule = std::function<bool(bool fromClient, const Bytes& datagram)>;

  // Certificates are generated once per suite and shared by its tests. DtlsProfileTest is a suite
  // of its own, so this runs again for it.
  static void SetUpTestSuite() {
    sClientCertificate = DtlsCertificate::generate("client").value();
    sServerCertificate = DtlsCertificate::generate("server").value();
    sStrangerCertificate = DtlsCertificate::generate("stranger").value();
  }
  static void TearDownTestSuite() {
    sClientCertificate.reset();
    sServerCertificate.reset();
    sStrangerCertificate.reset();
  }

  // Builds both transports without starting them. Each side expects the real certificate of its
  // peer unless a fingerprint is passed, which is how a test provokes a mismatch on one side only.
  void create(DtlsTransportOptions clientOptions = {}, DtlsTransportOptions serverOptions = {},
              std::optional<DtlsFingerprint> clientExpects = {}, std::optional<DtlsFingerprint> serverExpects = {}) {
    auto client = DtlsTransport::create(sClientCertificate, DtlsRole::kClient,
                                        clientExpects.value_or(sServerCertificate->fingerprint()), mClient,
                                        std::move(clientOptions));
    auto server = DtlsTransport::create(sServerCertificate, DtlsRole::kServer,
                                        serverExpects.value_or(sClientCertificate->fingerprint()), mServer,
                                        std::move(serverOptions));
    ASSERT_TRUE(client.ok()) << client.error().message();
    ASSERT_TRUE(server.ok()) << server.error().message();
    // Stored only after both results were checked, so an endpoint never gets a transport while its
    // peer's creation failed.
    mClient.transport = std::move(client).value();
    mServer.transport = std::move(server).value();
  }

  void start() {
    // Whatever start() sends waits in the outbox, so a test can still act between start() and the
    // first deliver().
    mServer.transport->start(mNow);
    mClient.transport->start(mNow);
  }

  // Delivers queued datagrams both ways until the link is quiet.
  void deliver() {
    // The limit of 100 rounds ends the test even if the two sides kept answering each other
    // forever.
    for (int round = 0; round < 100 && (!mClient.outbox.empty() || !mServer.outbox.empty()); ++round) {
      for (auto [from, to, fromClient] :
           {std::tuple{&mClient, &mServer, true}, std::tuple{&mServer, &mClient, false}}) {
        std::deque<Bytes> batch;
        // Taking the whole queue first keeps the loop below steady while new datagrams are queued.
        // The client goes first, so the server's answers to this batch already travel back in the
        // same round.
        batch.swap(from->outbox);
        for (const Bytes& datagram : batch) {
          if (mDrop && mDrop(fromClient, datagram)) continue;
          to->transport->handlePacket(datagram, mNow);
        }
      }
    }
  }

  // Moves the clock to the earliest deadline and fires it; false when neither side has one.
  bool fireNextDeadline() {
    std::optional<util::TimePoint> next;
    for (Endpoint* end : {&mClient, &mServer}) {
      auto deadline = end->transport->nextDeadline();
      if (deadline && (!next || *deadline < *next)) next = deadline;
    }
    if (!next) return false;
    // A deadline may already lie in the past; the clock then stays where it is, since it must not
    // run backwards.
    mNow = std::max(mNow, *next);
    // Both sides are called, even the one whose deadline is later, so handleTimeout must do
    // nothing when it comes too early.
    for (Endpoint* end : {&mClient, &mServer}) end->transport->handleTimeout(mNow);
    return true;
  }

  // Runs the link and the timers until both sides are connected or nothing is left to do.
  void runHandshake() {
    deliver();
    // A failed side never becomes connected, so the loop then ends through the missing deadline or
    // after 50 timer rounds.
    for (int i = 0; i < 50 && !(mClient.transport->isConnected() && mServer.transport->isConnected()); ++i) {
      if (!fireNextDeadline()) break;
      deliver();
    }
  }

  // A drop rule set beforehand still applies here. Both sides expect the right fingerprints, so
  // anything but two connected transports fails the test.
  void connect(DtlsTransportOptions clientOptions = {}, DtlsTransportOptions serverOptions = {}) {
    create(std::move(clientOptions), std::move(serverOptions));
    start();
    runHandshake();
    ASSERT_TRUE(mClient.transport->isConnected());
    ASSERT_TRUE(mServer.transport->isConnected());
  }

  static inline std::shared_ptr<const DtlsCertificate> sClientCertificate;
  static inline std::shared_ptr<const DtlsCertificate> sServerCertificate;
  static inline std::shared_ptr<const DtlsCertificate> sStrangerCertificate;

  // Must stay declared before mWallClock, which is constructed from it; members are initialized in
  // declaration order.
  util::TimePoint mNow = util::TimePoint{} + 1h;
  fakes::FakeWallClock mWallClock{mNow};  // OpenSSL's DTLS timer follows mNow
  // The endpoints come after mWallClock and are thus destroyed before it, so the fake clock
  // outlives both transports.
  Endpoint mClient;
  Endpoint mServer;
  // Empty means that nothing is lost. Rules often capture locals of a test by reference, so a test
  // that loops clears the rule before those locals go away.
  DropRule mDrop;
};

// Builds a 12-byte RTP header and 40 bytes of payload, 52 in all, followed by spare room because
// protection grows the packet in place. 0x80 is version 2 with no padding, extension or CSRC, 111
// is the payload type, the sequence number is big-endian and the SSRC is 0x42.
Bytes rtpPacket(uint16_t sequence) {
  Bytes packet(12 + 40 + kSrtcpMaxTrailer, 0);
  packet[0] = 0x80;
  packet[1] = 111;
  packet[2] = static_cast<uint8_t>(sequence >> 8);
  packet[3] = static_cast<uint8_t>(sequence);
  packet[11] = 0x42;
  for (size_t i = 12; i < 52; ++i) packet[i] = static_cast<uint8_t>(i * 7);
  return packet;
}

// The smallest receiver report: version 2 with no report blocks, packet type 201 and SSRC 0x42.
// The length field counts 32-bit words minus one, so 8 bytes give 8 / 4 - 1 = 1.
Bytes rtcpReceiverReport() {
  Bytes packet(8 + kSrtcpMaxTrailer, 0);
  packet[0] = 0x80;
  packet[1] = 201;
  packet[3] = 1;
  packet[7] = 0x42;
  return packet;
}

// SRTP built from each side's exported keys must interoperate: what one protects the other opens.
void expectSrtpInteroperates(const SrtpKeyMaterial& senderKeys, const SrtpKeyMaterial& receiverKeys) {
  auto sender = SrtpSession::create(senderKeys);
  auto receiver = SrtpSession::create(receiverKeys);
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  ASSERT_TRUE(receiver.ok()) << receiver.error().message();

  Bytes rtp = rtpPacket(5);
  // Copied first, because protectRtp overwrites the buffer that unprotectRtp later restores.
  const Bytes rtpOriginal(rtp.begin(), rtp.begin() + 52);
  // Takes the packet length, 52, and the buffer's full capacity, and returns the longer protected
  // length, which unprotectRtp needs as its input length.
  auto protectedRtp = sender.value()->protectRtp(rtp.data(), 52, rtp.size());
  ASSERT_TRUE(protectedRtp.ok()) << protectedRtp.error().message();
  auto openedRtp = receiver.value()->unprotectRtp(rtp.data(), *protectedRtp);
  ASSERT_TRUE(openedRtp.ok()) << openedRtp.error().message();
  EXPECT_EQ(Bytes(rtp.begin(), rtp.begin() + static_cast<long>(*openedRtp)), rtpOriginal);

  // RTCP is tried separately because SRTP derives different session keys for it, so working RTP
  // alone would not prove it.
  Bytes rtcp = rtcpReceiverReport();
  const Bytes rtcpOriginal(rtcp.begin(), rtcp.begin() + 8);
  auto protectedRtcp = sender.value()->protectRtcp(rtcp.data(), 8, rtcp.size());
  ASSERT_TRUE(protectedRtcp.ok()) << protectedRtcp.error().message();
  auto openedRtcp = receiver.value()->unprotectRtcp(rtcp.data(), *protectedRtcp);
  ASSERT_TRUE(openedRtcp.ok()) << openedRtcp.error().message();
  EXPECT_EQ(Bytes(rtcp.begin(), rtcp.begin() + static_cast<long>(*openedRtcp)), rtcpOriginal);
}

// An empty list stands for the default profiles of DtlsTransportOptions, not for offering none.
struct ProfileCase {
  const char* name;
  std::vector<SrtpProfile> client;
  std::vector<SrtpProfile> server;
  SrtpProfile expected;
};

class DtlsProfileTest : public DtlsPairTest, public ::testing::WithParamInterface<ProfileCase> {};

// The OpenSSL server picks the first profile of its own list that the client also offers, so when
// both sides run this code with the default options the result is always AES-GCM.
TEST_P(DtlsProfileTest, HandshakeExportsMatchingKeysForTheNegotiatedProfile) {
  const ProfileCase& c = GetParam();
  DtlsTransportOptions clientOptions;
  DtlsTransportOptions serverOptions;
  if (!c.client.empty()) clientOptions.srtpProfiles = c.client;
  if (!c.server.empty()) serverOptions.srtpProfiles = c.server;
  connect(clientOptions, serverOptions);

  ASSERT_TRUE(mClient.keys && mServer.keys);
  EXPECT_EQ(mClient.connectedCalls, 1);
  EXPECT_EQ(mServer.connectedCalls, 1);
  EXPECT_EQ(mClient.keys->profile, c.expected);
  EXPECT_EQ(mServer.keys->profile, c.expected);
  // What one side uses for sending is what the other uses for receiving, so the pairs match
  // crosswise.
  EXPECT_EQ(mClient.keys->localKey, mServer.keys->remoteKey);
  EXPECT_EQ(mClient.keys->localSalt, mServer.keys->remoteSalt);
  EXPECT_EQ(mClient.keys->remoteKey, mServer.keys->localKey);
  EXPECT_EQ(mClient.keys->remoteSalt, mServer.keys->localSalt);
  // The crosswise checks would also hold if all four keys were the same, so the two directions
  // have to differ as well.
  EXPECT_NE(mClient.keys->localKey, mClient.keys->remoteKey);
  EXPECT_EQ(mClient.keys->localSalt.size(), srtpMasterSaltLength(c.expected));

  expectSrtpInteroperates(*mClient.keys, *mServer.keys);
  expectSrtpInteroperates(*mServer.keys, *mClient.keys);

  EXPECT_LE(mClient.largestDatagram, kDtlsMtu);
  EXPECT_LE(mServer.largestDatagram, kDtlsMtu);
  // Nothing was lost and the clock did not move, so a retransmission here would mean a timer fired
  // without need.
  EXPECT_EQ(mClient.transport->stats().retransmissions + mServer.transport->stats().retransmissions, 0u);
}

// In ServerOrderWins both sides offer the same two profiles in opposite order, so the result shows
// whose order counts. The names become part of the test names, so they must be unique and contain
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Profiles, DtlsProfileTest,
    ::testing::Values(
        ProfileCase{"BothDefault", {}, {}, SrtpProfile::kAeadAes128Gcm},
        ProfileCase{"ServerOnlyCm", {}, {SrtpProfile::kAes128CmSha1_80}, SrtpProfile::kAes128CmSha1_80},
        ProfileCase{"ClientOnlyCm", {SrtpProfile::kAes128CmSha1_80}, {}, SrtpProfile::kAes128CmSha1_80},
        ProfileCase{"ServerOrderWins",
                    {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmSha1_80},
                    {SrtpProfile::kAes128CmSha1_80, SrtpProfile::kAeadAes128Gcm},
                    SrtpProfile::kAes128CmSha1_80}),
    [](const ::testing::TestParamInfo<ProfileCase>& param) { return std::string(param.param.name); });

TEST_F(DtlsPairTest, ApplicationDataFlowsBothWays) {
  connect();
  EXPECT_FALSE(mClient.transport->nextDeadline()) << "no timer once the handshake is over";
  EXPECT_FALSE(mServer.transport->nextDeadline()) << "no timer once the handshake is over";

  const Bytes small = {0x13};
  // Long enough for a full-looking packet, yet it still has to leave in one datagram within
  // kDtlsMtu. The byte pattern repeats every 256 bytes.
  Bytes large(1100);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i);
  // send() returns an error that tests true on failure, so false means the data was accepted.
  ASSERT_FALSE(mClient.transport->send(small));
  ASSERT_FALSE(mClient.transport->send(large));
  ASSERT_FALSE(mServer.transport->send(large));
  deliver();

  // Comparing lists rather than joined bytes checks that message borders and order survive.
  EXPECT_EQ(mServer.received, (std::vector<Bytes>{small, large}));
  EXPECT_EQ(mClient.received, (std::vector<Bytes>{large}));
  EXPECT_LE(mClient.largestDatagram, kDtlsMtu);

  // Covers both ends of the allowed size: an empty message and one byte more than
  // kDtlsMaxApplicationData.
  EXPECT_TRUE(mClient.transport->send({}).failed());
  EXPECT_TRUE(mClient.transport->send(Bytes(kDtlsMaxApplicationData + 1)).failed());
  EXPECT_TRUE(mClient.transport->isConnected()) << "refused sends leave the transport up";
}

TEST_F(DtlsPairTest, SendBeforeConnectedIsRefused) {
  create();
  EXPECT_TRUE(mClient.transport->send(Bytes{1, 2, 3}).failed());
  start();
  EXPECT_TRUE(mClient.transport->send(Bytes{1, 2, 3}).failed());
  // A refused send is reported only through its return value; onFailed stays reserved for the
  // connection itself.
  EXPECT_FALSE(mClient.failure);
}

// Drops the first `lost` copies of the ClientHello; each copy must leave exactly one timeout
// after the previous one, doubling from the initial timeout.
TEST_F(DtlsPairTest, LostClientHelloIsResentWithDoublingTimeout) {
  for (int lost : {1, 3}) {
    SCOPED_TRACE(lost);
    // Clears the counters and drops the old transport, while mClient keeps its address, which
    // create() hands to the new transport as its listener.
    mClient = Endpoint{};
    mServer = Endpoint{};
    create();
    int dropped = 0;
    // The count rises only for client datagrams, since && stops early for the server's. With lost
    // = 3 the values 0, 1 and 2 are dropped and the fourth copy passes.
    mDrop = [&](bool fromClient, const Bytes&) { return fromClient && dropped++ < lost; };
    const util::TimePoint started = mNow;
    start();
    deliver();

    util::Duration timeout = kDtlsInitialRetransmitTimeout;
    util::TimePoint sentAt = started;
    for (int attempt = 0; attempt < lost; ++attempt) {
      // With an initial timeout T and three losses, the deadlines fall at T, 3T and 7T after the
      // start, because each wait is twice the one before.
      ASSERT_EQ(mClient.transport->nextDeadline(), sentAt + timeout);
      const size_t sentBefore = mClient.sentDatagrams;
      mNow = sentAt + timeout - 1ms;
      mClient.transport->handleTimeout(mNow);
      EXPECT_EQ(mClient.sentDatagrams, sentBefore) << "nothing is resent before the deadline";
      mNow = sentAt + timeout;
      mClient.transport->handleTimeout(mNow);
      EXPECT_EQ(mClient.sentDatagrams, sentBefore + 1) << "the ClientHello is resent at the deadline";
      // In the last pass the drop count is used up, so this call carries the ClientHello across
      // and completes the whole handshake.
      deliver();
      sentAt = mNow;
      timeout *= 2;
    }
    EXPECT_TRUE(mClient.transport->isConnected());
    EXPECT_TRUE(mServer.transport->isConnected());
    EXPECT_EQ(mClient.transport->stats().retransmissions, static_cast<uint64_t>(lost));
    mDrop = nullptr;
  }
}

// The system clock set back during the handshake (a time sync at boot): OpenSSL's timer is then
// further off than ours. The deadline moves to what OpenSSL has left instead of staying in the
// past (which would make the owner's timer fire without end), and the flight goes out then.
TEST_F(DtlsPairTest, WallClockSetBackDelaysTheRetransmission) {
  create();
  int dropped = 0;
  mDrop = [&](bool fromClient, const Bytes&) { return fromClient && dropped++ < 1; };
  const util::TimePoint started = mNow;
  start();
  deliver();
  // OpenSSL measures its timer against the wall clock, so setting that back by two seconds leaves
  // it about two seconds to wait at the moment our own deadline arrives.
  mWallClock.step(-2s);
  mNow = started + kDtlsInitialRetransmitTimeout;
  mClient.transport->handleTimeout(mNow);
  EXPECT_EQ(mClient.transport->stats().retransmissions, 0u);
  auto deadline = mClient.transport->nextDeadline();
  ASSERT_TRUE(deadline);
  // The new deadline should be about two seconds away. The range rules out one that stayed at or
  // just after mNow, and allows 2 ms beyond the full step.
  EXPECT_GT(*deadline, mNow + 1s);
  EXPECT_LE(*deadline, mNow + 2s + 2ms);
  mNow = *deadline;
  mClient.transport->handleTimeout(mNow);
  EXPECT_EQ(mClient.transport->stats().retransmissions, 1u);
  deliver();
  EXPECT_TRUE(mClient.transport->isConnected());
  EXPECT_TRUE(mServer.transport->isConnected());
}

TEST_F(DtlsPairTest, HandshakeSurvivesLossOfAnyOneDatagram) {
  connect();
  // A loss-free run gives the number of datagrams to go through below, so the loop follows the
  // handshake's real length.
  const int handshakeDatagrams = static_cast<int>(mClient.sentDatagrams + mServer.sentDatagrams);
  ASSERT_GE(handshakeDatagrams, 4);

  // Which datagram of the handshake the link loses, counted over both directions in send order:
  // every flight, the last one included, has to come through on a retransmission.
  for (int lostIndex = 0; lostIndex < handshakeDatagrams; ++lostIndex) {
    SCOPED_TRACE(lostIndex);
    mClient = Endpoint{};
    mServer = Endpoint{};
    create();
    int seen = 0;
    // Counts both directions together, and post-increment makes exactly one datagram match. Its
    // retransmission gets a higher number and therefore passes.
    mDrop = [&](bool, const Bytes&) { return seen++ == lostIndex; };
    start();
    runHandshake();
    EXPECT_TRUE(mClient.transport->isConnected());
    EXPECT_TRUE(mServer.transport->isConnected());
    EXPECT_FALSE(mClient.failure);
    EXPECT_FALSE(mServer.failure);
    EXPECT_GE(mClient.transport->stats().retransmissions + mServer.transport->stats().retransmissions, 1u);
    mDrop = nullptr;
    // Being connected on both sides is not enough: data that arrives intact shows that they also
    // agree on the record keys.
    ASSERT_FALSE(mClient.transport->send(Bytes{7}));
    deliver();
    EXPECT_EQ(mServer.received, std::vector<Bytes>{Bytes{7}});
  }
}

TEST_F(DtlsPairTest, GivesUpWhenThePeerNeverAnswers) {
  create();
  mDrop = [](bool, const Bytes&) { return true; };
  const util::TimePoint started = mNow;
  start();
  deliver();
  int fired = 0;
  // Ends when the client fails, when no timer is left or after 100 timers, so a transport that
  // never gave up would fail the test instead of hanging it.
  while (!mClient.failure && fireNextDeadline() && fired < 100) {
    ++fired;
    deliver();
  }
  ASSERT_TRUE(mClient.failure);
  // The retransmit wait keeps doubling, but the last deadline is cut to the overall limit, so the
  // clock stops exactly there and not at a later resend.
  EXPECT_EQ(mNow, started + kDtlsHandshakeTimeout);
  EXPECT_EQ(mClient.transport->state(), DtlsTransport::State::kFailed);
  EXPECT_GE(mClient.transport->stats().retransmissions, 5u);
  EXPECT_FALSE(mClient.transport->nextDeadline());
  // The server never heard anything and gives up at the same limit.
  EXPECT_TRUE(mServer.failure);
}

TEST_F(DtlsPairTest, FingerprintMismatchFails) {
  struct Case {
    const char* name;
    bool clientExpectsStranger;
  };
  for (const Case& c : {Case{"client sees the wrong server", true}, Case{"server sees the wrong client", false}}) {
    SCOPED_TRACE(c.name);
    mClient = Endpoint{};
    mServer = Endpoint{};
    if (c.clientExpectsStranger) {
      // std::nullopt makes create() fall back to the real fingerprint, so only one side sees a
      // mismatch.
      create({}, {}, sStrangerCertificate->fingerprint(), std::nullopt);
    } else {
      create({}, {}, std::nullopt, sStrangerCertificate->fingerprint());
    }
    start();
    runHandshake();

    // The side that was told to expect the stranger has to detect the mismatch; the other side
    // sees a valid certificate.
    Endpoint& cheated = c.clientExpectsStranger ? mClient : mServer;
    Endpoint& other = c.clientExpectsStranger ? mServer : mClient;
    ASSERT_TRUE(cheated.failure);
    // Looks for the word in the message so that a handshake that broke for some other reason does
    // not count as a pass.
    EXPECT_NE(cheated.failure->message().find("fingerprint"), std::string::npos) << cheated.failure->message();
    EXPECT_FALSE(cheated.keys) << "no keys leave a transport that failed authentication";
    EXPECT_EQ(cheated.transport->state(), DtlsTransport::State::kFailed);
    EXPECT_FALSE(other.transport->isConnected()) << "the peer learns the connection is gone";
  }
}

TEST_F(DtlsPairTest, OtherFingerprintAlgorithmsAuthenticateToo) {
  for (FingerprintAlgorithm algorithm :
       {FingerprintAlgorithm::kSha1, FingerprintAlgorithm::kSha384, FingerprintAlgorithm::kSha512}) {
    mClient = Endpoint{};
    mServer = Endpoint{};
    // Hashes the same server certificate with another algorithm and sends the result through its
    // text form, as signalling would. The server keeps checking the client with the default
    // fingerprint.
    auto serverPrint = DtlsFingerprint::ofCertificate(sServerCertificate->certificate(), algorithm);
    ASSERT_TRUE(serverPrint.ok());
    auto lowerCase = DtlsFingerprint::parse(serverPrint->algorithmName(), serverPrint->value());
    ASSERT_TRUE(lowerCase.ok());
    create({}, {}, lowerCase.value(), std::nullopt);
    start();
    runHandshake();
    EXPECT_TRUE(mClient.transport->isConnected()) << serverPrint->algorithmName();
  }
}

TEST_F(DtlsPairTest, GarbageIsDroppedDuringAndAfterTheHandshake) {
  create();
  // DTLS records start with a byte from 20 to 63, so 19 and 64 test both edges of the first-byte
  // check.
  const std::vector<Bytes> garbage = {
      Bytes{},
      Bytes{22, 0xfe, 0xfd},                       // shorter than a record header
      Bytes(40, 0x00),                             // STUN range
      Bytes(40, 19),                               // just below DTLS
      Bytes(40, 64),                               // just above DTLS
      Bytes(40, 0x80),                             // RTP range
  };
  // In the DTLS range but not a valid record; OpenSSL discards these itself (RFC 6347 4.1.2.7).
  Bytes badVersion = {22, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4};
  // The header announces 0x4000, or 16384, bytes of content but only two follow.
  Bytes badLength = {23, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 9, 9};
  Bytes noise(300);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 131 + 7);
  // The formula gives 7 for the first byte; 23 replaces it so that the noise passes the first-byte
  // check and reaches OpenSSL.
  noise[0] = 23;

  auto inject = [&](Endpoint& end) {
    for (const Bytes& datagram : garbage) end.transport->handlePacket(datagram, mNow);
    for (const Bytes* datagram : {&badVersion, &badLength, &noise}) end.transport->handlePacket(*datagram, mNow);
  };

  inject(mClient);  // before start: a client drops everything
  start();
  // Nothing has been delivered yet, so both sides get the garbage while the ClientHello is still
  // waiting in the outbox.
  inject(mServer);
  inject(mClient);
  runHandshake();
  ASSERT_TRUE(mClient.transport->isConnected());
  ASSERT_TRUE(mServer.transport->isConnected());

  inject(mServer);
  // Real data sent after the garbage must still arrive, and as the only message, so none of the
  // noise came through as application data.
  ASSERT_FALSE(mClient.transport->send(Bytes{1, 2, 3}));
  deliver();
  EXPECT_EQ(mServer.received, std::vector<Bytes>{(Bytes{1, 2, 3})});
  EXPECT_FALSE(mClient.failure);
  EXPECT_FALSE(mServer.failure);
  // The transport itself refuses only what fails the size or first-byte check; OpenSSL discards
  // the rest without a trace.
  EXPECT_EQ(mServer.transport->stats().droppedPackets, 2u * garbage.size());
  // There are six garbage entries. The server counts them twice, 12 in all. The client does too,
  // plus the three DTLS-like ones it dropped before its start, which makes 15.
  EXPECT_EQ(mClient.transport->stats().droppedPackets, 2u * garbage.size() + 3u);
}

TEST_F(DtlsPairTest, ServerAnswersAClientHelloThatArrivesBeforeItsStart) {
  create();
  mClient.transport->start(mNow);
  // Only the client has been started, so any growth in this count is the server answering on its
  // own.
  const size_t sentBefore = mServer.sentDatagrams;
  deliver();
  EXPECT_GT(mServer.sentDatagrams, sentBefore);
  EXPECT_TRUE(mClient.transport->isConnected());
  EXPECT_TRUE(mServer.transport->isConnected());
  // Shows that the first ClientHello was answered at once; had the server dropped it, the client
  // would have needed a resend.
  EXPECT_EQ(mClient.transport->stats().retransmissions, 0u);
  mServer.transport->start(mNow);  // the owner's late call changes nothing
  EXPECT_TRUE(mServer.transport->isConnected());
}

TEST_F(DtlsPairTest, CloseNotifyReachesThePeer) {
  connect();
  mClient.transport->close();
  // The closing side is final at once, without waiting for the peer; its close_notify is still in
  // the outbox until deliver() runs.
  EXPECT_EQ(mClient.transport->state(), DtlsTransport::State::kClosed);
  deliver();

  EXPECT_EQ(mServer.closedCalls, 1);
  EXPECT_EQ(mServer.transport->state(), DtlsTransport::State::kClosed);
  EXPECT_EQ(mClient.closedCalls, 0) << "closing ourselves is not reported back";
  EXPECT_FALSE(mClient.failure);
  EXPECT_FALSE(mServer.failure);

  // Both ends are final now: sends fail, input and timers are ignored.
  EXPECT_TRUE(mClient.transport->send(Bytes{1}).failed());
  EXPECT_TRUE(mServer.transport->send(Bytes{1}).failed());
  const uint64_t dropped = mClient.transport->stats().droppedPackets;
  // Twenty bytes starting with 23 pass the size and first-byte checks, so the drop counted here
  // comes from the closed state.
  mClient.transport->handlePacket(Bytes(20, 23), mNow);
  EXPECT_EQ(mClient.transport->stats().droppedPackets, dropped + 1);
  EXPECT_FALSE(mClient.transport->nextDeadline());
  mClient.transport->handleTimeout(mNow + 1h);
  // The sum stays at the server's single report, so neither the late packet nor the late timer
  // caused another callback.
  EXPECT_EQ(mClient.closedCalls + mServer.closedCalls, 1);
}

TEST_F(DtlsPairTest, CloseDuringTheHandshakeStopsQuietly) {
  create();
  start();
  mClient.transport->close();
  EXPECT_EQ(mClient.transport->state(), DtlsTransport::State::kClosed);
  EXPECT_FALSE(mClient.transport->nextDeadline());
  deliver();  // the ClientHello already sent still reaches the server, whose answer is ignored
  EXPECT_FALSE(mClient.failure);
  EXPECT_FALSE(mClient.keys);
}


// A plain OpenSSL DTLS server with memory BIOs, as an independent peer: its own exporter output
// shows whether our transport sorts the RFC 5764 4.2 key block by role correctly (two of our own
// transports would agree with each other even if both sorted it the wrong way round).
class ReferenceServer {
 public:
  explicit ReferenceServer(const DtlsCertificate& certificate) {
    mContext = SSL_CTX_new(DTLS_server_method());
    SSL_CTX_use_certificate(mContext, certificate.certificate());
    SSL_CTX_use_PrivateKey(mContext, certificate.privateKey());
    // SSL_VERIFY_PEER makes the server ask for the client's certificate, and the callback accepts
    // whichever one arrives, because this test is about keys and not identity.
    SSL_CTX_set_verify(mContext, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // With a single profile on offer the negotiated result is fixed, which the 16-byte keys and
    // 14-byte salts in the test rely on.
    SSL_CTX_set_tlsext_use_srtp(mContext, "SRTP_AES128_CM_SHA1_80");
    // Memory BIOs have no path to ask for an MTU, so the query is turned off and SSL_set_mtu
    // supplies the value.
    SSL_CTX_set_options(mContext, SSL_OP_NO_QUERY_MTU);
    mSsl = SSL_new(mContext);
    mIn = BIO_new(BIO_s_mem());
    mOut = BIO_new(BIO_s_mem());
    // An empty input BIO now means "try again later". Reported as end of file, it would look like
    // a closed connection between two datagrams.
    BIO_set_mem_eof_return(mIn, -1);
    // Hands both BIOs over to mSsl, which frees them; the raw pointers kept here are only for
    // reading and writing.
    SSL_set_bio(mSsl, mIn, mOut);
    SSL_set_mtu(mSsl, 1200);
    SSL_set_accept_state(mSsl);
  }
  ~ReferenceServer() {
    SSL_free(mSsl);
    SSL_CTX_free(mContext);
  }
  // A copy would free the same OpenSSL objects a second time.
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  // Feeds one datagram and returns everything the server wrote in answer (one or more records).
  Bytes exchange(const Bytes& datagram) {
    BIO_write(mIn, datagram.data(), static_cast<int>(datagram.size()));
    // Does not complete while more input is needed, which is normal in the middle of a handshake;
    // finished() gives the outcome.
    SSL_do_handshake(mSsl);
    Bytes out(static_cast<size_t>(BIO_ctrl_pending(mOut)));
    if (!out.empty()) BIO_read(mOut, out.data(), static_cast<int>(out.size()));
    return out;
  }

  bool finished() const { return SSL_is_init_finished(mSsl) == 1; }

  Bytes exportSrtpKeyBlock(size_t length) {
    Bytes block(length);
    static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
    // The label goes in without its terminating zero, hence sizeof - 1, and no context value is
    // used, as DTLS-SRTP requires. Both ends must do the same to get equal bytes.
    if (SSL_export_keying_material(mSsl, block.data(), length, kLabel, sizeof(kLabel) - 1, nullptr, 0, 0) != 1) {
      // An empty block signals failure and is caught by the caller's size check.
      return {};
    }
    return block;
  }

 private:
  SSL_CTX* mContext = nullptr;
  SSL* mSsl = nullptr;
  BIO* mIn = nullptr;
  BIO* mOut = nullptr;
};

TEST_F(DtlsPairTest, ClientKeysFollowTheExporterLayoutOfAnIndependentServer) {
  ReferenceServer reference(*sServerCertificate);
  auto client = DtlsTransport::create(sClientCertificate, DtlsRole::kClient, sServerCertificate->fingerprint(),
                                      mClient);
  ASSERT_TRUE(client.ok()) << client.error().message();
  mClient.transport = std::move(client).value();
  mClient.transport->start(mNow);
  // Plain back and forth without timers, since nothing is lost here; the limit of 20 rounds keeps
  // a stalled exchange from looping.
  for (int round = 0; round < 20 && !mClient.outbox.empty(); ++round) {
    std::deque<Bytes> batch;
    batch.swap(mClient.outbox);
    for (const Bytes& datagram : batch) {
      const Bytes answer = reference.exchange(datagram);
      // The answer may hold several records run together, because a memory BIO keeps no datagram
      // borders. DTLS allows that within one datagram.
      if (!answer.empty()) mClient.transport->handlePacket(answer, mNow);
    }
  }
  ASSERT_TRUE(reference.finished());
  ASSERT_TRUE(mClient.keys) << (mClient.failure ? mClient.failure->message() : "not connected");
  ASSERT_EQ(mClient.keys->profile, SrtpProfile::kAes128CmSha1_80);

  // client key | server key | client salt | server salt
  const Bytes block = reference.exportSrtpKeyBlock(2 * (16 + 14));
  ASSERT_EQ(block.size(), 60u);
  // The transport is the client, so its local key is the first 16 bytes and its remote key the
  // next 16. The 14-byte salts follow at 32 and 46, ending at 60.
  EXPECT_EQ(mClient.keys->localKey, Bytes(block.begin(), block.begin() + 16));
  EXPECT_EQ(mClient.keys->remoteKey, Bytes(block.begin() + 16, block.begin() + 32));
  EXPECT_EQ(mClient.keys->localSalt, Bytes(block.begin() + 32, block.begin() + 46));
  EXPECT_EQ(mClient.keys->remoteSalt, Bytes(block.begin() + 46, block.end()));
}

}  // namespace
}  // namespace rtc
