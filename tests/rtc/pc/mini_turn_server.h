// A TURN server of the tests' own on 127.0.0.1 (UDP or TCP to the client; one allocation; the
// long-term credential challenge, Send and Data indications, permissions, channels), so that the
// client's side runs exactly as against a real server.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "rtc/ice/stun_message.h"
#include "rtc/pc/asio_endpoint.h"
#include "rtc/turn/channel_data.h"
#include "rtc/turn/turn_client.h"
#include "rtc/turn/turn_server.h"

namespace rtc::test {

namespace ip = boost::asio::ip;
namespace attr = ice::stun_attr;

// The three strings are shared by both ends: server() hands user and password to the client under
// test, while key() mixes them with the realm to check and sign messages. The client learns the
// realm from the 401 challenge, not from server().
inline const std::string kTurnUser = "station";
inline const std::string kTurnPassword = "relay-secret";
inline const std::string kTurnRealm = "test.realm";

// One client, one allocation, on 127.0.0.1.
class MiniTurnServer {
 public:
  using Bytes = std::vector<uint8_t>;
  using StunClass = ice::StunClass;
  using StunMessage = ice::StunMessage;
  // Tests read these to see which way traffic went. A normal start counts one challenge (the first
  // Allocate, sent without integrity) and then one allocation (the same request repeated with it).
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

  // Port 0 lets the system pick free ports, so mPort can be read only after bind. The first
  // receive or accept is started here, but nothing is handled until the io_context runs. The
  // handlers hold a plain this and return on an error before they touch a member.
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
    // A fresh framer, or the half message left from the old connection would be put in front of
    // the next one's first bytes.
    mFramer = turn::TurnStreamFramer{};
    accept();
  }

