// The path set on loopback: a path id is all its owner gives, and each kind of path does what
// that kind does with it; the selected pair's audio route, on each kind.
#include "rtc/pc/path_set.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pc_loop_test.h"
#include "rtc/ice/rfc4571_framer.h"
#include "rtc/pc/mini_turn_server.h"

namespace rtc {
namespace {

namespace ip = boost::asio::ip;

// Swallows whatever the agent wants to send or report. The tests call the paths themselves, so a
// packet seen at the peer comes from the test and not from an ICE check.
class NoIce final : public ice::IceAgentListener {
 public:
  void sendPacket(int, const ice::Endpoint&, std::span<const uint8_t>) override {}
  void onStateChange(ice::IceState) override {}
  void onSelectedPairChanged(int, const ice::Endpoint&) override {}
};

// The fixture is the listener of its own path sets and records what they report, to be compared
// once the loop has run.
class PathSetTest : public test::PcLoopTest<>, public PathSet::Listener {
 protected:
  void onPathPacket(int pathId, const ice::Endpoint& from, std::span<const uint8_t> bytes) override {
    // The bytes are copied, since the span is only a view of memory that belongs to the caller.
    mArrived.push_back({pathId, from, std::string(bytes.begin(), bytes.end())});
  }
  void onLocalCandidateAdded(const ice::IceCandidate& candidate) override { mAdded.push_back(candidate); }

  // An Error converts to true when something failed, so EXPECT_FALSE means success here and
  // throughout these tests. The set keeps working with the fixture as its listener, so it must not
  // outlive it.
  std::unique_ptr<PathSet> gatherOnLoopback(bool forceRelay = false) {
    PathConfig config;
    config.name = "test";
    config.forceRelay = forceRelay;
    auto paths = std::make_unique<PathSet>(mIo, config, *this, mStats);
    const util::Error error = paths->gather({ip::make_address("127.0.0.1")}, mAgent);
    EXPECT_FALSE(error) << error.message();
    return paths;
  }

  // A peer on loopback: where the paths send to.
  ice::Endpoint peerEndpoint() const {
    return ice::Endpoint::fromV4({127, 0, 0, 1}, mPeer.local_endpoint().port());
  }
  // Blocks without running the loop, so it may be called only when the datagram has already been
  // sent; otherwise the test would hang.
  std::string receiveAtPeer() {
    std::string got(2048, '\0');
    ip::udp::endpoint from;
    mPeer.non_blocking(false);
    got.resize(mPeer.receive_from(boost::asio::buffer(got), from));
    return got;
  }

  struct Arrival {
    int pathId;
    ice::Endpoint from;
    std::string bytes;
  };
  // Declared before mAgent, which is given a reference to it on construction.
  NoIce mNoIce;
  ice::IceAgent mAgent{ice::IceAgentConfig{ice::IceRole::Controlling, "ufrag", "passwordpasswordpassword", 1}, mNoIce};
  PathStats mStats;
  ip::udp::socket mPeer{mIo, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)};
  std::vector<Arrival> mArrived;
  std::vector<ice::IceCandidate> mAdded;
};

TEST_F(PathSetTest, AUdpPathSendsAndReceives) {
  auto paths = gatherOnLoopback();
  ASSERT_EQ(paths->localCandidates().size(), 1u);
  const ice::IceCandidate& host = paths->localCandidates().front();
  EXPECT_EQ(host.type, ice::IceCandidateType::Host);
  EXPECT_EQ(host.address, "127.0.0.1");
  EXPECT_EQ(paths->describe(0), "udp 127.0.0.1");
  EXPECT_FALSE(paths->isRelay(0));

  const std::string check = "check";
  // Path 0 is the first UDP socket. The loop does not run between this call and the blocking
  // receive, so send() itself must put the datagram on the wire.
  EXPECT_FALSE(paths->send(0, peerEndpoint(), std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())));
  EXPECT_EQ(receiveAtPeer(), "check");

  // The other direction does need the loop: the path's receive handler has to run before mArrived
  // can fill.
  mPeer.send_to(boost::asio::buffer(std::string("answer")), ip::udp::endpoint(ip::make_address("127.0.0.1"), host.port));
  ASSERT_TRUE(runUntil([&] { return !mArrived.empty(); }));
  EXPECT_EQ(mArrived.front().pathId, 0);
  EXPECT_EQ(mArrived.front().from, peerEndpoint());
  EXPECT_EQ(mArrived.front().bytes, "answer");
  paths->close();
}

