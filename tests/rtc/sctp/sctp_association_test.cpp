// Two associations back to back over an in-memory link (one as DTLS client, one as server), driven
// by a fake clock. The link can drop packets that match a filter.
#include "rtc/sctp/sctp_association.h"

#include "fakes/fake_wall_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace rtc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

struct Received {
  uint16_t streamId;
  Bytes data;
  bool binary;
};

class Recorder : public SctpAssociation::Listener {
 public:
  void sendPacket(std::span<const uint8_t> packet) override {
    largestPacket = std::max(largestPacket, packet.size());
    outbox.emplace_back(packet.begin(), packet.end());
  }
  void onConnected() override { events.push_back("connected"); }
  void onChannelOpen(uint16_t streamId, const std::string& label) override {
    events.push_back("open " + std::to_string(streamId) + " " + label);
    if (onOpenHook) onOpenHook(streamId);
  }
  void onMessage(uint16_t streamId, std::span<const uint8_t> data, bool binary) override {
    messages.push_back({streamId, Bytes(data.begin(), data.end()), binary});
  }
  void onChannelClosed(uint16_t streamId, const std::string& label, bool wasOpen) override {
    events.push_back("closed " + std::to_string(streamId));
    closedLabels.push_back(label + (wasOpen ? " (was open)" : ""));
  }
  void onClosed(const util::Error& reason, const std::vector<std::string>& openLabels) override {
    events.push_back("ended: " + reason.message());
    lostLabels = openLabels;
  }
  void onAllAcknowledged(uint64_t count) override {
    acknowledged.push_back(count);
    if (onAcknowledgedHook) onAcknowledgedHook(count);
  }

  bool saw(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }

  std::deque<Bytes> outbox;
  std::vector<std::string> events;
  std::vector<std::string> closedLabels;  // with onChannelClosed
  std::vector<std::string> lostLabels;    // the open channels onClosed named
  std::vector<Received> messages;
  std::function<void(uint16_t)> onOpenHook;
  std::vector<uint64_t> acknowledged;
  std::function<void(uint64_t)> onAcknowledgedHook;
  size_t largestPacket = 0;
};

Bytes pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// True when an SCTP packet (RFC 4960 3) carries a chunk of the type.
bool carriesChunk(const Bytes& packet, uint8_t type) {
  for (size_t at = 12; at + 4 <= packet.size();) {
    if (packet[at] == type) return true;
    const size_t length = (packet[at + 2] << 8) | packet[at + 3];
    if (length < 4) return false;
    at += (length + 3) & ~size_t{3};
  }
  return false;
}

// True when an SCTP packet (RFC 4960 3) carries a DATA chunk with a DCEP ACK.
bool carriesDcepAck(const Bytes& packet) {
  size_t at = 12;  // common header
  while (at + 4 <= packet.size()) {
    const size_t length = (packet[at + 2] << 8) | packet[at + 3];
    if (length < 4) return false;
    if (packet[at] == 0 && length >= 17 && at + 17 <= packet.size()) {
      const uint32_t ppid = (uint32_t{packet[at + 12]} << 24) | (packet[at + 13] << 16) |
                            (packet[at + 14] << 8) | packet[at + 15];
      if (ppid == 50 && packet[at + 16] == 0x02) return true;
    }
    at += (length + 3) & ~size_t{3};
  }
  return false;
}

// Both ends of one association and the link between them.
class Pair {
 public:
  struct Side {
    Recorder events;
    std::unique_ptr<SctpAssociation> sctp;
  };

  // The client's view of the server's a=max-message-size; the server always sees "unlimited".
  void makePair(uint64_t clientRemoteMax = 0, DtlsRole serverRole = DtlsRole::kServer,
                uint64_t serverReassemblyLimit = 4 * SctpConfig::kLocalMaxMessageSize) {
    SctpConfig clientConfig;
    clientConfig.dtlsRole = DtlsRole::kClient;
    clientConfig.remoteMaxMessageSize = clientRemoteMax;
    SctpConfig serverConfig;
    serverConfig.dtlsRole = serverRole;
    serverConfig.remoteMaxMessageSize = 0;
    serverConfig.maxReassemblyBytes = serverReassemblyLimit;
    auto c = SctpAssociation::create(clientConfig, client.events);
    auto s = SctpAssociation::create(serverConfig, server.events);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_TRUE(s.ok()) << s.error().message();
    client.sctp = std::move(c.value());
    server.sctp = std::move(s.value());
  }

