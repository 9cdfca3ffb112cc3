// IceAgent against a second IceAgent or a lite-like peer over an in-memory link with a fake clock.
#include "rtc/ice/ice_agent.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;
using util::Duration;
using util::TimePoint;
using Bytes = std::vector<uint8_t>;

// `at` is the arrival time, not the sending time. The bytes are an owned copy, because delivery
// happens after the sender's buffer may be gone.
struct Datagram {
  TimePoint at;
  Endpoint from;
  Endpoint to;
  Bytes bytes;
};

// Something attached to the link at one address.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void receive(const Endpoint& from, std::span<const uint8_t> bytes, TimePoint now) = 0;
  // An empty result means no timer is pending, and the link then leaves `timeout` uncalled for
  // this peer.
  virtual std::optional<TimePoint> deadline() const = 0;
  virtual void timeout(TimePoint now) = 0;
};

// Delivers datagrams after a fixed latency and runs the peers' timers, all on a fake clock.
class Link {
 public:
  // The clock starts far from the epoch, so a default-constructed TimePoint cannot be mistaken for
  // a moment in the test.
  TimePoint now = TimePoint{} + 1000h;
  Duration latency = 5ms;
  // Return true to drop a datagram.
  std::function<bool(const Datagram&)> drop;

  void attach(const Endpoint& address, Peer& peer) { mPeers[address] = &peer; }

  void send(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> bytes) {
    // The arrival time is fixed here, so a later change of `latency` affects only datagrams sent
    // after it.
    Datagram datagram{now + latency, from, to, Bytes(bytes.begin(), bytes.end())};
    // Counted before the drop filter is asked. An unchanged count therefore means that nothing was
    // handed to the link, not that something was lost on the way.
    ++sentFrom[from];
    if (drop && drop(datagram)) return;
    mQueue.push_back(std::move(datagram));
  }

  // Runs deliveries and timers in time order up to and including `until`.
  void runUntil(TimePoint until) {
    // The bound turns a timer that keeps asking for the current moment into a test failure instead
    // of a hang.
    for (int step = 0; step < 1'000'000; ++step) {
      TimePoint next = until;
      for (const Datagram& datagram : mQueue) next = std::min(next, datagram.at);
      // An overdue deadline is raised to `now` so that time never runs backwards because of it:
      // with the clock at 100 ms and a deadline of 80 ms, the step stays at 100 ms.
      for (auto& [address, peer] : mPeers)
        if (auto deadline = peer->deadline()) next = std::min(next, std::max(*deadline, now));
      now = next;

      bool acted = false;
      // Due datagrams leave the queue before any is delivered, because `receive` may call `send`,
      // which appends to mQueue and would invalidate the iterators of a loop over it.
      std::deque<Datagram> due;
      for (auto it = mQueue.begin(); it != mQueue.end();) {
        if (it->at <= now) {
          due.push_back(std::move(*it));
          it = mQueue.erase(it);
        } else {
          ++it;
        }
      }
      for (Datagram& datagram : due) {
        acted = true;
        auto peer = mPeers.find(datagram.to);
        if (peer == mPeers.end()) continue;  // nobody there
        lastDeliveredTo[datagram.to] = now;
        peer->second->receive(datagram.from, datagram.bytes, now);
      }
      // Deadlines are read again after the deliveries, since a packet may have moved or cleared a
      // timer. A packet that arrives at the very moment of a deadline is thus handled before the
      // timeout.
      for (auto& [address, peer] : mPeers) {
        if (auto deadline = peer->deadline(); deadline && *deadline <= now) {
          peer->timeout(now);
          acted = true;
        }
      }
      // Reaching `until` is not enough to stop: one more pass has to find nothing to do, so events
      // that fall exactly on `until`, and timers they set for the same moment, still run.
      if (!acted && now >= until) return;
    }
    ADD_FAILURE() << "the link never went idle: a timer keeps firing without progress";
  }
  void runFor(Duration duration) { runUntil(now + duration); }

  std::map<Endpoint, uint64_t> sentFrom;
  std::map<Endpoint, TimePoint> lastDeliveredTo;

 private:
  // The pointers are not owned, so a peer must stay alive for as long as the link is run. The
  // ordered map makes timers that expire together fire in address order, which keeps runs
  // repeatable.
  std::map<Endpoint, Peer*> mPeers;
  std::deque<Datagram> mQueue;
};

// Type, component, ufrag and TCP type keep the defaults of IceCandidate. A test that needs other
// values sets them on the returned copy.
IceCandidate hostCandidate(const Endpoint& address, IceTransport transport = IceTransport::Udp) {
  IceCandidate candidate;
  candidate.foundation = "1";
  candidate.transport = transport;
  candidate.priority = computeCandidatePriority(IceCandidateType::Host, 65535);
  candidate.address = address.ipText();
  candidate.port = address.port;
  return candidate;
}

