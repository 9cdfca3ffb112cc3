// The peer connection through a TURN relay. The relay server is a small one of the test's own on
// loopback (UDP or TCP to the client; one allocation; the long-term credential challenge, Send and
// Data indications, permissions, channels), so the client's side runs exactly as against a real
// server: our TurnRelay and TurnClient, the relay candidate in ICE, DTLS, SCTP and audio on the
// relayed pair. The offerer uses relay candidates only; the answerer is an ordinary connection.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rtc/ice/ice_candidate.h"
#include "rtc/ice/stun_message.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/pc_loop_test.h"
#include "rtc/turn/channel_data.h"
#include "rtc/pc/mini_turn_server.h"
#include "rtc/turn/turn_client.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using Bytes = std::vector<uint8_t>;
using ice::StunClass;
using ice::StunMessage;
namespace attr = ice::stun_attr;

using test::kPatience;
using test::MiniTurnServer;
using test::bytes;
using test::kLossy;
using test::kReliable;

class Recorder : public PeerConnectionListener {
 public:
  void onLocalCandidate(const std::string& candidateInitJson) override {
    candidates.push_back(candidateInitJson);
    if (forward) forward(candidateInitJson);
  }
  void onStateChange(PcState) override {}
  void onDataChannelOpen(const std::string& label) override { open.push_back(label); }
  void onDataMessage(const std::string&, const std::vector<uint8_t>& data, bool) override { messages.push_back(data); }
  bool isOpen(const std::string& label) const { return std::find(open.begin(), open.end(), label) != open.end(); }

  std::function<void(const std::string&)> forward;
  std::vector<std::string> candidates;
  std::vector<std::string> open;
  std::vector<Bytes> messages;
};

class TurnRelayTest : public test::PcLoopTest<::testing::TestWithParam<turn::TurnTransport>> {
 protected:
  void TearDown() override {
    if (mOfferer) mOfferer->close();
    if (mAnswerer) mAnswerer->close();
    // The Deallocate goes out on close; let it reach the server before it stops.
    if (!mServer) return;
    if (mServer->counters().allocations > 0) runUntil([this] { return mServer->counters().deallocations > 0; });
    // Only the relay still alive deallocates; one lost with its connection has nothing left.
    if (mServer->counters().allocations > 0) {
      EXPECT_EQ(mServer->counters().deallocations, 1);
    }
    mServer->close();
    mOfferer.reset();
    mAnswerer.reset();
    expectLoopRunsDry();
  }

  std::unique_ptr<PeerConnection> makePc(const std::string& name, bool offerer, Recorder& events) {
    PcConfig config;
    config.certificate = sCertificate;
    config.name = name;
    config.localAddresses = {ip::make_address("127.0.0.1")};
    config.iceControlling = offerer;
    config.receiveData = true;
    if (offerer) {
      config.turnServers = {mServer->server()};
      config.forceRelay = true;
    }
    return std::make_unique<PeerConnection>(mIo, config, events);
  }

  std::unique_ptr<MiniTurnServer> mServer;
  Recorder mOffererEvents;
  Recorder mAnswererEvents;
  std::unique_ptr<PeerConnection> mOfferer;
  std::unique_ptr<PeerConnection> mAnswerer;
};