  void connect() {
    makePair();
    startBoth();
  }

  void startBoth() {
    ASSERT_FALSE(client.sctp->start(now));
    ASSERT_FALSE(server.sctp->start(now));
    ASSERT_TRUE(runUntil([&] { return client.sctp->isConnected() && server.sctp->isConnected(); }));
  }

  // Moves packets across until both outboxes are empty.
  void deliver() {
    while (!client.events.outbox.empty() || !server.events.outbox.empty()) {
      pass(client, server);
      pass(server, client);
    }
  }

  // Delivers and ticks the fake clock until `done` holds or `limit` of fake time passed.
  bool runUntil(const std::function<bool()>& done, util::Duration limit = 60s) {
    const auto end = now + limit;
    while (true) {
      deliver();
      if (done()) return true;
      if (now >= end) return false;
      now += kSctpRunningTick;
      for (Side* side : {&client, &server}) {
        if (side->sctp) side->sctp->handleTimeout(now);
      }
    }
  }

  // Lets `duration` of fake time pass with the link working.
  void settle(util::Duration duration) {
    runUntil([] { return false; }, duration);
  }

  uint16_t openFromClient(const std::string& label, bool ordered = true,
                          std::optional<uint32_t> maxRetransmits = std::nullopt) {
    auto id = client.sctp->openChannel(label, ordered, maxRetransmits);
    EXPECT_TRUE(id.ok()) << id.error().message();
    const std::string opened = "open " + std::to_string(*id) + " " + label;
    EXPECT_TRUE(runUntil([&] { return client.events.saw(opened) && server.events.saw(opened); }));
    return *id;
  }

  Side client;
  Side server;
  util::TimePoint now = util::TimePoint{} + 1h;
  fakes::FakeWallClock wallClock{now};  // usrsctp's retransmission bookkeeping follows `now`
  std::function<bool(const Bytes&, bool fromClient)> drop;

 private:
  void pass(Side& from, Side& to) {
    while (!from.events.outbox.empty()) {
      Bytes packet = std::move(from.events.outbox.front());
      from.events.outbox.pop_front();
      if (drop && drop(packet, &from == &client)) continue;
      if (to.sctp) to.sctp->handlePacket(packet, now);
    }
  }
};

class SctpPairTest : public ::testing::Test, public Pair {};

TEST_F(SctpPairTest, SimultaneousConnectBringsBothSidesUp) {
  makePair();
  EXPECT_FALSE(client.sctp->nextDeadline());
  ASSERT_FALSE(client.sctp->start(now));
  EXPECT_EQ(client.sctp->nextDeadline(), now + kSctpRunningTick) << "connecting: INIT may need resending";
  ASSERT_FALSE(server.sctp->start(now));
  ASSERT_TRUE(runUntil([&] { return client.sctp->isConnected() && server.sctp->isConnected(); }));
  EXPECT_THAT(client.events.events, ElementsAre("connected"));
  EXPECT_THAT(server.events.events, ElementsAre("connected"));
  // Up, with nothing in flight: only the heartbeat is pending, on the quiet grid.
  EXPECT_EQ(client.sctp->nextDeadline(), util::nextGridPoint(now, kSctpIdleGrid));
  EXPECT_TRUE(client.sctp->start(now).failed());
}

TEST_F(SctpPairTest, ChannelsOpenInBothDirectionsWithRoleParity) {
  connect();
  const uint16_t reliable = openFromClient("_reliable");
  const uint16_t lossy = openFromClient("_lossy", false, 0);
  EXPECT_EQ(reliable, 0);
  EXPECT_EQ(lossy, 2);

  auto fromServer = server.sctp->openChannel("events", true);
  ASSERT_TRUE(fromServer.ok());
  EXPECT_EQ(*fromServer, 1);
  ASSERT_TRUE(runUntil([&] { return client.events.saw("open 1 events") && server.events.saw("open 1 events"); }));

  // Each channel carries data both ways once open.
  for (uint16_t id : {reliable, lossy, *fromServer}) {
    ASSERT_FALSE(client.sctp->send(id, text("c" + std::to_string(id)), false, now));
    ASSERT_FALSE(server.sctp->send(id, text("s" + std::to_string(id)), false, now));
  }
  ASSERT_TRUE(runUntil([&] { return client.events.messages.size() == 3 && server.events.messages.size() == 3; }));
  for (const auto& m : server.events.messages) EXPECT_EQ(m.data, text("c" + std::to_string(m.streamId)));
  for (const auto& m : client.events.messages) EXPECT_EQ(m.data, text("s" + std::to_string(m.streamId)));
  EXPECT_EQ(client.sctp->stats().malformedDcep + server.sctp->stats().malformedDcep, 0u);
}