// One of our agents with one UDP socket.
class AgentPeer : public Peer, public IceAgentListener {
 public:
  AgentPeer(Link& onLink, Endpoint at, int socket, IceRole role, uint64_t tieBreaker)
      : link(onLink), address(at), socketId(socket), credentials(generateIceCredentials()),
        agent(IceAgentConfig{role, credentials.ufrag, credentials.pwd, tieBreaker}, *this) {
    link.attach(address, *this);
    // The agent's setup calls return something that converts to true when the input is refused, so
    // EXPECT_FALSE means accepted here and in the tests below.
    EXPECT_FALSE(agent.addLocalCandidate(hostCandidate(address), socketId));
  }

  void receive(const Endpoint& from, std::span<const uint8_t> bytes, TimePoint now) override {
    // Whatever reaches this address is reported on the main socket. Packets for an address in
    // `extraSockets` need a peer of their own that passes the other socket id, as the TCP test
    // does.
    agent.handlePacket(socketId, from, bytes, now);
  }
  std::optional<TimePoint> deadline() const override { return agent.nextDeadline(); }
  void timeout(TimePoint now) override { agent.handleTimeout(now); }

  void sendPacket(int fromSocket, const Endpoint& remote, std::span<const uint8_t> bytes) override {
    sockets.push_back(fromSocket);
    sentTo[remote]++;
    sendTimes[remote].push_back(link.now);
    auto extra = extraSockets.find(fromSocket);
    link.send(extra == extraSockets.end() ? address : extra->second, remote, bytes);
  }
  void onStateChange(IceState state) override {
    // The state is recorded before the possible close(), because close() calls back into this
    // method with Closed. Recording it afterwards would put Closed ahead of Failed in `states`.
    states.push_back(state);
    stateTimes[state] = link.now;
    if (state == IceState::Failed && closeOnFailure) agent.close();
  }
  void onSelectedPairChanged(int fromSocket, const Endpoint& remote) override {
    selections.emplace_back(fromSocket, remote);
  }

  Link& link;
  Endpoint address;
  int socketId;
  std::map<int, Endpoint> extraSockets;  // socket id → its local address, besides socketId
  // Must be declared before `agent`: members are built in declaration order and the agent's config
  // reads ufrag and pwd. It keeps the first generation only, as a restart changes the agent but
  // not this field.
  IceCredentials credentials;
  IceAgent agent;
  bool closeOnFailure = false;
  std::vector<IceState> states;
  // Holds the latest entry into a state; entering it again overwrites the earlier time.
  std::map<IceState, TimePoint> stateTimes;
  std::vector<std::pair<int, Endpoint>> selections;
  std::vector<int> sockets;
  std::map<Endpoint, int> sentTo;
  std::map<Endpoint, std::vector<TimePoint>> sendTimes;
};

// Like LiveKit's ICE-lite server: it only answers Binding requests with valid credentials and never
// sends a check of its own.
class LitePeer : public Peer {
 public:
  LitePeer(Link& onLink, Endpoint at) : link(onLink), address(at), credentials(generateIceCredentials()) {
    link.attach(address, *this);
  }

  void receive(const Endpoint& from, std::span<const uint8_t> bytes, TimePoint) override {
    auto request = StunMessage::parse(bytes);
    if (!request || request->messageClass() != StunClass::Request) return;
    auto username = request->username();
    // A check's USERNAME is the receiver's ufrag, a colon, then the sender's, so only the part
    // before the colon is compared: from "abcd:wxyz" it takes "abcd". Without a colon the whole
    // name is compared.
    if (!username || username->substr(0, username->find(':')) != credentials.ufrag ||
        !request->checkIntegrity(credentials.pwd)) {
      // A refused request gets no reply, so to the agent it looks like a lost packet.
      ++rejected;
      return;
    }
    ++answered;
    if (request->useCandidate()) ++nominations;
    if (request->iceControlling()) ++fromControlling;
    StunMessage response(StunClass::SuccessResponse, kStunMethodBinding, request->transactionId());
    response.setXorMappedAddress(from);
    // The response is keyed with the server's own password, the same one that protected the
    // request; the agent knows it as the remote password.
    link.send(address, from, response.serialize(credentials.pwd, true));
  }
  std::optional<TimePoint> deadline() const override { return std::nullopt; }
  void timeout(TimePoint) override {}

  Link& link;
  Endpoint address;
  IceCredentials credentials;
  int answered = 0;
  int rejected = 0;
  int nominations = 0;
  int fromControlling = 0;
};

const Endpoint kAddressA = Endpoint::fromV4({10, 0, 0, 1}, 5000);
const Endpoint kAddressB = Endpoint::fromV4({10, 0, 0, 2}, 6000);
const Endpoint kAddressServer = Endpoint::fromV4({127, 0, 0, 1}, 7882);

// Signalling between two agents: credentials and (optionally) candidates, candidates first to show
// they are kept until the credentials come.
void describeTo(Link& link, AgentPeer& from, AgentPeer& to, bool withCandidate = true) {
  if (withCandidate) {
    EXPECT_FALSE(to.agent.addRemoteCandidate(hostCandidate(from.address)));
  }
  // `link.now` is the moment checking is timed from: the checking timeout test expects failure
  // exactly kCheckingTimeout after the time given here. The credentials are read from the agent,
  // so after a restart this passes on the new ones.
  EXPECT_FALSE(to.agent.setRemoteCredentials(from.agent.localUfrag(), from.agent.localPwd(), link.now));
}

