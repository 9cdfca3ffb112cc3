// Two of our peer connections back to back on one io_context over real loopback UDP: one offers
// (the publisher's shape: "_reliable", "_lossy" and an Opus track), the other answers as the
// subscriber does. LiveKit's side is ICE-lite, so ours is always controlling; here the answering
// side is made controlled so that the two full agents agree on their roles.
#include "rtc/pc/peer_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/ice/ice_candidate.h"
#include "rtc/ice/stun_message.h"
#include "rtc/pc/audio_sender.h"
#include "rtc/pc/pc_loop_test.h"
#include "util/big_endian.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

using test::kPatience;
using test::bytes;
using test::kLossy;
using test::kReliable;

// Both helpers read network byte order at a byte offset and check no bounds, so the caller must
// know that the span reaches past `at` by two or four bytes; the audio test asserts the packet's
// size first.
uint16_t read16(std::span<const uint8_t> p, size_t at) { return util::getU16(p.data() + at); }
uint32_t read32(std::span<const uint8_t> p, size_t at) { return util::getU32(p.data() + at); }

// Collects what one connection reports, so a test can wait on it with runUntil and compare it
// afterwards. It has no lock: the tests read it on the thread that runs the loop.
class RecordingListener : public PeerConnectionListener {
 public:
  // Recorded first and then passed on, straight from inside the callback. With forwardCandidate
  // empty the candidate is only recorded, which is how a test turns trickling off.
  void onLocalCandidate(const std::string& candidateInitJson) override {
    ++callbacks;
    candidates.push_back(candidateInitJson);
    if (forwardCandidate) forwardCandidate(candidateInitJson);
  }
  void onStateChange(PcState state) override {
    ++callbacks;
    states.push_back(state);
  }
  void onDataChannelOpen(const std::string& label) override {
    ++callbacks;
    openChannels.push_back(label);
  }
  // The message is stored before the hook runs, so a hook that closes the connection still leaves
  // the message that triggered it in the list.
  void onDataMessage(const std::string& label, const std::vector<uint8_t>& data, bool binary) override {
    ++callbacks;
    messages.push_back({label, data, binary});
    if (onMessage) onMessage();
  }
  // The span does not own its bytes, so the packet is copied for a test to examine after the
  // callback has returned.
  void onRtpPacket(std::span<const uint8_t> rtp) override {
    ++callbacks;
    rtpPackets.emplace_back(rtp.begin(), rtp.end());
  }

  bool isOpen(const std::string& label) const {
    return std::find(openChannels.begin(), openChannels.end(), label) != openChannels.end();
  }
  PcState lastState() const { return states.empty() ? PcState::New : states.back(); }

  struct Message {
    std::string label;
    std::vector<uint8_t> data;
    bool binary = false;
  };

  std::function<void(const std::string&)> forwardCandidate;
  std::function<void()> onMessage;
  // Raised by each of the callbacks above, so comparing it before and after shows whether a
  // connection reported anything at all in between.
  int callbacks = 0;
  std::vector<std::string> candidates;
  std::vector<PcState> states;
  std::vector<std::string> openChannels;
  std::vector<Message> messages;
  std::vector<std::vector<uint8_t>> rtpPackets;
};

class PeerConnectionPairTest : public test::PcLoopTest<> {
 protected:
  // The hooks are set only once both connections exist, since each one calls into the other side.
  // They look the pointer up when they run, so both connections must stay alive while either can
  // still announce a candidate.
  void SetUp() override {
    ASSERT_TRUE(sCertificate);
    mOfferer = makePc("offerer", true, mOffererEvents);
    mAnswerer = makePc("answerer", false, mAnswererEvents);
    mOffererEvents.forwardCandidate = [this](const std::string& c) { mAnswerer->addRemoteCandidate(c); };
    mAnswererEvents.forwardCandidate = [this](const std::string& c) { mOfferer->addRemoteCandidate(c); };
  }

  // Both are closed before either is destroyed, as each side's hook points at the other. The loop
  // is run dry last, with the connections already gone: a timer or socket left armed keeps it busy
  // until kPatience ends and fails the test. A test may have closed a side already, so close() has
  // to bear a second call.
  void TearDown() override {
    mOfferer->close();
    mAnswerer->close();
    mOfferer.reset();
    mAnswerer.reset();
    expectLoopRunsDry();
  }

