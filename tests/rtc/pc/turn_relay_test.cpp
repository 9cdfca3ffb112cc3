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
const std::string kReliable = "_reliable";
const std::string kLossy = "_lossy";
const std::string kUser = "station";
const std::string kPassword = "relay-secret";
const std::string kRealm = "test.realm";

Bytes bytes(const std::string& text) { return {text.begin(), text.end()}; }

ice::Endpoint toIce(const ip::address& address, uint16_t port) {
  if (address.is_v4()) return ice::Endpoint::fromV4(address.to_v4().to_bytes(), port);
  return ice::Endpoint::fromV6(address.to_v6().to_bytes(), port);
}

ip::udp::endpoint toUdp(const ice::Endpoint& endpoint) {
  ip::address_v4::bytes_type raw;
  std::copy_n(endpoint.ip.begin(), raw.size(), raw.begin());
  return {ip::address_v4(raw), endpoint.port};
}

// One client, one allocation, on 127.0.0.1.
class MiniTurnServer {
 public:
  struct Counters {
    int challenges = 0;
    int allocations = 0;
    int permissions = 0;
    int channelBinds = 0;
    int sendIndications = 0;
    int channelDataFromClient = 0;
    int dataIndications = 0;
    int channelDataToClient = 0;
    int deallocations = 0;
    int badIntegrity = 0;
  };

  MiniTurnServer(boost::asio::io_context& io, turn::TurnTransport transport)
      : mTransport(transport), mUdp(io), mAcceptor(io), mStream(io), mRelay(io) {
    const ip::address loopback = ip::make_address("127.0.0.1");
    mRelay.open(ip::udp::v4());
    mRelay.bind({loopback, 0});
    if (transport == turn::TurnTransport::Udp) {
      mUdp.open(ip::udp::v4());
      mUdp.bind({loopback, 0});
      mPort = mUdp.local_endpoint().port();
      receiveControl();
    } else {
      mAcceptor.open(ip::tcp::v4());
      mAcceptor.bind({loopback, 0});
      mAcceptor.listen();
      mPort = mAcceptor.local_endpoint().port();
      accept();
    }
    receiveRelay();
  }

  // Ends the TCP connection of the client (its allocation with it) and waits for the next one.
  void dropClient() {
    boost::system::error_code ignored;
    mStream.close(ignored);
    mFramer = turn::TurnStreamFramer{};
    accept();
  }

  void close() {
    boost::system::error_code ignored;
    mUdp.close(ignored);
    mAcceptor.close(ignored);
    mStream.close(ignored);
    mRelay.close(ignored);
  }

  turn::TurnServer server() const {
    turn::TurnServer s;
    s.host = "127.0.0.1";
    s.port = mPort;
    s.transport = mTransport;
    s.username = kUser;
    s.password = kPassword;
    return s;
  }

  const Counters& counters() const { return mCounters; }

 private:
  bool stream() const { return mTransport != turn::TurnTransport::Udp; }

  void receiveControl() {
    mUdp.async_receive_from(boost::asio::buffer(mBuffer), mFrom, [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      mClient = toIce(mFrom.address(), mFrom.port());
      fromClient({mBuffer.data(), n});
      receiveControl();
    });
  }

  void accept() {
    mAcceptor.async_accept([this](const boost::system::error_code& ec, ip::tcp::socket socket) {
      if (ec) return;
      mStream = std::move(socket);
      mClient = toIce(mStream.remote_endpoint().address(), mStream.remote_endpoint().port());
      readStream();
    });
  }

  void readStream() {
    mStream.async_read_some(boost::asio::buffer(mBuffer), [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      auto messages = mFramer.push({mBuffer.data(), n});
      ASSERT_TRUE(messages.ok());
      for (const Bytes& message : messages.value()) fromClient(message);
      readStream();
    });
  }

  void receiveRelay() {
    mRelay.async_receive_from(boost::asio::buffer(mRelayBuffer), mRelayFrom,
                              [this](const boost::system::error_code& ec, size_t n) {
                                if (ec) return;
                                fromPeer(toIce(mRelayFrom.address(), mRelayFrom.port()), {mRelayBuffer.data(), n});
                                receiveRelay();
                              });
  }

  void toClient(const Bytes& message) {
    boost::system::error_code ec;
    if (stream()) {
      boost::asio::write(mStream, boost::asio::buffer(message), ec);
    } else {
      mUdp.send_to(boost::asio::buffer(message), toUdp(mClient), 0, ec);
    }
  }

  std::string key() const { return turn::longTermKey(kUser, kRealm, kPassword); }