// Signalling goes one way only, because the lite peer verifies requests with its own ufrag and
// password and needs nothing from the agent.
void connectToLite(Link& link, AgentPeer& agent, LitePeer& lite) {
  EXPECT_FALSE(agent.agent.addRemoteCandidate(hostCandidate(lite.address)));
  EXPECT_FALSE(agent.agent.setRemoteCredentials(lite.credentials.ufrag, lite.credentials.pwd, link.now));
}

TEST(IceAgentTest, TwoFullAgentsConnectAndAgreeOnThePair) {
  struct Case {
    const char* name;
    bool controlledKnowsCandidate;  // false: it must learn a peer-reflexive candidate
  };
  for (const Case& c : {Case{"candidates both ways", true}, Case{"peer-reflexive", false}}) {
    SCOPED_TRACE(c.name);
    Link link;
    AgentPeer a(link, kAddressA, 1, IceRole::Controlling, 20);
    AgentPeer b(link, kAddressB, 7, IceRole::Controlled, 10);
    // With the flag false, `b` gets the credentials of `a` but no address to check. The first
    // request then has to come from `a`, and `b` takes the remote address from that packet.
    describeTo(link, a, b, c.controlledKnowsCandidate);
    describeTo(link, b, a);
    link.runFor(1s);

    EXPECT_EQ(a.states, (std::vector{IceState::Checking, IceState::Connected}));
    EXPECT_EQ(b.states, (std::vector{IceState::Checking, IceState::Connected}));
    // ASSERT rather than EXPECT, because the next line indexes the vector and must not run on an
    // empty one.
    ASSERT_EQ(a.selections.size(), 1u);
    EXPECT_EQ(a.selections[0], std::make_pair(1, kAddressB));
    ASSERT_EQ(b.selections.size(), 1u);
    EXPECT_EQ(b.selections[0], std::make_pair(7, kAddressA));
    EXPECT_EQ(b.agent.selectedPair()->remoteCandidate.type,
              c.controlledKnowsCandidate ? IceCandidateType::Host : IceCandidateType::PeerReflexive);
    EXPECT_EQ(a.agent.role(), IceRole::Controlling);
    EXPECT_EQ(b.agent.role(), IceRole::Controlled);

    // Consent every 2 s keeps both sides connected for a minute; nothing else changes.
    link.runFor(60s);
    EXPECT_EQ(a.agent.state(), IceState::Connected);
    EXPECT_EQ(b.agent.state(), IceState::Connected);
    // About 61 s at one request every 2 s makes 30. The bounds allow one more or less, depending
    // on when the first request falls.
    EXPECT_GE(a.agent.counters().consentRequestsSent, 29u);
    EXPECT_LE(a.agent.counters().consentRequestsSent, 31u);
    EXPECT_EQ(a.selections.size(), 1u);
    EXPECT_EQ(a.agent.counters().unauthenticated + b.agent.counters().unauthenticated, 0u);
    a.agent.close();
    b.agent.close();
    EXPECT_FALSE(a.agent.nextDeadline());
    EXPECT_EQ(a.states.back(), IceState::Closed);
  }
}

TEST(IceAgentTest, ConnectsToALitePeerByNominating) {
  Link link;
  AgentPeer a(link, kAddressA, 1, IceRole::Controlling, 5);
  LitePeer server(link, kAddressServer);
  connectToLite(link, a, server);
  link.runFor(500ms);

  EXPECT_EQ(a.agent.state(), IceState::Connected);
  ASSERT_EQ(a.selections.size(), 1u);
  EXPECT_EQ(a.selections[0], std::make_pair(1, kAddressServer));
  EXPECT_GT(server.nominations, 0);
  // Equal counts mean that no accepted request claimed the controlled role. The lite peer does not
  // report role conflicts, so the agent has to use the right role from its first check.
  EXPECT_EQ(server.fromControlling, server.answered);
  EXPECT_EQ(server.rejected, 0);
  a.agent.close();
}

// The lite peer goes silent; the agent counts from the last packet it heard.
class LiteSilenceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests below can rely on a
  // connected agent.
  void SetUp() override {
    connectToLite(link, a, server);
    link.runFor(3s);
    ASSERT_EQ(a.agent.state(), IceState::Connected);
  }
  void silenceServer(bool silent) {
    if (!silent) {
      link.drop = nullptr;
      return;
    }
    // Only the direction from the server is cut: the agent's requests still arrive and are
    // answered, but the answers are lost. The filter is asked at sending time, so a response
    // already in the queue would still be delivered.
    link.drop = [](const Datagram& d) { return d.from == kAddressServer; };
  }

  // Declared before the two peers, whose constructors attach themselves to it.
  Link link;
  AgentPeer a{link, kAddressA, 1, IceRole::Controlling, 5};
  LitePeer server{link, kAddressServer};
};