TEST_F(PathSetTest, TcpCandidatesJoinOnceAndTakeNoDirectRoute) {
  auto paths = gatherOnLoopback();
  const std::vector<ice::IceCandidate> added = paths->addTcpCandidates();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added.front().transport, ice::IceTransport::Tcp);
  EXPECT_EQ(added.front().tcpType, ice::IceTcpType::Active);
  // An active TCP candidate does not listen, so it carries the discard port 9 as a placeholder
  // (RFC 6544).
  EXPECT_EQ(added.front().port, 9);
  // The UDP host candidate and the one TCP candidate just added.
  EXPECT_EQ(paths->localCandidates().size(), 2u);
  EXPECT_TRUE(paths->addTcpCandidates().empty()) << "a second passive candidate adds nothing";
  EXPECT_TRUE(mAdded.empty()) << "returned to the caller, not reported";
  paths->close();
}

TEST_F(PathSetTest, ForcedRelayGathersNoHostOrTcpCandidate) {
  // No TURN server is configured either, so nothing is left that could become a candidate.
  auto paths = gatherOnLoopback(/*forceRelay=*/true);
  EXPECT_TRUE(paths->localCandidates().empty());
  EXPECT_TRUE(paths->addTcpCandidates().empty());
  paths->close();
}

TEST_F(PathSetTest, WhatCannotGoIsCountedNotSent) {
  auto paths = gatherOnLoopback();
  const std::vector<uint8_t> bytes{1, 2, 3};
  // An address reserved for documentation, which stands here for any that is not loopback.
  const ice::Endpoint routable = ice::Endpoint::fromV4({192, 0, 2, 1}, 9);

  const util::Error unknown = paths->send(7, peerEndpoint(), bytes);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.message(), "no path 7");
  EXPECT_EQ(paths->describe(7), "? ?");
  // Selecting an unknown path leaves nothing selected, so there is no route and sendSelected fails
  // as well.
  paths->select(7, peerEndpoint());
  EXPECT_EQ(paths->selectedRoute(), nullptr);
  EXPECT_TRUE(paths->sendSelected(bytes));

  // sendCheck returns nothing, so a check that cannot go shows only in the statistics.
  paths->sendCheck(7, peerEndpoint(), bytes);
  EXPECT_EQ(mStats.sendFailures, 1u);
  // A loopback socket never checks a routable address (nor the reverse).
  paths->sendCheck(0, routable, bytes);
  // A pair that the address rule forbids has its own counter; sendFailures stays at 1 from the
  // unknown path.
  EXPECT_EQ(mStats.pairRuleDrops, 1u);
  EXPECT_EQ(mStats.sendFailures, 1u);

  paths->close();
  EXPECT_TRUE(paths->send(0, peerEndpoint(), bytes)) << "closed sockets send nothing";
  paths->close();  // idempotent
}