  // The controlling flag also picks the role: the controlling side offers and sends audio, so only
  // the other one is set to receive RTP. One loopback address gives each side a single host
  // candidate, and the tests count on that number.
  std::unique_ptr<PeerConnection> makePc(const std::string& name, bool controlling, RecordingListener& events) {
    PcConfig config;
    config.certificate = sCertificate;
    config.name = name;
    config.localAddresses = {boost::asio::ip::make_address("127.0.0.1")};
    config.iceControlling = controlling;
    config.receiveRtp = !controlling;
    config.receiveData = true;
    return std::make_unique<PeerConnection>(mIo, config, events);
  }

  // Has to come before createOffer, which fails on a connection that has nothing to offer.
  void addPublisherShape() {
    ASSERT_FALSE(mOfferer->addDataChannel(kReliable, true, std::nullopt).failed());
    ASSERT_FALSE(mOfferer->addDataChannel(kLossy, false, 0).failed());
    ASSERT_FALSE(mOfferer->addAudioTrack(mTrack, mSender).failed());
  }

  // Carries the descriptions across as plain strings, without running the loop between the steps.
  // Called again with true it restarts ICE on the same connections, and the channels and the track
  // are not added a second time.
  void negotiate(bool iceRestart = false) {
    auto offer = mOfferer->createOffer(iceRestart);
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    auto answer = mAnswerer->acceptOffer(*offer);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    mLastAnswer = *answer;
    auto applied = mOfferer->setRemoteAnswer(*answer);
    ASSERT_FALSE(applied.failed()) << applied.message();
  }

  // Waits for the channels as well as for the connections, because sendData refuses a label whose
  // channel is not open yet.
  void connect() {
    addPublisherShape();
    negotiate();
    ASSERT_TRUE(runUntil([this] {
      return mOfferer->isConnected() && mAnswerer->isConnected() && mOffererEvents.isOpen(kReliable) &&
             mOffererEvents.isOpen(kLossy) && mAnswererEvents.isOpen(kReliable) && mAnswererEvents.isOpen(kLossy);
    })) << "offerer " << toString(mOfferer->state()) << ", answerer " << toString(mAnswerer->state());
  }

  // The connections hold references to these listeners. Members are destroyed in reverse order, so
  // the listeners must stay declared above the connections to outlive them.
  RecordingListener mOffererEvents;
  RecordingListener mAnswererEvents;
  std::unique_ptr<PeerConnection> mOfferer;
  std::unique_ptr<PeerConnection> mAnswerer;
  // The forged RTP packet in strangerPackets carries this same SSRC; change both together.
  AudioTrackParams mTrack{"TR_abcdefghijkl", "ST_abcdefghijkl", 0x5EED0001, "cname-of-test"};
  std::shared_ptr<AudioSender> mSender = std::make_shared<AudioSender>();
  std::string mLastAnswer;
};

TEST_F(PeerConnectionPairTest, ConnectsAndCarriesDataBothWays) {
  connect();
  // The whole list is compared, so a repeated state or a passing failure on the way would show up
  // too.
  EXPECT_EQ(mOffererEvents.states, (std::vector<PcState>{PcState::Connecting, PcState::Connected}));
  // Each side announced its host candidate for the first mid, with its ufrag.
  ASSERT_EQ(mOffererEvents.candidates.size(), 1u);
  auto init = ice::parseCandidateInitJson(mOffererEvents.candidates[0]);
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->sdpMid, "0");
  EXPECT_EQ(init->sdpMLineIndex, 0);
  EXPECT_TRUE(init->usernameFragment.has_value());

  // Without a third argument a message goes out as binary. The reply passes false, and the flag
  // must arrive unchanged on each side.
  ASSERT_FALSE(mOfferer->sendData(kReliable, bytes("hello")).failed());
  ASSERT_FALSE(mAnswerer->sendData(kReliable, bytes("back"), false).failed());
  ASSERT_TRUE(runUntil([this] { return !mAnswererEvents.messages.empty() && !mOffererEvents.messages.empty(); }));
  EXPECT_EQ(mAnswererEvents.messages[0].label, kReliable);
  EXPECT_EQ(mAnswererEvents.messages[0].data, bytes("hello"));
  EXPECT_TRUE(mAnswererEvents.messages[0].binary);
  EXPECT_EQ(mOffererEvents.messages[0].data, bytes("back"));
  EXPECT_FALSE(mOffererEvents.messages[0].binary);
}