TEST_F(LiteSilenceTest, DisconnectsAfter10sAndFailsAfter15s) {
  a.closeOnFailure = true;  // the owner may close from inside the callback
  silenceServer(true);
  // Read after the silence begins: from here no new response enters the queue, so this stays the
  // last moment the agent heard anything, as long as none was in flight.
  TimePoint lastHeard = link.lastDeliveredTo[kAddressA];
  link.runFor(30s);

  EXPECT_EQ(a.states, (std::vector{IceState::Checking, IceState::Connected, IceState::Disconnected,
                                   IceState::Failed, IceState::Closed}));
  // Exact equality works because the link steps the clock to the deadline itself. Both limits
  // count from the last packet heard, the second on top of the first: 10 s, then 5 s more, for 15
  // s in all.
  EXPECT_EQ(a.stateTimes[IceState::Disconnected], lastHeard + kDisconnectedTimeout);
  EXPECT_EQ(a.stateTimes[IceState::Failed], lastHeard + kDisconnectedTimeout + kFailedTimeout);
  EXPECT_FALSE(a.agent.selectedPair());
  EXPECT_FALSE(a.agent.nextDeadline());

  // Nothing is sent after failure.
  uint64_t sent = link.sentFrom[kAddressA];
  link.runFor(30s);
  EXPECT_EQ(link.sentFrom[kAddressA], sent);
}

TEST_F(LiteSilenceTest, FailsWithoutCloseAndStopsSending) {
  silenceServer(true);
  link.runFor(16s);
  EXPECT_EQ(a.agent.state(), IceState::Failed);
  uint64_t sent = link.sentFrom[kAddressA];
  // The server can be heard again before the second run, so a silent link is no longer what keeps
  // the agent in Failed.
  silenceServer(false);
  link.runFor(10s);
  EXPECT_EQ(link.sentFrom[kAddressA], sent);
  EXPECT_EQ(a.agent.state(), IceState::Failed);  // consent lost is final until a restart
  a.agent.close();
}

TEST_F(LiteSilenceTest, RecoversWhenThePeerIsHeardAgain) {
  silenceServer(true);
  // Consent runs every 2 s, so the last response is at most about 2 s old when the silence starts.
  // After 12 s more the agent has heard nothing for 12 to 14 s, between the 10 s and 15 s limits.
  link.runFor(12s);
  ASSERT_EQ(a.agent.state(), IceState::Disconnected);
  silenceServer(false);
  // Longer than one consent interval plus the 10 ms round trip, so at least one response gets
  // through.
  link.runFor(3s);  // the next consent response
  link.runFor(30s);
  EXPECT_EQ(a.states,
            (std::vector{IceState::Checking, IceState::Connected, IceState::Disconnected, IceState::Connected}));
  EXPECT_EQ(a.selections.size(), 1u);
  a.agent.close();
}

TEST_F(LiteSilenceTest, MediaTrafficCountsAsHearingThePeer) {
  silenceServer(true);  // consent responses are lost, but DTLS/SRTP keeps arriving
  // 300 steps of 100 ms make 30 s, twice the silence that would fail the agent, with traffic noted
  // often enough that neither limit is reached.
  for (int i = 0; i < 300; ++i) {
    link.runFor(100ms);
    a.agent.noteTraffic(link.now);
  }
  EXPECT_EQ(a.agent.state(), IceState::Connected);
  EXPECT_EQ(a.states.back(), IceState::Connected);
  a.agent.close();
}

TEST(IceAgentTest, ChecksThatNeverSucceedFailAfterTheCheckingTimeout) {
  Link link;
  AgentPeer a(link, kAddressA, 1, IceRole::Controlling, 5);
  // A documentation address with no peer attached, so the link discards what is sent there and the
  // agent gets no error, only silence.
  const Endpoint nowhere = Endpoint::fromV4({192, 0, 2, 9}, 9);
  EXPECT_FALSE(a.agent.addRemoteCandidate(hostCandidate(nowhere)));
  TimePoint start = link.now;
  EXPECT_FALSE(a.agent.setRemoteCredentials("ufrag", "passwordpasswordpassword", start));

  // Stopping 1 ms early and then exactly on the limit pins the transition to one moment, since
  // runUntil also runs timers that expire at `until`.
  link.runUntil(start + kCheckingTimeout - 1ms);
  EXPECT_EQ(a.agent.state(), IceState::Checking);
  link.runUntil(start + kCheckingTimeout);
  EXPECT_EQ(a.states, (std::vector{IceState::Checking, IceState::Failed}));
  EXPECT_EQ(a.stateTimes[IceState::Failed], start + kCheckingTimeout);
  // One check, retransmitted with a doubling RTO (capped) up to Rc transmissions in all.
  std::vector<Duration> offsets;
  for (TimePoint t : a.sendTimes[nowhere]) offsets.push_back(t - start);
  // The gaps are 500 and 1000 ms, then 1600 ms four times: doubling again would give 2000, which
  // the cap cuts to 1600. That makes seven transmissions, the last at 7900 ms.
  EXPECT_EQ(offsets, (std::vector<Duration>{0ms, 500ms, 1500ms, 3100ms, 4700ms, 6300ms, 7900ms}));
  EXPECT_EQ(a.sentTo[nowhere], kMaxCheckTransmissions);
  // The counter counts checks, not datagrams: the retransmissions belong to the same check.
  EXPECT_EQ(a.agent.counters().checksSent, 1u);
  EXPECT_FALSE(a.agent.nextDeadline());
}