TEST_F(SctpPairTest, ChannelOpenedBeforeConnectIsAnnouncedOnceUp) {
  makePair();
  auto id = client.sctp->openChannel("early", true);
  ASSERT_TRUE(id.ok());
  ASSERT_FALSE(client.sctp->send(*id, text("first"), false, now));
  startBoth();
  ASSERT_TRUE(runUntil([&] { return server.events.messages.size() == 1 && client.events.saw("open 0 early"); }));
  EXPECT_THAT(server.events.events, ElementsAre("connected", "open 0 early"));
  EXPECT_EQ(server.events.messages[0].data, text("first"));
}

TEST_F(SctpPairTest, MessagesOfEveryKindArriveIntact) {
  connect();
  const uint16_t id = openFromClient("data");
  const struct {
    const char* name;
    size_t size;
    bool binary;
  } cases[] = {
      {"binary", 1000, true},          {"string", 37, false},
      {"emptyBinary", 0, true},        {"emptyString", 0, false},
      {"100KiB", 100 * 1024, true},    {"300KiB", 300 * 1024, true},
      {"oneByte", 1, true},            {"pieceBoundary", 16 * 1024, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_FALSE(client.sctp->send(id, pattern(cases[i].size, static_cast<uint8_t>(i)), cases[i].binary, now));
  }
  ASSERT_TRUE(runUntil([&] { return server.events.messages.size() == std::size(cases); }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& got = server.events.messages[i];
    EXPECT_EQ(got.streamId, id);
    EXPECT_EQ(got.binary, cases[i].binary);
    EXPECT_EQ(got.data.size(), cases[i].size);
    EXPECT_TRUE(got.data == pattern(cases[i].size, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(client.sctp->bufferedAmount(), 0u);
  EXPECT_GT(client.events.largestPacket, 1000u);
  EXPECT_LE(client.events.largestPacket, 1200u);  // fits a DTLS record on a 1280-byte path
}

// usrsctp's send buffer (256 KiB) fills up: sendv stops taking data (it may return 0 instead of
// EWOULDBLOCK). The rest stays queued, counted in bufferedAmount, and goes out in order later.
TEST_F(SctpPairTest, FullSendBufferKeepsOrderAcrossStalls) {
  connect();
  const uint16_t a = openFromClient("a");
  const uint16_t b = openFromClient("b");
  std::vector<Bytes> sent;
  for (int i = 0; i < 120; ++i) {
    // Mixed sizes, two streams; every message starts with its index.
    Bytes m = pattern(i % 5 == 0 ? 48 * 1024 : 100 + i, static_cast<uint8_t>(i));
    m[0] = static_cast<uint8_t>(i);
    ASSERT_FALSE(client.sctp->send(i % 3 == 0 ? b : a, m, true, now));
    sent.push_back(std::move(m));
  }
  // Nothing was delivered yet, so usrsctp can only have buffered up to its limit.
  EXPECT_GT(client.sctp->stats().sendStalls, 0u);
  EXPECT_GT(client.sctp->bufferedAmount(), 0u);

  ASSERT_TRUE(runUntil([&] { return server.events.messages.size() == sent.size(); }));
  std::vector<int> orderA, orderB;
  for (const auto& got : server.events.messages) {
    const int index = got.data[0];
    EXPECT_TRUE(got.data == sent[index]) << "message " << index;
    (got.streamId == a ? orderA : orderB).push_back(index);
  }
  EXPECT_TRUE(std::is_sorted(orderA.begin(), orderA.end()));
  EXPECT_TRUE(std::is_sorted(orderB.begin(), orderB.end()));
  EXPECT_EQ(orderA.size() + orderB.size(), sent.size());
  EXPECT_EQ(client.sctp->bufferedAmount(), 0u);
  EXPECT_EQ(client.sctp->stats().sendFailures, 0u);
}

// In explicit-EOR mode, usrsctp sometimes takes nothing of the next piece of a message it already
// holds part of, and returns 0 instead of failing with EWOULDBLOCK. This happens when the space it
// counts (which includes per-chunk overhead) is smaller than the piece. Here it happens while the
// 300 KiB message waits for SACKs. The sender must wait for room, as it does for EWOULDBLOCK
// (retrying at once would spin forever), and then finish the message.
TEST_F(SctpPairTest, SendvReturningZeroWaitsForRoom) {
  connect();
  const uint16_t id = openFromClient("bulk");
  std::vector<Bytes> sent = {pattern(1000, 1), pattern(37, 2), pattern(100 * 1024, 3),
                             pattern(300 * 1024, 4), text("after")};
  ASSERT_FALSE(client.sctp->send(id, {}, true, now));
  for (const auto& m : sent) ASSERT_FALSE(client.sctp->send(id, m, true, now));
  ASSERT_TRUE(runUntil([&] { return server.events.messages.size() == sent.size() + 1; }));
  ASSERT_GT(client.sctp->stats().sendTookNothing, 0u) << "usrsctp never returned 0 here";
  EXPECT_TRUE(server.events.messages[0].data.empty());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(server.events.messages[i + 1].data == sent[i]) << i;
  EXPECT_EQ(client.sctp->bufferedAmount(), 0u);
}

TEST_F(SctpPairTest, MessageAboveRemoteMaxMessageSizeIsRefused) {
  makePair(SctpConfig::kDefaultRemoteMaxMessageSize);
  startBoth();
  EXPECT_EQ(client.sctp->maxMessageSize(), 65535u);
  const uint16_t id = openFromClient("capped");
  util::Error refused = client.sctp->send(id, Bytes(65536), true, now);
  ASSERT_TRUE(refused.failed());
  EXPECT_THAT(refused.message(), HasSubstr("65536 bytes"));
  EXPECT_THAT(refused.message(), HasSubstr("65535 bytes"));
  ASSERT_FALSE(client.sctp->send(id, pattern(65535, 3), true, now));
  ASSERT_TRUE(runUntil([&] { return server.events.messages.size() == 1; }));
  EXPECT_EQ(server.events.messages[0].data.size(), 65535u);
}

// The receiver does not trust the sender to respect our max-message-size: a larger message is
// dropped as it arrives, and the next one still comes through whole.
TEST_F(SctpPairTest, IncomingMessageAboveOurLimitIsDropped) {
  connect();
  const uint16_t id = openFromClient("big");
  ASSERT_FALSE(client.sctp->send(id, Bytes(SctpConfig::kLocalMaxMessageSize + 1), true, now));
  ASSERT_FALSE(client.sctp->send(id, pattern(70 * 1024, 9), true, now));
  ASSERT_TRUE(runUntil([&] { return server.events.messages.size() == 1; }));
  EXPECT_TRUE(server.events.messages[0].data == pattern(70 * 1024, 9));
  EXPECT_EQ(server.sctp->stats().oversizedMessages, 1u);
}

// Everything being reassembled at once is bounded too; what would go beyond is dropped and counted.
TEST_F(SctpPairTest, ReassemblyIsBoundedAcrossMessages) {
  makePair(0, DtlsRole::kServer, /*serverReassemblyLimit=*/100 * 1024);
  startBoth();
  const uint16_t id = openFromClient("big");
  ASSERT_FALSE(client.sctp->send(id, pattern(150 * 1024, 4), true, now));
  ASSERT_FALSE(client.sctp->send(id, pattern(90 * 1024, 5), true, now));
  ASSERT_TRUE(runUntil([&] { return server.events.messages.size() == 1; }));
  EXPECT_TRUE(server.events.messages[0].data == pattern(90 * 1024, 5));
  EXPECT_EQ(server.sctp->stats().reassemblyOverflows, 1u);
  EXPECT_EQ(server.sctp->stats().oversizedMessages, 0u);
}

TEST_F(SctpPairTest, ClosingAChannelClosesItOnBothSides) {
  connect();
  const uint16_t byClient = openFromClient("x");
  const uint16_t byServerClose = openFromClient("y");
  // The association is where a label finds its stream.
  EXPECT_EQ(client.sctp->findOpenChannel("x"), byClient);
  EXPECT_EQ(server.sctp->findOpenChannel("y"), byServerClose);
  ASSERT_NE(server.sctp->openLabel(byClient), nullptr);
  EXPECT_EQ(*server.sctp->openLabel(byClient), "x");
  ASSERT_FALSE(client.sctp->send(byClient, text("last words"), false, now));
  ASSERT_FALSE(client.sctp->closeChannel(byClient));
  EXPECT_TRUE(client.sctp->send(byClient, text("too late"), false, now).failed());
  const std::string closed = "closed " + std::to_string(byClient);
  ASSERT_TRUE(runUntil([&] { return client.events.saw(closed) && server.events.saw(closed); }));
  ASSERT_EQ(server.events.messages.size(), 1u);  // sent before the reset, so it arrives
  EXPECT_TRUE(server.sctp->send(byClient, text("x"), false, now).failed());
  EXPECT_EQ(server.events.closedLabels, std::vector<std::string>{"x (was open)"});
  EXPECT_FALSE(client.sctp->findOpenChannel("x"));
  EXPECT_EQ(server.sctp->openLabel(byClient), nullptr);

  // The other direction: the peer closes a channel we opened.
  ASSERT_FALSE(server.sctp->closeChannel(byServerClose));
  const std::string closed2 = "closed " + std::to_string(byServerClose);
  ASSERT_TRUE(runUntil([&] { return client.events.saw(closed2) && server.events.saw(closed2); }));
  EXPECT_TRUE(client.sctp->closeChannel(byServerClose).failed());

  // A closed id is handed out again, and works.
  settle(1s);
  const uint16_t again = openFromClient("z");
  EXPECT_EQ(again, byClient);
  ASSERT_FALSE(client.sctp->send(again, text("again"), false, now));
  ASSERT_TRUE(runUntil([&] { return server.events.messages.size() == 2; }));
  EXPECT_EQ(server.events.messages[1].data, text("again"));
  EXPECT_TRUE(client.sctp->isConnected());
}

TEST_F(SctpPairTest, CloseAbortsAndOnlyThePeerIsTold) {
  connect();
  const uint16_t id = openFromClient("x");
  client.sctp->close();
  EXPECT_FALSE(client.sctp->isConnected());
  EXPECT_FALSE(client.sctp->nextDeadline());
  ASSERT_TRUE(runUntil([&] { return !server.sctp->isConnected(); }, 1s));
  ASSERT_EQ(server.events.events.back().rfind("ended: sctp: ", 0), 0u) << server.events.events.back();
  EXPECT_FALSE(server.events.saw("closed " + std::to_string(id)));
  EXPECT_EQ(server.events.lostLabels, std::vector<std::string>{"x"}) << "named with the end instead";
  EXPECT_FALSE(server.sctp->findOpenChannel("x"));
  EXPECT_EQ(std::count_if(client.events.events.begin(), client.events.events.end(),
                          [](const std::string& e) { return e.rfind("ended", 0) == 0; }),
            0);
  EXPECT_TRUE(server.sctp->send(id, text("x"), false, now).failed());
  EXPECT_TRUE(client.sctp->openChannel("y", true).error().failed());
}

// The peer's ACK is lost; its first (unordered) message overtakes the retransmitted ACK and opens
// the channel on its own.
TEST_F(SctpPairTest, DataBeforeAckOpensOurChannel) {
  connect();
  server.events.onOpenHook = [&](uint16_t id) { ASSERT_FALSE(server.sctp->send(id, text("hello"), false, now)); };
  bool dropped = false;
  drop = [&](const Bytes& packet, bool fromClient) {
    if (fromClient || dropped || !carriesDcepAck(packet)) return false;
    dropped = true;
    return true;
  };
  auto id = client.sctp->openChannel("_lossy", false, 0);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(runUntil([&] { return client.events.messages.size() == 1; }));
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(client.events.saw("open 0 _lossy"));
  EXPECT_EQ(client.events.messages[0].data, text("hello"));
  settle(5s);  // the ACK is retransmitted and ignored
  EXPECT_EQ(std::count(client.events.events.begin(), client.events.events.end(), "open 0 _lossy"), 1);
  EXPECT_EQ(client.sctp->stats().malformedDcep, 0u);
}

// A steady stream of messages never lets usrsctp's sender run dry on its own; acknowledgements
// must still come while it flows (the owner frees what it keeps for a resend by them), and never
// for a message the peer has not received.
// Acknowledgements come with the SACKs while a stream flows (not only when it pauses), never for a
// message the peer does not have yet, also when packets are lost either way.
TEST_F(SctpPairTest, AcknowledgementsComeWhileAStreamFlows) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // the messages, sent at once
    int dropDataEvery;          // every n-th client packet carrying data is lost (0: none)
    int dropSackEvery;          // every n-th server packet is lost (0: none)
  };
  const std::vector<size_t> large(40, 60 * 1024);
  std::vector<size_t> byTurns;  // 2 bytes to 4 KB, small and large by turns
  for (size_t i = 0; i < 10; ++i) {
    byTurns.push_back(size_t{2} << i);
    byTurns.push_back(size_t{4096} >> i);
  }
  for (const Case& c : {Case{"no loss", large, 0, 0}, Case{"data lost", large, 7, 0}, Case{"SACKs lost", large, 0, 3},
                        Case{"small and large", byTurns, 0, 0}, Case{"small and large, data lost", byTurns, 3, 0}}) {
    SCOPED_TRACE(c.name);
    connect();
    const uint16_t id = openFromClient("_reliable");
    int clientPackets = 0;
    int serverPackets = 0;
    drop = [&](const Bytes& packet, bool fromClient) {
      if (fromClient) return c.dropDataEvery != 0 && carriesChunk(packet, 0) && ++clientPackets % c.dropDataEvery == 0;
      return c.dropSackEvery != 0 && ++serverPackets % c.dropSackEvery == 0;
    };
    client.events.onAcknowledgedHook = [&](uint64_t count) { EXPECT_LE(count, server.events.messages.size()); };
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      ASSERT_FALSE(client.sctp->send(id, pattern(c.sizes[i], static_cast<uint8_t>(i)), true, now));
    }
    ASSERT_TRUE(runUntil([&] { return server.events.messages.size() == c.sizes.size(); }));
    drop = nullptr;
    settle(5s);
    ASSERT_FALSE(client.events.acknowledged.empty());
    EXPECT_EQ(client.events.acknowledged.back(), c.sizes.size());
    if (c.sizes == large) {
      EXPECT_GE(client.events.acknowledged.size(), 10u) << "2.4 MB acknowledged in few rounds";
    }
    EXPECT_TRUE(std::is_sorted(client.events.acknowledged.begin(), client.events.acknowledged.end()));
    client.sctp.reset();
    server.sctp.reset();
    client.events = {};
    server.events = {};
  }
}

// Messages of a channel without retransmissions are abandoned when their packets are lost, and
// usrsctp lets go of their bytes out of turn; the count must still not pass a reliable message the
// peer does not have.
TEST_F(SctpPairTest, AbandonedMessagesDoNotAcknowledgeOthersEarly) {
  struct Case {
    const char* name;
    int dropDataEvery;       // every n-th client packet carrying data is lost
    size_t reliableInARow;   // reliable messages between two lossy ones
  };
  for (const Case& c : {Case{"by turns, every 3rd lost", 3, 1}, Case{"by turns, every 2nd lost", 2, 1},
                        Case{"three reliable to one lossy, every 3rd lost", 3, 3},
                        Case{"three reliable to one lossy, every 4th lost", 4, 3}}) {
    SCOPED_TRACE(c.name);
    connect();
    const uint16_t reliable = openFromClient("_reliable");
    // LiveKit's lossy channel; its messages fit one packet (usrsctp 0.9.5 aborts the association
    // when fragments of an abandoned unordered message go missing).
    const uint16_t lossy = openFromClient("_lossy", false, 0);
    int dataPackets = 0;
    drop = [&](const Bytes& packet, bool fromClient) {
      return fromClient && carriesChunk(packet, 0) && ++dataPackets % c.dropDataEvery == 0;
    };
    std::vector<bool> isReliable;
    for (size_t i = 0; i < 40; ++i) isReliable.push_back(i % (c.reliableInARow + 1) != c.reliableInARow);
    // No count may include the first reliable message the server has not received.
    auto bound = [&] {
      size_t received = 0;
      for (const Received& m : server.events.messages) received += m.streamId == reliable ? 1 : 0;
      for (size_t i = 0, seen = 0; i < isReliable.size(); ++i) {
        if (isReliable[i] && seen++ == received) return i;
      }
      return isReliable.size();
    };
    client.events.onAcknowledgedHook = [&](uint64_t count) { EXPECT_LE(count, bound()); };
    for (size_t i = 0; i < isReliable.size(); ++i) {
      const Bytes data = pattern(isReliable[i] ? 4000 : 300, static_cast<uint8_t>(i));
      ASSERT_FALSE(client.sctp->send(isReliable[i] ? reliable : lossy, data, true, now));
    }
    settle(5s);
    drop = nullptr;
    settle(5s);
    EXPECT_THAT(client.events.events, ::testing::Not(::testing::Contains(HasSubstr("ended"))));
    EXPECT_GT(client.events.acknowledged.size(), 1u);
    ASSERT_FALSE(client.events.acknowledged.empty());
    EXPECT_EQ(client.events.acknowledged.back(), isReliable.size());
    EXPECT_EQ(bound(), isReliable.size());
    EXPECT_LT(server.events.messages.size(), isReliable.size()) << "no lossy message was lost";
    client.sctp.reset();
    server.sctp.reset();
    client.events = {};
    server.events = {};
  }
}

// Both sides think they are the DTLS client: the OPEN arrives on an id of the wrong parity, so the
// receiver refuses it by resetting the stream (RFC 8832 6) and drops data sent on it.
TEST_F(SctpPairTest, OpenWithWrongParityIsRefused) {
  makePair(0, DtlsRole::kClient);
  startBoth();
  auto id = client.sctp->openChannel("bad", true);
  ASSERT_TRUE(id.ok());
  ASSERT_FALSE(client.sctp->send(*id, text("ignored"), true, now));
  ASSERT_TRUE(runUntil([&] { return client.events.saw("closed 0"); }));
  EXPECT_FALSE(client.events.saw("open 0 bad"));
  EXPECT_FALSE(server.events.saw("open 0 bad"));
  EXPECT_TRUE(server.events.messages.empty());
  EXPECT_EQ(server.sctp->stats().malformedDcep, 1u);
  EXPECT_EQ(server.sctp->stats().messagesWithoutChannel, 1u);
}

TEST_F(SctpPairTest, OpenChannelRefusesBadArguments) {
  connect();
  auto both = client.sctp->openChannel("x", true, 1, 100ms);
  ASSERT_FALSE(both.ok());
  EXPECT_THAT(both.error().message(), HasSubstr("mutually exclusive"));
  EXPECT_FALSE(client.sctp->openChannel(std::string(65536, 'a'), true).ok());
  EXPECT_TRUE(client.sctp->send(8, text("x"), false, now).failed());
  EXPECT_TRUE(client.sctp->closeChannel(8).failed());
}

// Two associations pairs at once share usrsctp; each gets only its own packets and events.
// An owner calls handleTimeout only at nextDeadline(): lost packets must still be retransmitted
// and acknowledged in time, and an idle association must tick only on the quiet grid.
class SctpDeadlineTest : public SctpPairTest {
 protected:
  // Moves the fake clock from deadline to deadline (delivering in between) for `duration`;
  // returns how many deadlines fired, counting deadlines that fall together once.
  int runOnDeadlines(util::Duration duration) {
    const auto end = now + duration;
    int wakeUps = 0;
    deliver();
    while (true) {
      std::optional<util::TimePoint> next;
      for (Side* side : {&client, &server}) {
        auto deadline = side->sctp->nextDeadline();
        if (deadline && (!next || *deadline < *next)) next = deadline;
      }
      if (!next || *next > end) break;
      now = std::max(now, *next);
      ++wakeUps;
      for (Side* side : {&client, &server}) {
        if (auto deadline = side->sctp->nextDeadline(); deadline && *deadline <= now) side->sctp->handleTimeout(now);
      }
      deliver();
    }
    now = end;
    return wakeUps;
  }
};

TEST_F(SctpDeadlineTest, LostDataIsRetransmittedOnDeadlinesAlone) {
  connect();
  const uint16_t id = openFromClient("_reliable");
  runOnDeadlines(2s);
  // The first packet carrying the message is lost; its retransmission timer must still run.
  int dataPackets = 0;
  drop = [&](const Bytes& packet, bool fromClient) { return fromClient && carriesChunk(packet, 0) && dataPackets++ == 0; };
  ASSERT_FALSE(client.sctp->send(id, text("again"), false, now));
  runOnDeadlines(3s);
  EXPECT_EQ(dataPackets, 2);  // the lost one and its retransmission
  ASSERT_EQ(server.events.messages.size(), 1u);
  EXPECT_EQ(server.events.messages[0].data, text("again"));
  drop = nullptr;
}

// The retransmission timer runs on time: the lost packet goes again at most one running tick after
// its RTO (200 ms, the floor, on a link without delay), not whenever a coarser tick comes.
TEST_F(SctpDeadlineTest, RetransmissionRunsWithinOneTickOfItsTimeout) {
  connect();
  const uint16_t id = openFromClient("_reliable");
  runOnDeadlines(2s);
  std::vector<util::TimePoint> dataSent;
  drop = [&](const Bytes& packet, bool fromClient) {
    if (!fromClient || !carriesChunk(packet, 0)) return false;
    dataSent.push_back(now);
    return dataSent.size() == 1;
  };
  const util::TimePoint sentAt = now;
  ASSERT_FALSE(client.sctp->send(id, text("again"), false, now));
  runOnDeadlines(3s);
  ASSERT_EQ(dataSent.size(), 2u);
  EXPECT_EQ(dataSent[0], sentAt);
  EXPECT_GE(dataSent[1] - sentAt, 200ms);
  EXPECT_LE(dataSent[1] - sentAt, 200ms + kSctpRunningTick + 1ms);
  EXPECT_EQ(server.events.messages.size(), 1u);
  drop = nullptr;
}

TEST_F(SctpDeadlineTest, IdleAssociationsTickTogetherOnTheQuietGrid) {
  connect();
  openFromClient("_reliable");
  runOnDeadlines(2s);
  const int wakeUps = runOnDeadlines(20s);  // every 2 s
  EXPECT_LE(wakeUps, 11);
  EXPECT_GE(wakeUps, 9);  // still ticking: heartbeats are due every 10 s
  EXPECT_EQ(client.sctp->nextDeadline(), server.sctp->nextDeadline());
  // A message after the quiet time still goes through, and the ticks return to idle after it.
  ASSERT_FALSE(client.sctp->send(0, text("late"), false, now));
  deliver();  // the message and its SACK, at once
  ASSERT_EQ(server.events.messages.size(), 1u);
  EXPECT_EQ(client.sctp->nextDeadline(), util::nextGridPoint(now, kSctpIdleGrid))
      << "acknowledged: nothing left to tick for";
  EXPECT_EQ(server.sctp->nextDeadline(), util::nextGridPoint(now, kSctpIdleGrid))
      << "the receiver acknowledged at once: no delayed SACK to tick for";
  runOnDeadlines(2s);
  ASSERT_EQ(server.events.messages.size(), 1u);
  EXPECT_LE(runOnDeadlines(10s), 6);
}

TEST_F(SctpPairTest, TwoPairsRunSideBySide) {
  connect();
  Pair other;
  other.now = now;
  other.connect();
  const uint16_t here = openFromClient("here");
  const uint16_t there = other.openFromClient("there");
  ASSERT_FALSE(client.sctp->send(here, text("to here"), false, now));
  ASSERT_FALSE(other.client.sctp->send(there, text("to there"), false, now));
  ASSERT_TRUE(runUntil([&] { return server.events.messages.size() == 1; }));
  ASSERT_TRUE(other.runUntil([&] { return other.server.events.messages.size() == 1; }));
  EXPECT_EQ(server.events.messages[0].data, text("to here"));
  EXPECT_EQ(other.server.events.messages[0].data, text("to there"));
  EXPECT_FALSE(server.events.saw("open 0 there"));
}

}  // namespace
}  // namespace rtc