TEST_F(PeerConnectionPairTest, RefusesMessagesTheServerCannotRead) {
  connect();
  // Our answer advertises a larger a=max-message-size; the limit stays what a server reads.
  EXPECT_EQ(mOfferer->maxMessageSize(), 65535u);
  // The limit is inclusive: 65535 bytes are accepted and 65536, one more, are refused by the call
  // itself with both numbers in the message.
  EXPECT_FALSE(mOfferer->sendData(kLossy, std::vector<uint8_t>(65535, 1)).failed());

  const util::Error tooBig = mOfferer->sendData(kReliable, std::vector<uint8_t>(65536, 1));
  ASSERT_TRUE(tooBig.failed());
  EXPECT_NE(tooBig.message().find("65536"), std::string::npos) << tooBig.message();
  EXPECT_NE(tooBig.message().find("65535"), std::string::npos) << tooBig.message();

  // An unknown label is refused in the same way as a channel that has not opened, and the text is
  // compared word for word.
  const util::Error unknown = mOfferer->sendData("_data_track", bytes("x"));
  ASSERT_TRUE(unknown.failed());
  EXPECT_EQ(unknown.message(), "data channel _data_track is not open");
  ASSERT_TRUE(runUntil([this] { return !mAnswererEvents.messages.empty(); }));
  EXPECT_EQ(mAnswererEvents.messages[0].data.size(), 65535u);
}

TEST_F(PeerConnectionPairTest, AudioFromAnotherThreadArrivesAsSrtp) {
  addPublisherShape();
  // Not bound yet: dropped without an error.
  const std::vector<uint8_t> early(40, 0xEE);
  // The write reports success although nothing is sent; only the counter tells. These 40 bytes
  // must not turn up later either, since the packets received are matched one by one against the
  // five samples below.
  ASSERT_FALSE(mSender->writeSample(early.data(), early.size()).failed());
  EXPECT_EQ(mSender->stats().droppedUnbound, 1u);

  negotiate();
  // Samples written before the sender is bound would be dropped silently, and the exact count
  // further down would then never be reached.
  ASSERT_TRUE(runUntil([this] { return mSender->isBound() && mAnswerer->isConnected(); }));

  constexpr int kSamples = 5;
  std::vector<std::vector<uint8_t>> samples;
  // Sizes run from 20 to 24 bytes and fill values from 1 to 5, so a lost, swapped or repeated
  // sample can be told from its neighbours.
  for (int i = 0; i < kSamples; ++i) samples.emplace_back(static_cast<size_t>(20 + i), static_cast<uint8_t>(i + 1));
  util::Error oversize;
  // The writer touches only the sender and its own samples while this thread runs the loop. Its
  // captures are references to locals, so it must be joined before they go out of scope.
  std::thread writer([&] {
    for (const auto& sample : samples) {
      if (auto error = mSender->writeSample(sample.data(), sample.size())) ADD_FAILURE() << error.message();
    }
    // One byte over the limit of 1200. The error goes back to the writer and no packet results, so
    // the received count stays at five.
    const std::vector<uint8_t> big(1201, 1);
    oversize = mSender->writeSample(big.data(), big.size());
  });
  // The result is kept and asserted only after the join: a failed ASSERT returns at once, and
  // destroying a std::thread that is still joinable ends the whole process. The join also makes it
  // correct to read oversize here.
  const bool arrived = runUntil([this] { return mAnswererEvents.rtpPackets.size() >= kSamples; });
  writer.join();
  ASSERT_TRUE(arrived) << "received " << mAnswererEvents.rtpPackets.size();

  ASSERT_TRUE(oversize.failed());
  EXPECT_EQ(oversize.message(), "packetization payload size should not greater than 1200 bytes");
  const auto& packets = mAnswererEvents.rtpPackets;
  ASSERT_EQ(packets.size(), static_cast<size_t>(kSamples));
  for (int i = 0; i < kSamples; ++i) {
    const auto& packet = packets[static_cast<size_t>(i)];
    // The fixed RTP header takes 12 bytes and the sample follows unchanged, so the first packet is
    // 12 + 20 = 32 bytes. The listener gets it with the SRTP protection already removed.
    ASSERT_EQ(packet.size(), 12 + samples[static_cast<size_t>(i)].size());
    // The marker is the top bit and the payload type the lower seven: 128 + 111 = 239, expected on
    // every packet and not just on the first.
    EXPECT_EQ(packet[1], 0x80 | 111) << "marker and the negotiated Opus payload type";
    EXPECT_EQ(read32(packet, 8), mTrack.ssrc);
    EXPECT_TRUE(std::equal(packet.begin() + 12, packet.end(), samples[static_cast<size_t>(i)].begin()));
    if (i == 0) continue;
    const auto& previous = packets[static_cast<size_t>(i - 1)];
    // The sum is computed as int, so the cast is needed for the wrap: after 65535 the next number
    // is 0, not 65536.
    EXPECT_EQ(read16(packet, 2), static_cast<uint16_t>(read16(previous, 2) + 1));
    // Opus in RTP runs on a 48 kHz clock, so 960 ticks are 20 ms. The step is the same however
    // fast the writer delivers its samples, and the unsigned sum wraps by itself.
    EXPECT_EQ(read32(packet, 4), read32(previous, 4) + 960);
  }

  // About a second in, a sender report follows on the same path; the other side unprotects and
  // parses it as SRTCP.
  ASSERT_TRUE(runUntil([this] { return mAnswerer->stats().rtcpPackets >= 1; }));
  // These counters cover the whole run, so they also show that no packet before the report failed
  // to unprotect or parse.
  EXPECT_EQ(mAnswerer->stats().badRtcp, 0u);
  EXPECT_EQ(mAnswerer->stats().badRtp, 0u);

  // Unlike a sender that is not bound yet, a closed one refuses the write with an error.
  mSender->closeSender();
  const util::Error closed = mSender->writeSample(samples[0].data(), samples[0].size());
  ASSERT_TRUE(closed.failed());
  EXPECT_EQ(closed.message(), "io: read/write on closed pipe");
}