TEST(IceAgentTest, ResolvesRoleConflictsByTieBreaker) {
  // Both sides start in the same role, and the larger tie-breaker must end up controlling
  // whichever role that was. With 900 against 100, A becomes controlling even when both start
  // controlled. B's role needs no column, as it is checked to differ from A's.
  struct Case {
    IceRole roleA;
    IceRole roleB;
    uint64_t tieBreakerA;
    uint64_t tieBreakerB;
    IceRole expectedA;
  };
  const Case cases[] = {
      {IceRole::Controlling, IceRole::Controlling, 900, 100, IceRole::Controlling},
      {IceRole::Controlling, IceRole::Controlling, 100, 900, IceRole::Controlled},
      {IceRole::Controlled, IceRole::Controlled, 900, 100, IceRole::Controlling},
      {IceRole::Controlled, IceRole::Controlled, 100, 900, IceRole::Controlled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "A " << static_cast<int>(c.roleA) << "/" << c.tieBreakerA << ", B "
                                      << static_cast<int>(c.roleB) << "/" << c.tieBreakerB);
    Link link;
    AgentPeer a(link, kAddressA, 1, c.roleA, c.tieBreakerA);
    AgentPeer b(link, kAddressB, 2, c.roleB, c.tieBreakerB);
    describeTo(link, a, b);
    describeTo(link, b, a);
    link.runFor(2s);

    EXPECT_EQ(a.agent.role(), c.expectedA);
    EXPECT_NE(a.agent.role(), b.agent.role());
    // The counters are added because which side notices the conflict depends on whose check
    // arrives first.
    EXPECT_GT(a.agent.counters().roleConflicts + b.agent.counters().roleConflicts, 0u);
    EXPECT_EQ(a.agent.state(), IceState::Connected);
    EXPECT_EQ(b.agent.state(), IceState::Connected);
    ASSERT_TRUE(a.agent.selectedPair());
    ASSERT_TRUE(b.agent.selectedPair());
    EXPECT_EQ(a.agent.selectedPair()->remote, kAddressB);
    EXPECT_EQ(b.agent.selectedPair()->remote, kAddressA);
    a.agent.close();
    b.agent.close();
  }
}

TEST(IceAgentTest, RestartKeepsTheOldPairUntilTheNewCredentialsWork) {
  Link link;
  AgentPeer a(link, kAddressA, 1, IceRole::Controlling, 5);
  LitePeer server(link, kAddressServer);
  connectToLite(link, a, server);
  link.runFor(1s);
  ASSERT_EQ(a.agent.state(), IceState::Connected);
  // Copied before the server's credentials are replaced, to build the stale candidate further
  // down.
  const std::string oldServerUfrag = server.credentials.ufrag;

  // Our new offer goes out; the server switches to new credentials at once and its answer (with
  // them) arrives 3 s later. Meanwhile media keeps using the old pair.
  IceCredentials fresh = generateIceCredentials();
  ASSERT_FALSE(a.agent.restart(fresh.ufrag, fresh.pwd));
  EXPECT_EQ(a.agent.localUfrag(), fresh.ufrag);
  server.credentials = generateIceCredentials();
  // The server now rejects requests made with the old credentials, so the agent may hear nothing
  // during these 3 s. That is well inside the 10 s it tolerates before Disconnected.
  link.runFor(3s);
  EXPECT_EQ(a.agent.state(), IceState::Connected);
  ASSERT_TRUE(a.agent.selectedPair());
  EXPECT_EQ(a.agent.selectedPair()->remote, kAddressServer);

  // A candidate of the old generation is refused; the server's candidate comes again.
  IceCandidate stale = hostCandidate(kAddressServer);
  stale.ufrag = oldServerUfrag;
  EXPECT_TRUE(a.agent.addRemoteCandidate(stale));
  IceCandidate current = hostCandidate(kAddressServer);
  current.ufrag = server.credentials.ufrag;  // named before the credentials are known: kept
  EXPECT_FALSE(a.agent.addRemoteCandidate(current));
  EXPECT_FALSE(a.agent.setRemoteCredentials(server.credentials.ufrag, server.credentials.pwd, link.now));
  // Taken after the gap, so that rejections from before the answer arrived do not count against
  // the limit at the end.
  int rejectedBefore = server.rejected;
  link.runFor(1s);
  EXPECT_GT(server.answered, 0);

  // Consent now runs on the new credentials: the server, which rejects the old ones, keeps
  // answering and the agent never disconnects.
  link.runFor(40s);
  EXPECT_EQ(a.agent.state(), IceState::Connected);
  EXPECT_EQ(a.states, (std::vector{IceState::Checking, IceState::Connected}));
  EXPECT_EQ(a.selections.size(), 1u);  // same path, so no change is reported
  // One request still made with the old credentials is tolerated; more would mean that consent had
  // not moved to the new ones.
  EXPECT_LE(server.rejected - rejectedBefore, 1);
  a.agent.close();
}