  void fromClient(std::span<const uint8_t> message) {
    if (turn::isChannelData(message)) {
      auto view = turn::parseChannelData(message);
      ASSERT_TRUE(view.has_value());
      auto channel = mChannels.find(view->channel);
      ASSERT_NE(channel, mChannels.end());
      ++mCounters.channelDataFromClient;
      relayTo(channel->second, view->data);
      return;
    }
    auto parsed = StunMessage::parse(message);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const StunMessage& request = parsed.value();
    if (request.messageClass() == StunClass::Indication) {
      ASSERT_EQ(request.method(), ice::kStunMethodSend);
      ++mCounters.sendIndications;
      relayTo(*request.xorAddress(attr::kXorPeerAddress), *request.attribute(attr::kData));
      return;
    }
    ASSERT_EQ(request.messageClass(), StunClass::Request);
    if (!request.hasIntegrity()) {
      ++mCounters.challenges;
      StunMessage challenge(StunClass::ErrorResponse, request.method(), request.transactionId());
      challenge.setErrorCode(401, "Unauthorized");
      challenge.setString(attr::kRealm, kRealm);
      challenge.setString(attr::kNonce, "nonce-1");
      toClient(challenge.serialize(std::nullopt, true));
      return;
    }
    if (!request.checkIntegrity(key())) {
      ++mCounters.badIntegrity;
      return;
    }
    StunMessage response(StunClass::SuccessResponse, request.method(), request.transactionId());
    switch (request.method()) {
      case ice::kStunMethodAllocate:
        ++mCounters.allocations;
        response.setXorAddress(attr::kXorRelayedAddress,
                               toIce(mRelay.local_endpoint().address(), mRelay.local_endpoint().port()));
        response.setXorMappedAddress(mClient);
        response.setU32(attr::kLifetime, 600);
        break;
      case ice::kStunMethodRefresh:
        if (request.u32(attr::kLifetime) == 0u) ++mCounters.deallocations;
        response.setU32(attr::kLifetime, *request.u32(attr::kLifetime));
        break;
      case ice::kStunMethodCreatePermission:
        ++mCounters.permissions;
        mPermitted.push_back(request.xorAddress(attr::kXorPeerAddress)->ip);
        break;
      case ice::kStunMethodChannelBind:
        ++mCounters.channelBinds;
        mChannels[static_cast<uint16_t>(*request.u32(attr::kChannelNumber) >> 16)] =
            *request.xorAddress(attr::kXorPeerAddress);
        mPermitted.push_back(request.xorAddress(attr::kXorPeerAddress)->ip);
        break;
      default:
        FAIL() << "unexpected method " << request.method();
    }
    toClient(response.serialize(key(), true));
  }

  void relayTo(const ice::Endpoint& peer, std::span<const uint8_t> data) {
    if (std::find(mPermitted.begin(), mPermitted.end(), peer.ip) == mPermitted.end()) return;  // RFC 8656 9
    boost::system::error_code ec;
    mRelay.send_to(boost::asio::buffer(data.data(), data.size()), toUdp(peer), 0, ec);
  }

  void fromPeer(const ice::Endpoint& peer, std::span<const uint8_t> data) {
    if (std::find(mPermitted.begin(), mPermitted.end(), peer.ip) == mPermitted.end()) return;
    for (const auto& [number, bound] : mChannels) {
      if (bound == peer) {
        ++mCounters.channelDataToClient;
        toClient(turn::frameChannelData(number, data, stream()));
        return;
      }
    }
    ++mCounters.dataIndications;
    StunMessage indication(StunClass::Indication, ice::kStunMethodData, ice::randomTransactionId());
    indication.setXorAddress(attr::kXorPeerAddress, peer);
    indication.addAttribute(attr::kData, data);
    toClient(indication.serialize(std::nullopt, false));
  }

  turn::TurnTransport mTransport;
  ip::udp::socket mUdp;
  ip::tcp::acceptor mAcceptor;
  ip::tcp::socket mStream;
  ip::udp::socket mRelay;  // the relayed address; the same for every allocation
  uint16_t mPort = 0;
  ice::Endpoint mClient;
  ip::udp::endpoint mFrom;
  ip::udp::endpoint mRelayFrom;
  std::array<uint8_t, 65536> mBuffer{};
  std::array<uint8_t, 65536> mRelayBuffer{};
  turn::TurnStreamFramer mFramer;
  std::vector<std::array<uint8_t, 16>> mPermitted;
  std::map<uint16_t, ice::Endpoint> mChannels;
  Counters mCounters;
};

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