TEST_F(PeerConnectionPairTest, IceRestartOnBothSidesKeepsDataFlowing) {
  connect();
  // The fragment is taken from the first announcement. The listener is never cleared, so after the
  // restart the new candidate stands at index 1.
  const std::string oldUfrag = *ice::parseCandidateInitJson(mOffererEvents.candidates.at(0))->usernameFragment;
  negotiate(true);
  // Both sides announce their candidates again, under fresh credentials.
  ASSERT_TRUE(runUntil([this] {
    return mOffererEvents.candidates.size() == 2 && mAnswererEvents.candidates.size() == 2;
  }));
  const std::string newUfrag = *ice::parseCandidateInitJson(mOffererEvents.candidates.at(1))->usernameFragment;
  EXPECT_NE(newUfrag, oldUfrag);

  // Sent once the new candidates are out, without waiting for the restarted checks to finish, so
  // the message has to get through while the pair may still be changing.
  ASSERT_FALSE(mOfferer->sendData(kReliable, bytes("after restart")).failed());
  ASSERT_TRUE(runUntil([this] {
    return !mAnswererEvents.messages.empty() && mOfferer->isConnected() && mAnswerer->isConnected();
  }));
  EXPECT_EQ(mAnswererEvents.messages[0].data, bytes("after restart"));
}