TEST(IceAgentTest, RestartBetweenTwoAgentsReconnects) {
  Link link;
  AgentPeer a(link, kAddressA, 1, IceRole::Controlling, 20);
  AgentPeer b(link, kAddressB, 2, IceRole::Controlled, 10);
  describeTo(link, a, b);
  describeTo(link, b, a);
  link.runFor(1s);
  ASSERT_EQ(a.agent.state(), IceState::Connected);

  IceCredentials freshA = generateIceCredentials();
  IceCredentials freshB = generateIceCredentials();
  ASSERT_FALSE(a.agent.restart(freshA.ufrag, freshA.pwd));
  ASSERT_FALSE(b.agent.restart(freshB.ufrag, freshB.pwd));
  // For this second both agents have new local credentials but not yet each other's, as when offer
  // and answer are still on their way.
  link.runFor(1s);
  // Candidates are signalled again along with the credentials, because they belong to the new
  // generation.
  describeTo(link, a, b);
  describeTo(link, b, a);
  link.runFor(40s);

  EXPECT_EQ(a.agent.state(), IceState::Connected);
  EXPECT_EQ(b.agent.state(), IceState::Connected);
  // A restart from Connected adds no state change, unlike one from Failed, which goes back through
  // New in the next test.
  EXPECT_EQ(a.states, (std::vector{IceState::Checking, IceState::Connected}));
  EXPECT_EQ(b.states, (std::vector{IceState::Checking, IceState::Connected}));
  // After the restart only the new credentials are accepted and the checks still pass.
  EXPECT_EQ(a.agent.counters().unauthenticated + b.agent.counters().unauthenticated, 0u);
  a.agent.close();
  b.agent.close();
}

TEST(IceAgentTest, RestartAfterFailureStartsOver) {
  Link link;
  AgentPeer a(link, kAddressA, 1, IceRole::Controlling, 5);
  LitePeer server(link, kAddressServer);
  connectToLite(link, a, server);
  link.runFor(1s);
  // Both directions are cut this time, and 16 s exceeds the 15 s of silence that lead to Failed.
  link.drop = [](const Datagram&) { return true; };
  link.runFor(16s);
  ASSERT_EQ(a.agent.state(), IceState::Failed);

  link.drop = nullptr;
  IceCredentials fresh = generateIceCredentials();
  ASSERT_FALSE(a.agent.restart(fresh.ufrag, fresh.pwd));
  EXPECT_EQ(a.agent.state(), IceState::New);
  server.credentials = generateIceCredentials();
  // The remote candidate and credentials have to be given anew; the restart alone leaves the agent
  // in New with nothing to check.
  connectToLite(link, a, server);
  link.runFor(1s);
  EXPECT_EQ(a.states, (std::vector{IceState::Checking, IceState::Connected, IceState::Disconnected, IceState::Failed,
                                   IceState::New, IceState::Checking, IceState::Connected}));
  a.agent.close();
}

TEST(IceAgentTest, TcpActiveCandidateReachesPassiveServer) {
  Link link;
  AgentPeer a(link, kAddressA, 1, IceRole::Controlling, 5);
  const Endpoint tcpServer = Endpoint::fromV4({127, 0, 0, 1}, 7881);
  LitePeer server(link, tcpServer);  // the link does not care that this would be a TCP stream

  const Endpoint tcpLocal = Endpoint::fromV4({10, 0, 0, 1}, 9);
  // Maps socket 3 to its own source address, so the server replies to `tcpLocal` and not to the
  // UDP address.
  a.extraSockets[3] = tcpLocal;
  IceCandidate active = hostCandidate(tcpLocal, IceTransport::Tcp);
  active.tcpType = IceTcpType::Active;
  ASSERT_FALSE(a.agent.addLocalCandidate(active, 3));
  IceCandidate passive = hostCandidate(tcpServer, IceTransport::Tcp);
  passive.tcpType = IceTcpType::Passive;
  ASSERT_FALSE(a.agent.addRemoteCandidate(passive));
  IceCandidate remoteActive = passive;
  remoteActive.tcpType = IceTcpType::Active;
  EXPECT_TRUE(a.agent.addRemoteCandidate(remoteActive));  // nothing of ours listens
  ASSERT_FALSE(a.agent.setRemoteCredentials(server.credentials.ufrag, server.credentials.pwd, link.now));

  // The TCP stream's packets come back on the socket id of the active candidate.
  struct TcpPeer : Peer {
    // Not set on construction, so it must be assigned before the link delivers anything to this
    // peer.
    AgentPeer* agent;
    void receive(const Endpoint& from, std::span<const uint8_t> bytes, TimePoint now) override {
      agent->agent.handlePacket(3, from, bytes, now);
    }
    // The agent's timers already run through `a`, which is attached under its UDP address.
    // Reporting them here too would list the same deadline twice.
    std::optional<TimePoint> deadline() const override { return std::nullopt; }
    void timeout(TimePoint) override {}
  } tcpSide;
  tcpSide.agent = &a;
  link.attach(tcpLocal, tcpSide);
  link.runFor(1s);

  EXPECT_EQ(a.agent.state(), IceState::Connected);
  ASSERT_EQ(a.selections.size(), 1u);
  EXPECT_EQ(a.selections[0], std::make_pair(3, tcpServer));
  // The agent also has its UDP candidate on socket 1. That only socket 3 was used shows that UDP
  // was not paired with the TCP server.
  for (int socket : a.sockets) EXPECT_EQ(socket, 3);
  a.agent.close();
}