// The selected pair's audio route on each kind of path. What the writing thread hands it reaches the
// peer once, as that path carries it: on UDP a datagram sent by the calling thread itself (there
// before the loop runs); on ICE-TCP an RFC 4571 frame on the stream, written by the loop; through a
// relay the bare packet, which the TURN server relays. A route through the loop holds at most
// kMaxQueuedAudioPackets for it.
TEST_F(PathSetTest, TheSelectedPairsAudioRouteOnEachKindOfPath) {
  enum class Kind { Udp, Tcp, Relay };
  struct Case {
    const char* name;
    Kind kind;
    int pathId;  // what the agent knows the path by: the first socket, its TCP candidate, the first relay
  };
  const Case cases[] = {{"udp", Kind::Udp, 0}, {"ice-tcp", Kind::Tcp, 1000}, {"relay", Kind::Relay, 2000}};
  const ip::address loopback = ip::make_address("127.0.0.1");
  const std::vector<uint8_t> audio{'a', 'u', 'd', 'i', 'o'};
  const std::vector<uint8_t> check{'c', 'h', 'e', 'c', 'k'};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the path set, so that it is destroyed after it.
    std::optional<test::MiniTurnServer> turnServer;
    PathConfig config;
    config.name = "test";
    if (c.kind == Kind::Relay) {
      turnServer.emplace(mIo, turn::TurnTransport::Udp);
      config.turnServers = {turnServer->server()};
    }
    ip::udp::socket udpPeer(mIo, ip::udp::endpoint(loopback, 0));
    ip::tcp::acceptor tcpPeer(mIo, ip::tcp::endpoint(loopback, 0));
    ip::tcp::socket accepted(mIo);
    // Accepting is started for each kind but matters for ICE-TCP only; the test later asks the
    // socket itself whether it is open, so the handler has nothing to do.
    tcpPeer.async_accept(accepted, [](const boost::system::error_code&) {});
    const uint16_t peerPort = c.kind == Kind::Tcp ? tcpPeer.local_endpoint().port() : udpPeer.local_endpoint().port();
    const ice::Endpoint peer = ice::Endpoint::fromV4({127, 0, 0, 1}, peerPort);

    NoIce noIce;
    ice::IceAgent agent{ice::IceAgentConfig{ice::IceRole::Controlling, "ufrag", "passwordpasswordpassword", 1}, noIce};
    PathSet paths(mIo, config, *this, mStats);
    ASSERT_FALSE(paths.gather({loopback}, agent));
    if (c.kind == Kind::Tcp) {
      ASSERT_EQ(paths.addTcpCandidates().size(), 1u);
      paths.sendCheck(c.pathId, peer, check);  // dials the connection the pair runs on
    }
    if (c.kind == Kind::Relay) {
      // Candidates recorded in an earlier round would end the wait at once. A relay candidate is
      // reported only after the exchange with the TURN server, which needs the loop.
      mAdded.clear();
      ASSERT_TRUE(runUntil([&] { return !mAdded.empty(); })) << "relay allocated";
    }

    EXPECT_EQ(paths.selectedRoute(), nullptr);
    paths.select(c.pathId, peer);
    EXPECT_TRUE(paths.isSelected(c.pathId, peer));
    const std::shared_ptr<AudioRoute> route = paths.selectedRoute();
    ASSERT_NE(route, nullptr);
    // For TCP and relay, kSent means accepted for the loop, which has not run since the route was
    // taken.
    ASSERT_EQ(route->send(audio), RouteResult::kSent);
    if (c.kind == Kind::Udp) {
      EXPECT_GT(udpPeer.available(), 0u) << "sent by the calling thread, before the loop ran";
    } else {
      // Counts from 1 because one packet is queued already. This fills the queue to
      // kMaxQueuedAudioPackets, and the next send must be refused. The loop must not run in
      // between, or it would empty the queue.
      for (size_t i = 1; i < PathSet::kMaxQueuedAudioPackets; ++i) ASSERT_EQ(route->send(audio), RouteResult::kSent);
      EXPECT_EQ(route->send(audio), RouteResult::kQueueFull);
    }

    if (c.kind == Kind::Tcp) {
      // An RFC 4571 frame is a two-byte length and the packet: 2 + 5 = 7. The check has five bytes
      // too, so the check and the first audio packet together make 14. Change the length of one
      // and this sum no longer holds.
      const size_t frameSize = 2 + audio.size();
      ASSERT_TRUE(runUntil([&] { return accepted.is_open() && accepted.available() >= 2 * frameSize; }));
      std::vector<uint8_t> stream(2 * frameSize);
      // Cannot block, as 14 bytes are known to be there. The other queued audio frames stay
      // unread.
      boost::asio::read(accepted, boost::asio::buffer(stream));
      ice::Rfc4571Framer framer;
      const auto packets = framer.push(stream);
      ASSERT_EQ(packets.size(), 2u);
      // The check that dialled the connection comes first, so it was kept until the connection
      // stood and not overtaken by the audio.
      EXPECT_EQ(packets[0], check);
      EXPECT_EQ(packets[1], audio) << "framed once";
    } else {
      // The TURN server drops data for a peer without a permission, so on the relay this also
      // shows that the client obtained one before the audio went out.
      ASSERT_TRUE(runUntil([&] { return udpPeer.available() > 0; }));
      std::vector<uint8_t> got(2048);
      ip::udp::endpoint from;
      got.resize(udpPeer.receive_from(boost::asio::buffer(got), from));
      EXPECT_EQ(got, audio) << "no framing on a datagram or through a relay";
    }
    paths.close();
    // After close() no new route is given out, even though the test still holds the old one.
    EXPECT_EQ(paths.selectedRoute(), nullptr);
    // Closed after the paths, so the server is still there while they shut down.
    if (turnServer) turnServer->close();
  }
}

}  // namespace
}  // namespace rtc