TEST_F(PeerConnectionPairTest, UsesCandidatesWrittenInTheDescription) {
  // Nothing trickles: the offerer's only way to the answerer is the candidate in the answer.
  mOffererEvents.forwardCandidate = nullptr;
  // With both hooks empty the listeners only record, and the test itself carries the candidate
  // over.
  mAnswererEvents.forwardCandidate = nullptr;
  addPublisherShape();
  auto offer = mOfferer->createOffer(false);
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  auto answer = mAnswerer->acceptOffer(*offer);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  // The loop has to run between the answer and its use, since the candidate is announced only
  // after acceptOffer has returned its text.
  ASSERT_TRUE(runUntil([this] { return mAnswererEvents.candidates.size() == 1; }));
  auto init = ice::parseCandidateInitJson(mAnswererEvents.candidates[0]);
  ASSERT_TRUE(init.ok());

  std::string text = *answer;
  const std::string midLine = "a=mid:0\r\n";
  const size_t at = text.find(midLine);
  ASSERT_NE(at, std::string::npos);
  // The line goes right behind the first section's mid line, 9 characters on from its start with
  // the line end counted. The announced string already begins with "candidate:", so "a=" is all
  // that is missing.
  text.insert(at + midLine.size(), "a=" + init->candidate + "\r\n");
  ASSERT_FALSE(mOfferer->setRemoteAnswer(text).failed());
  ASSERT_TRUE(runUntil([this] { return mOfferer->isConnected() && mAnswerer->isConnected(); }));
}

TEST_F(PeerConnectionPairTest, CloseIsFinalAndTheOtherSideHearsIt) {
  connect();
  // Taken before close(), because close() itself must not call the listener either: the state
  // reads Closed although nobody was told.
  const int callbacksBefore = mOffererEvents.callbacks;
  mOfferer->close();
  EXPECT_EQ(mOfferer->state(), PcState::Closed);
  EXPECT_FALSE(mOfferer->createOffer(false).ok());
  EXPECT_TRUE(mOfferer->sendData(kReliable, bytes("x")).failed());
  // A candidate may still come in after the close and has to be ignored quietly.
  mOfferer->addRemoteCandidate(mAnswererEvents.candidates.at(0));
  // close_notify reaches the answerer, whose DTLS ends.
  ASSERT_TRUE(runUntil([this] { return mAnswerer->state() == PcState::Failed; }));
  // Compared only after the loop has run again, so a callback that was queued and came late would
  // be counted too.
  EXPECT_EQ(mOffererEvents.callbacks, callbacksBefore);
}

TEST_F(PeerConnectionPairTest, CloseFromInsideACallback) {
  connect();
  // The hook runs inside onDataMessage, so close() is entered while the connection is still in the
  // middle of delivering.
  mAnswererEvents.onMessage = [this] { mAnswerer->close(); };
  ASSERT_FALSE(mOfferer->sendData(kReliable, bytes("bye")).failed());
  // Both messages are queued before the loop runs again. The second must not be delivered once the
  // first has closed the receiver.
  ASSERT_FALSE(mOfferer->sendData(kReliable, bytes("never seen")).failed());
  ASSERT_TRUE(runUntil([this] { return mOfferer->state() == PcState::Failed; }));
  // Closed marks the side that called close() itself; the side that only hears of it ends up
  // Failed.
  EXPECT_EQ(mAnswerer->state(), PcState::Closed);
  ASSERT_EQ(mAnswererEvents.messages.size(), 1u);
  EXPECT_EQ(mAnswererEvents.messages[0].data, bytes("bye"));
}

TEST_F(PeerConnectionPairTest, RefusesDescriptionsItCannotUse) {
  // None of these refusals may spoil the connection: both go on to a normal exchange below.
  EXPECT_FALSE(mOfferer->createOffer(false).ok()) << "nothing to offer yet";
  EXPECT_TRUE(mOfferer->setRemoteAnswer("v=0\r\n").failed()) << "no offer outstanding";
  EXPECT_FALSE(mAnswerer->acceptOffer("not sdp").ok());

  addPublisherShape();
  auto offer = mOfferer->createOffer(false);
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  // Making an offer settles the role for good, and the refusal leaves that offer outstanding for
  // the answers that follow.
  EXPECT_FALSE(mOfferer->acceptOffer(*offer).ok()) << "an offerer does not answer";
  auto answer = mAnswerer->acceptOffer(*offer);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_FALSE(mAnswerer->createOffer(false).ok()) << "an answerer does not offer";

  // Each row breaks a good answer in one place. A changed mid counts as a missing section, because
  // an answer's sections are matched to the offer's by mid.
  const struct {
    const char* name;
    std::string from;
    std::string to;
  } broken[] = {
      {"actpass in an answer", "a=setup:active", "a=setup:actpass"},
      {"no ICE password", "a=ice-pwd:", "a=x-ice-pwd:"},
      {"audio section missing", "a=mid:1", "a=mid:7"},
  };
  // Every round starts from a fresh copy. The assertion guards the test itself: if the text were
  // no longer found, the answer would stay intact and be accepted.
  for (const auto& b : broken) {
    std::string text = *answer;
    ASSERT_NE(text.find(b.from), std::string::npos) << b.name;
    // Replaces every occurrence, as an attribute can stand in several sections. The search goes on
    // behind the inserted text: a hit at 100 for "a=mid:1" continues at 107, so a replacement is
    // never searched again.
    for (size_t at = text.find(b.from); at != std::string::npos; at = text.find(b.from, at + b.to.size())) {
      text.replace(at, b.from.size(), b.to);
    }
    EXPECT_TRUE(mOfferer->setRemoteAnswer(text).failed()) << b.name;
    // A refused answer must leave the state alone and the offer open, or the intact answer after
    // the loop could not be applied.
    EXPECT_EQ(mOfferer->state(), PcState::New) << b.name;
  }
  ASSERT_FALSE(mOfferer->setRemoteAnswer(*answer).failed());
  EXPECT_EQ(mOfferer->state(), PcState::Connecting);
}