// Single agent fed by hand: what it does with input it must not trust.
class IceAgentInputTest : public ::testing::Test, public IceAgentListener {
 protected:
  // Packets are only recorded, not delivered, so the agent sees nothing but what a test passes to
  // handlePacket.
  void sendPacket(int, const Endpoint&, std::span<const uint8_t> bytes) override {
    sent.emplace_back(bytes.begin(), bytes.end());
  }
  void onStateChange(IceState state) override { states.push_back(state); }
  void onSelectedPairChanged(int, const Endpoint&) override { ++selections; }

  // An empty username leaves the attribute out and an empty key leaves the integrity out, which
  // lets a test spoil one part of a request at a time.
  Bytes request(const std::string& username, std::optional<std::string> key) {
    StunMessage message(StunClass::Request, kStunMethodBinding, randomTransactionId());
    if (!username.empty()) message.setUsername(username);
    // The fixture's agent is controlling, so the request claims the opposite role and causes no
    // role conflict.
    message.setIceControlled(1);
    message.setPriority(1);
    return message.serialize(key ? std::optional<std::string_view>(*key) : std::nullopt, true);
  }
  std::optional<uint16_t> lastErrorCode() {
    if (sent.empty()) return std::nullopt;
    auto message = StunMessage::parse(sent.back());
    if (!message || message->messageClass() != StunClass::ErrorResponse) return std::nullopt;
    return message->errorCode()->code;
  }

  TimePoint now = TimePoint{} + 1000h;
  std::vector<Bytes> sent;
  std::vector<IceState> states;
  int selections = 0;
  // The fixed credentials let tests build packets by hand. Requests to the agent name "LOCAL"
  // first and are keyed with this local password; responses to its own checks are keyed with the
  // remote password.
  IceAgent agent{IceAgentConfig{IceRole::Controlling, "LOCAL", "localpasswordlocalpassword", 99}, *this};
  const Endpoint peer = Endpoint::fromV4({10, 0, 0, 2}, 6000);
  const int socket = 4;
};

TEST_F(IceAgentInputTest, DropsAndCountsWhatItCannotTrust) {
  ASSERT_FALSE(agent.addLocalCandidate(hostCandidate(kAddressA), socket));
  ASSERT_FALSE(agent.setRemoteCredentials("REMOTE", "remotepasswordremotepassword", now));
  sent.clear();

  agent.handlePacket(socket, peer, Bytes{0x16, 0xfe, 0xfd, 0, 0}, now);  // DTLS, not STUN
  EXPECT_EQ(agent.counters().malformed, 1u);
  Bytes badFingerprint = request("LOCAL:REMOTE", "localpasswordlocalpassword");
  // FINGERPRINT is the last attribute of a STUN message, so flipping a bit in the last byte spoils
  // only the checksum and leaves header and integrity intact.
  badFingerprint.back() ^= 1;
  agent.handlePacket(socket, peer, badFingerprint, now);
  EXPECT_EQ(agent.counters().malformed, 2u);
  EXPECT_TRUE(sent.empty());

  // Unauthenticated requests get no answer at all: no error response to reflect at anyone.
  agent.handlePacket(socket, peer, request("", std::nullopt), now);  // no USERNAME or integrity
  agent.handlePacket(socket, peer, request("LOCAL:REMOTE", "wrong-password"), now);
  agent.handlePacket(socket, peer, request("OTHER:REMOTE", "localpasswordlocalpassword"), now);
  EXPECT_EQ(agent.counters().unauthenticated, 3u);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(agent.isTrusted(socket, peer));

  // The key is the right one, but no check was sent with this random transaction id, so the
  // response matches nothing.
  StunMessage stray(StunClass::SuccessResponse, kStunMethodBinding, randomTransactionId());
  stray.setXorMappedAddress(kAddressA);
  agent.handlePacket(socket, peer, stray.serialize(std::string_view("remotepasswordremotepassword"), true), now);
  EXPECT_EQ(agent.counters().unmatchedResponses, 1u);

  // The request is valid in itself; only the socket id is one for which no local candidate was
  // added.
  agent.handlePacket(socket + 1, peer, request("LOCAL:REMOTE", "localpasswordlocalpassword"), now);
  EXPECT_EQ(agent.counters().unknownSocket, 1u);

  EXPECT_EQ(states, std::vector{IceState::Checking});
  EXPECT_EQ(selections, 0);

  // A valid request is answered with XOR-MAPPED-ADDRESS, our integrity and a fingerprint.
  Bytes valid = request("LOCAL:REMOTE", "localpasswordlocalpassword");
  agent.handlePacket(socket, peer, valid, now);
  auto response = StunMessage::parse(sent.back());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->messageClass(), StunClass::SuccessResponse);
  EXPECT_EQ(response->transactionId(), StunMessage::parse(valid)->transactionId());
  EXPECT_EQ(response->xorMappedAddress(), peer);
  // A response is keyed with the password of the side that received the request, here the agent's
  // own.
  EXPECT_TRUE(response->checkIntegrity("localpasswordlocalpassword"));
  EXPECT_TRUE(response->hasFingerprint());

  agent.close();
  size_t sentBefore = sent.size();
  // The same bytes that were answered a moment ago now get no reply, and the state list ends with
  // Closed.
  agent.handlePacket(socket, peer, valid, now);
  EXPECT_EQ(sent.size(), sentBefore);
  EXPECT_EQ(states, (std::vector{IceState::Checking, IceState::Closed}));
}