  // Closing cancels the waiting operations; their handlers then see an error and do not start the
  // next one, which ends each receive loop. The error_code overloads keep this from throwing, also
  // for the sockets that this transport never opened.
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
    s.username = kTurnUser;
    s.password = kTurnPassword;
    return s;
  }

  const Counters& counters() const { return mCounters; }

 private:
  bool stream() const { return mTransport != turn::TurnTransport::Udp; }

  // One receive is outstanding at a time and the next starts after fromClient returns, because the
  // message handled there is a view into mBuffer.
  void receiveControl() {
    mUdp.async_receive_from(boost::asio::buffer(mBuffer), mFrom, [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      // The latest sender becomes the client: replies go to this address and Allocate reports it
      // as the mapped one.
      mClient = toIceEndpoint(mFrom);
      fromClient({mBuffer.data(), n});
      receiveControl();
    });
  }

  // Takes a single connection and does not start another accept; dropClient() does that when a
  // test wants the client to reconnect.
  void accept() {
    mAcceptor.async_accept([this](const boost::system::error_code& ec, ip::tcp::socket socket) {
      if (ec) return;
      mStream = std::move(socket);
      mClient = toIceEndpoint({mStream.remote_endpoint().address(), mStream.remote_endpoint().port()});
      readStream();
    });
  }

  // A read may end inside a message or hold several, so the bytes go through mFramer, which gives
  // out whole messages. A framing error fails the test and leaves the lambda before the next read
  // is started.
  void readStream() {
    mStream.async_read_some(boost::asio::buffer(mBuffer), [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      auto messages = mFramer.push({mBuffer.data(), n});
      ASSERT_TRUE(messages.ok());
      for (const Bytes& message : messages.value()) fromClient(message);
      readStream();
    });
  }

  // Runs beside the control receive, hence a buffer and a sender endpoint of its own.
  void receiveRelay() {
    mRelay.async_receive_from(boost::asio::buffer(mRelayBuffer), mRelayFrom,
                              [this](const boost::system::error_code& ec, size_t n) {
                                if (ec) return;
                                fromPeer(toIceEndpoint(mRelayFrom), {mRelayBuffer.data(), n});
                                receiveRelay();
                              });
  }

  // Writes synchronously on the loop's thread, so messages leave in the order of the calls and may
  // live on the caller's stack. Errors are dropped; a test sees them as a reply that does not
  // come.
  void toClient(const Bytes& message) {
    boost::system::error_code ec;
    if (stream()) {
      boost::asio::write(mStream, boost::asio::buffer(message), ec);
    } else {
      mUdp.send_to(boost::asio::buffer(message), toUdpEndpoint(mClient), 0, ec);
    }
  }

  std::string key() const { return turn::longTermKey(kTurnUser, kTurnRealm, kTurnPassword); }

  // The order of the checks matters: ChannelData is not STUN and must be taken out before parsing,
  // and Send indications carry no integrity, so they must be handled before the step that
  // challenges whatever lacks it. Only requests reach the switch. A failed ASSERT leaves this
  // method alone; the receive loop goes on.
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
      challenge.setString(attr::kRealm, kTurnRealm);
      challenge.setString(attr::kNonce, "nonce-1");
      // Sent without a key: the client cannot derive one until it has read the realm from this
      // very message.
      toClient(challenge.serialize(std::nullopt, true));
      return;
    }
    if (!request.checkIntegrity(key())) {
      ++mCounters.badIntegrity;
      // No reply, so the client sees a timeout; badIntegrity tells a test why.
      return;
    }
    StunMessage response(StunClass::SuccessResponse, request.method(), request.transactionId());
    switch (request.method()) {
      case ice::kStunMethodAllocate:
        ++mCounters.allocations;
        response.setXorAddress(attr::kXorRelayedAddress,
                               toIceEndpoint(mRelay.local_endpoint()));
        response.setXorMappedAddress(mClient);
        response.setU32(attr::kLifetime, 600);
        break;
      case ice::kStunMethodRefresh:
        // A Refresh with lifetime 0 is how a client gives its allocation up. The value asked for
        // is echoed, so 600 is granted as 600 and 0 as 0; the relay socket stays open either way.
        if (request.u32(attr::kLifetime) == 0u) ++mCounters.deallocations;
        response.setU32(attr::kLifetime, *request.u32(attr::kLifetime));
        break;
      case ice::kStunMethodCreatePermission:
        ++mCounters.permissions;
        // Permissions are by IP address without the port. A repeated request adds a duplicate
        // entry, which the lookups do not mind.
        mPermitted.push_back(request.xorAddress(attr::kXorPeerAddress)->ip);
        break;
      case ice::kStunMethodChannelBind:
        ++mCounters.channelBinds;
        // The channel number is the upper half of the 32-bit attribute: 0x40010000 >> 16 gives
        // 0x4001. Binding a number again replaces its peer.
        mChannels[static_cast<uint16_t>(*request.u32(attr::kChannelNumber) >> 16)] =
            *request.xorAddress(attr::kXorPeerAddress);
        // A channel binding installs the permission for its peer too, so a client need not ask for
        // both.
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
    // Sent from mRelay, so the peer sees the relayed address as the source and its answers arrive
    // in receiveRelay().
    mRelay.send_to(boost::asio::buffer(data.data(), data.size()), toUdpEndpoint(peer), 0, ec);
  }

  void fromPeer(const ice::Endpoint& peer, std::span<const uint8_t> data) {
    if (std::find(mPermitted.begin(), mPermitted.end(), peer.ip) == mPermitted.end()) return;
    for (const auto& [number, bound] : mChannels) {
      // Compares the whole endpoint, unlike the permission above: a second port on a permitted IP
      // has no channel and falls through to a Data indication.
      if (bound == peer) {
        ++mCounters.channelDataToClient;
        // ChannelData on a stream is padded to a multiple of four bytes (RFC 8656), so the framing
        // has to know the transport.
        toClient(turn::frameChannelData(number, data, stream()));
        return;
      }
    }
    ++mCounters.dataIndications;
    // An indication answers no request, hence a transaction id of its own.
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

}  // namespace rtc::test