TEST_F(PeerConnectionPairTest, DropsCandidatesItCannotUse) {
  const std::string unusable[] = {
      "not json",
      R"({"candidate":"candidate:1 1 udp 2130706431 0f1e2d3c.local 50000 typ host","sdpMid":"0","sdpMLineIndex":0})",
      R"({"candidate":"candidate:1 1 sctp 2130706431 192.0.2.1 50000 typ host","sdpMid":"0","sdpMLineIndex":0})",
  };
  // No description is set and the loop does not run, so these are judged and counted right on
  // arrival: one is not JSON, one has a .local name for its address and one names a transport
  // other than UDP.
  for (const std::string& candidate : unusable) mOfferer->addRemoteCandidate(candidate);
  mOfferer->addRemoteCandidate(R"({"candidate":"","sdpMid":"0","sdpMLineIndex":0})");  // end of candidates
  // The empty candidate only marks the end of the list and is not counted, hence 3 and not 4.
  EXPECT_EQ(mOfferer->stats().droppedCandidates, 3u);
}

TEST_F(PeerConnectionPairTest, KeepsABoundedNumberOfCandidatesBeforeTheDescription) {
  // Every candidate has its own port, so none is a duplicate of another. No description ever comes
  // to use them up: the buffer fills to its limit and exactly the five beyond it are counted as
  // dropped.
  for (size_t i = 0; i < PeerConnection::kMaxBufferedCandidates + 5; ++i) {
    mOfferer->addRemoteCandidate(R"({"candidate":"candidate:1 1 udp 2130706431 192.0.2.1 )" +
                                 std::to_string(40000 + i) + R"( typ host","sdpMid":"0","sdpMLineIndex":0})");
  }
  EXPECT_EQ(mOfferer->stats().droppedCandidates, 5u);
}

// The port of a candidate a connection announced.
uint16_t announcedPort(const std::string& candidateInit) {
  auto init = ice::parseCandidateInitJson(candidateInit);
  // 0 stands for a candidate that cannot be read, here or in the second parse; the caller asserts
  // that it never gets one.
  if (!init) return 0;
  auto candidate = ice::parseIceCandidate(init->candidate);
  return candidate ? candidate->port : 0;
}

