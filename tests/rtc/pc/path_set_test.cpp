// The path set on loopback: a path id is all its owner gives, and each kind of path does what
// that kind does with it.
#include "rtc/pc/path_set.h"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "pc_loop_test.h"

namespace rtc {
namespace {

namespace ip = boost::asio::ip;

class NoIce final : public ice::IceAgentListener {
 public:
  void sendPacket(int, const ice::Endpoint&, std::span<const uint8_t>) override {}
  void onStateChange(ice::IceState) override {}
  void onSelectedPairChanged(int, const ice::Endpoint&) override {}
};

class PathSetTest : public test::PcLoopTest<>, public PathSet::Listener {
 protected:
  void onPathPacket(int pathId, const ice::Endpoint& from, std::span<const uint8_t> bytes) override {
    mArrived.push_back({pathId, from, std::string(bytes.begin(), bytes.end())});
  }
  void onLocalCandidateAdded(const ice::IceCandidate& candidate) override { mAdded.push_back(candidate); }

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
  NoIce mNoIce;
  ice::IceAgent mAgent{ice::IceAgentConfig{ice::IceRole::Controlling, "ufrag", "passwordpasswordpassword", 1}, mNoIce};
  PathStats mStats;
  ip::udp::socket mPeer{mIo, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)};
  std::vector<Arrival> mArrived;
  std::vector<ice::IceCandidate> mAdded;
};

TEST_F(PathSetTest, AUdpPathSendsAndReceivesAndIsTheOnlyOneWithADirectRoute) {
  auto paths = gatherOnLoopback();
  ASSERT_EQ(paths->localCandidates().size(), 1u);
  const ice::IceCandidate& host = paths->localCandidates().front();
  EXPECT_EQ(host.type, ice::IceCandidateType::Host);
  EXPECT_EQ(host.address, "127.0.0.1");
  EXPECT_EQ(paths->describe(0), "udp 127.0.0.1");
  EXPECT_FALSE(paths->isRelay(0));

  const std::string check = "check";
  EXPECT_FALSE(paths->send(0, peerEndpoint(), std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())));
  EXPECT_EQ(receiveAtPeer(), "check");
  // Forwarded audio carries the stream framing's two length bytes; a datagram does not.
  EXPECT_FALSE(paths->sendForwarded(0, peerEndpoint(), {0, 5, 'a', 'u', 'd', 'i', 'o'}));
  EXPECT_EQ(receiveAtPeer(), "audio");

  const auto route = paths->directRoute(0, peerEndpoint());
  ASSERT_TRUE(route);
  EXPECT_GE(route->descriptor, 0);
  EXPECT_EQ(route->to.port(), mPeer.local_endpoint().port());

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
  EXPECT_EQ(added.front().port, 9);
  EXPECT_EQ(paths->localCandidates().size(), 2u);
  EXPECT_TRUE(paths->addTcpCandidates().empty()) << "a second passive candidate adds nothing";
  EXPECT_TRUE(mAdded.empty()) << "returned to the caller, not reported";
  paths->close();
}

TEST_F(PathSetTest, ForcedRelayGathersNoHostOrTcpCandidate) {
  auto paths = gatherOnLoopback(/*forceRelay=*/true);
  EXPECT_TRUE(paths->localCandidates().empty());
  EXPECT_TRUE(paths->addTcpCandidates().empty());
  paths->close();
}

TEST_F(PathSetTest, WhatCannotGoIsCountedNotSent) {
  auto paths = gatherOnLoopback();
  const std::vector<uint8_t> bytes{1, 2, 3};
  const ice::Endpoint routable = ice::Endpoint::fromV4({192, 0, 2, 1}, 9);

  const util::Error unknown = paths->send(7, peerEndpoint(), bytes);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.message(), "no path 7");
  EXPECT_FALSE(paths->directRoute(7, peerEndpoint()));
  EXPECT_EQ(paths->describe(7), "? ?");

  paths->sendCheck(7, peerEndpoint(), bytes);
  EXPECT_EQ(mStats.sendFailures, 1u);
  // A loopback socket never checks a routable address (nor the reverse).
  paths->sendCheck(0, routable, bytes);
  EXPECT_EQ(mStats.pairRuleDrops, 1u);
  EXPECT_EQ(mStats.sendFailures, 1u);

  paths->close();
  EXPECT_TRUE(paths->send(0, peerEndpoint(), bytes)) << "closed sockets send nothing";
  paths->close();  // idempotent
}

}  // namespace
}  // namespace rtc