TEST_F(IceAgentInputTest, SwitchesRoleOnRoleConflictResponse) {
  // Our agent starts controlled (as it must not against LiveKit) and the peer insists on being
  // controlled too: its 487 makes us controlling, and the check goes out again, nominating.
  IceAgent controlled{IceAgentConfig{IceRole::Controlled, "LOCAL", "localpasswordlocalpassword", 1}, *this};
  ASSERT_FALSE(controlled.addLocalCandidate(hostCandidate(kAddressA), socket));
  ASSERT_FALSE(controlled.addRemoteCandidate(hostCandidate(peer)));
  ASSERT_FALSE(controlled.setRemoteCredentials("REMOTE", "remotepasswordremotepassword", now));
  controlled.handleTimeout(now);
  // The fixture's own agent reports to the same listener, but it gets no candidates, credentials
  // or timeouts here, so this packet comes from `controlled`.
  ASSERT_EQ(sent.size(), 1u);
  auto check = StunMessage::parse(sent[0]);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->iceControlled());
  EXPECT_FALSE(check->useCandidate());

  // Without valid integrity the 487 is ignored.
  StunMessage conflict(StunClass::ErrorResponse, kStunMethodBinding, check->transactionId());
  conflict.setErrorCode(kStunRoleConflict, "Role Conflict");
  controlled.handlePacket(socket, peer, conflict.serialize(std::string_view("not-the-password"), true), now);
  EXPECT_EQ(controlled.role(), IceRole::Controlled);
  controlled.handlePacket(socket, peer, conflict.serialize(std::string_view("remotepasswordremotepassword"), true), now);
  EXPECT_EQ(controlled.role(), IceRole::Controlling);

  // The next check goes out only after the pacing interval, so the clock has to move before the
  // timer is run.
  now += kPacingInterval;
  controlled.handleTimeout(now);
  ASSERT_EQ(sent.size(), 2u);
  auto again = StunMessage::parse(sent[1]);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->iceControlling());
  // Only the controlling side may nominate, so USE-CANDIDATE appears together with the new role.
  // The new transaction id shows a fresh check rather than a retransmission.
  EXPECT_TRUE(again->useCandidate());
  EXPECT_NE(again->transactionId(), check->transactionId());
  controlled.close();
  agent.close();
}

TEST_F(IceAgentInputTest, RefusesCandidatesItCannotUse) {
  IceCandidate mdns = hostCandidate(kAddressB);
  // A host name would have to be resolved first; the agent refuses it, here and for `named` below,
  // and takes IP addresses.
  mdns.address = "1f4712db-ea17-4bcf-a596-105139dfd8bf.local";
  EXPECT_TRUE(agent.addRemoteCandidate(mdns));
  IceCandidate rtcp = hostCandidate(kAddressB);
  // The address is usable, but component 2 is the one ICE uses for RTCP, and the agent refuses it.
  rtcp.component = 2;
  EXPECT_TRUE(agent.addRemoteCandidate(rtcp));
  IceCandidate named = hostCandidate(kAddressB);
  named.address = "server.example";
  EXPECT_TRUE(agent.addRemoteCandidate(named));
  EXPECT_FALSE(agent.addRemoteCandidate(hostCandidate(kAddressB)));
  EXPECT_FALSE(agent.addRemoteCandidate(hostCandidate(kAddressB)));  // a duplicate is harmless

  EXPECT_TRUE(agent.addLocalCandidate(named, 1));
  IceCandidate passive = hostCandidate(kAddressA, IceTransport::Tcp);
  passive.tcpType = IceTcpType::Passive;
  EXPECT_TRUE(agent.addLocalCandidate(passive, 1));

  ASSERT_FALSE(agent.setRemoteCredentials("REMOTE", "remotepasswordremotepassword", now));
  // Repeating the same credentials is accepted, so signalling may deliver them twice. A different
  // ufrag without a restart is refused.
  EXPECT_FALSE(agent.setRemoteCredentials("REMOTE", "remotepasswordremotepassword", now));
  EXPECT_TRUE(agent.setRemoteCredentials("OTHER", "remotepasswordremotepassword", now));
  agent.close();
  // Closed is final: unlike Failed, it cannot be left by a restart.
  EXPECT_TRUE(agent.restart("NEW", "newpasswordnewpasswordnew"));
}

}  // namespace
}  // namespace rtc::ice