// What a stranger who can reach the ports sends: each well-formed for its kind, none from a peer
// ICE has verified.
std::vector<std::vector<uint8_t>> strangerPackets(const std::string& targetUfrag) {
  std::vector<std::vector<uint8_t>> packets;
  // DTLS 1.2 fatal alert (handshake_failure), epoch 0.
  packets.push_back({0x15, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 40});
  // A ClientHello record header and the start of a handshake message.
  std::vector<uint8_t> hello{0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0, 12, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  packets.push_back(hello);
  // A connectivity check with the right ufrag and the wrong password.
  ice::StunMessage check(ice::StunClass::Request, ice::kStunMethodBinding, ice::randomTransactionId());
  // A check's username is the receiver's fragment, a colon and the sender's. With the first part
  // right, the message integrity is what gives the check away.
  check.setUsername(targetUfrag + ":stranger");
  check.setPriority(1);
  packets.push_back(check.serialize(std::string_view("not-the-password-at-all"), true));
  // SRTCP (a sender report's header) and SRTP with garbage after it.
  std::vector<uint8_t> rtcp{0x80, 200, 0, 6};
  // The header's length field, 6, means (6 + 1) * 4 = 28 bytes; the rest up to 60 is filler in
  // place of the encrypted part and its tag.
  rtcp.resize(60, 0xAB);
  packets.push_back(rtcp);
  // Payload type 111 and the SSRC match the real audio track, so neither of them can be the reason
  // for the drop.
  std::vector<uint8_t> rtp{0x80, 111, 0, 1, 0, 0, 0, 1, 0x5E, 0xED, 0, 1};
  rtp.resize(80, 0xCD);
  packets.push_back(rtp);
  return packets;
}

TEST_F(PeerConnectionPairTest, AStrangerCanNeitherStopNorSteerTheConnection) {
  boost::asio::ip::udp::socket stranger(mIo, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Makes the receive at the end return at once when nothing has come, where it would otherwise
  // block the test.
  stranger.non_blocking(true);
  // Sends the five packets to every port announced so far, so the candidates must be out before
  // the first call. With one candidate per side, a call brings each side four packets that are not
  // STUN, and two calls make the 8 expected below.
  auto pelt = [&] {
    for (const RecordingListener* events : {&mOffererEvents, &mAnswererEvents}) {
      for (const std::string& candidate : events->candidates) {
        const uint16_t port = announcedPort(candidate);
        ASSERT_NE(port, 0) << candidate;
        auto init = ice::parseCandidateInitJson(candidate);
        for (const auto& packet : strangerPackets(init->usernameFragment.value_or(""))) {
          boost::system::error_code ignored;
          // A send error is not checked here; packets that never arrived would show in the
          // counters at the end.
          stranger.send_to(boost::asio::buffer(packet), {boost::asio::ip::make_address("127.0.0.1"), port}, 0, ignored);
        }
      }
    }
  };

  addPublisherShape();
  negotiate();
  // During the handshake: as soon as the candidates are out, before ICE has a pair.
  ASSERT_TRUE(runUntil([this] { return !mOffererEvents.candidates.empty() && !mAnswererEvents.candidates.empty(); }));
  // The forged alert and handshake record arrive before the real DTLS exchange is done, when
  // taking either for the peer's would do the most harm.
  pelt();
  ASSERT_TRUE(runUntil([this] {
    return mOfferer->isConnected() && mAnswerer->isConnected() && mOffererEvents.isOpen(kReliable) &&
           mAnswererEvents.isOpen(kReliable);
  })) << "offerer " << toString(mOfferer->state()) << ", answerer " << toString(mAnswerer->state());
  // And after it.
  pelt();
  ASSERT_FALSE(mOfferer->sendData(kReliable, bytes("still here")).failed());
  ASSERT_TRUE(runUntil([this] { return !mAnswererEvents.messages.empty(); }));
  EXPECT_EQ(mAnswererEvents.messages[0].data, bytes("still here"));
  // The exact lists show that neither round pushed a side into Failed or back to Connecting, even
  // for a moment.
  EXPECT_EQ(mOffererEvents.states, (std::vector<PcState>{PcState::Connecting, PcState::Connected}));
  EXPECT_EQ(mAnswererEvents.states, (std::vector<PcState>{PcState::Connecting, PcState::Connected}));
  // Four non-STUN packets each time to each side were dropped before any engine saw them; the
  // checks with the wrong password were not answered.
  EXPECT_GE(mOfferer->stats().untrustedPackets, 8u);
  EXPECT_GE(mAnswerer->stats().untrustedPackets, 8u);
  std::array<uint8_t, 1500> buffer{};
  boost::system::error_code error;
  // Even an error response to the wrong password would be waiting on this socket by now;
  // would_block means that nothing was sent back.
  stranger.receive(boost::asio::buffer(buffer), 0, error);
  EXPECT_EQ(error, boost::asio::error::would_block) << "the stranger got an answer";
}

}  // namespace
}  // namespace rtc