TEST_P(TurnRelayTest, ConnectsAndCarriesDataThroughTheRelayOnly) {
  mServer = std::make_unique<MiniTurnServer>(mIo, GetParam());
  mOfferer = makePc("offerer", true, mOffererEvents);
  mAnswerer = makePc("answerer", false, mAnswererEvents);
  mOffererEvents.forward = [this](const std::string& c) { mAnswerer->addRemoteCandidate(c); };
  mAnswererEvents.forward = [this](const std::string& c) { mOfferer->addRemoteCandidate(c); };

  ASSERT_FALSE(mOfferer->addDataChannel(kReliable, true, std::nullopt).failed());
  ASSERT_FALSE(mOfferer->addDataChannel(kLossy, false, 0).failed());
  auto offer = mOfferer->createOffer(false);
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  auto answer = mAnswerer->acceptOffer(*offer);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_FALSE(mOfferer->setRemoteAnswer(*answer).failed());

  ASSERT_TRUE(runUntil([this] {
    return mOfferer->isConnected() && mAnswerer->isConnected() && mOffererEvents.isOpen(kReliable) &&
           mAnswererEvents.isOpen(kReliable);
  })) << "offerer " << toString(mOfferer->state()) << ", answerer " << toString(mAnswerer->state());

  // Only the relay candidate was announced, and the pair runs through it.
  ASSERT_EQ(mOffererEvents.candidates.size(), 1u);
  auto init = ice::parseCandidateInitJson(mOffererEvents.candidates[0]);
  ASSERT_TRUE(init.ok());
  auto candidate = ice::parseIceCandidate(init->candidate);
  ASSERT_TRUE(candidate.ok());
  EXPECT_EQ(candidate->type, ice::IceCandidateType::Relay);
  EXPECT_EQ(candidate->relatedAddress, "127.0.0.1");
  EXPECT_TRUE(mOfferer->selectedPairRelayed());
  EXPECT_EQ(mOfferer->stats().relaysAllocated, 1u);

  const MiniTurnServer::Counters& seen = mServer->counters();
  EXPECT_EQ(seen.challenges, 1);  // the first Allocate; everything after carries credentials
  EXPECT_EQ(seen.allocations, 1);
  EXPECT_EQ(seen.badIntegrity, 0);
  EXPECT_GE(seen.permissions, 1);
  EXPECT_GE(seen.sendIndications, 1);  // the checks before the channel
  ASSERT_TRUE(runUntil([&] { return seen.channelBinds == 1; }));

  // Once the channel is bound both ways use ChannelData.
  const int before = seen.channelDataFromClient;
  ASSERT_FALSE(mOfferer->sendData(kReliable, bytes("up through the relay")).failed());
  ASSERT_FALSE(mAnswerer->sendData(kReliable, bytes("and back down")).failed());
  ASSERT_TRUE(runUntil([this] { return !mAnswererEvents.messages.empty() && !mOffererEvents.messages.empty(); }));
  EXPECT_EQ(mAnswererEvents.messages[0], bytes("up through the relay"));
  EXPECT_EQ(mOffererEvents.messages[0], bytes("and back down"));
  EXPECT_GT(seen.channelDataFromClient, before);
  EXPECT_GT(seen.channelDataToClient, 0);
}

// Over TCP, where the server can end the client's connection and its allocation with it.
class TurnRelayLossTest : public TurnRelayTest {};

TEST_P(TurnRelayLossTest, RelayLostWithItsConnectionIsAllocatedAgainAtTheIceRestart) {
  mServer = std::make_unique<MiniTurnServer>(mIo, GetParam());
  mOfferer = makePc("offerer", true, mOffererEvents);
  mAnswerer = makePc("answerer", false, mAnswererEvents);
  mOffererEvents.forward = [this](const std::string& c) { mAnswerer->addRemoteCandidate(c); };
  mAnswererEvents.forward = [this](const std::string& c) { mOfferer->addRemoteCandidate(c); };
  ASSERT_FALSE(mOfferer->addDataChannel(kReliable, true, std::nullopt).failed());
  ASSERT_FALSE(mOfferer->addDataChannel(kLossy, false, 0).failed());
  auto negotiate = [this](bool restart) {
    auto offer = mOfferer->createOffer(restart);
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    auto answer = mAnswerer->acceptOffer(*offer);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_FALSE(mOfferer->setRemoteAnswer(*answer).failed());
  };
  negotiate(false);
  ASSERT_TRUE(runUntil([this] { return mOfferer->isConnected() && mOffererEvents.isOpen(kReliable); }));

  mServer->dropClient();
  ASSERT_TRUE(runUntil([this] { return mOfferer->stats().relayFailures == 1; }));
  negotiate(true);
  ASSERT_TRUE(runUntil([this] { return mServer->counters().allocations == 2; }));
  ASSERT_FALSE(mOfferer->sendData(kReliable, bytes("after the new allocation")).failed());
  ASSERT_TRUE(runUntil([this] { return !mAnswererEvents.messages.empty(); }));
  EXPECT_EQ(mAnswererEvents.messages[0], bytes("after the new allocation"));
  EXPECT_TRUE(mOfferer->selectedPairRelayed());
  EXPECT_EQ(mOfferer->stats().relaysAllocated, 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnRelayTest,
                         ::testing::Values(turn::TurnTransport::Udp, turn::TurnTransport::Tcp),
                         [](const auto& param) { return std::string(turn::toString(param.param)); });
INSTANTIATE_TEST_SUITE_P(Tcp, TurnRelayLossTest, ::testing::Values(turn::TurnTransport::Tcp));

}  // namespace
}  // namespace rtc
