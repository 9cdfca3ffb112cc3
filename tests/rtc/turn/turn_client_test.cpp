// TurnClient against a scripted server on a fake clock: the long-term credential exchange, refresh
// timing, retransmission, permissions, channels and the ChannelData framing on each transport.
#include "rtc/turn/turn_client.h"

#include <gtest/gtest.h>

#include <functional>

namespace rtc::turn {
namespace {

using namespace std::chrono_literals;
using ice::StunClass;
using ice::StunMessage;
using util::TimePoint;
using Bytes = std::vector<uint8_t>;
namespace attr = ice::stun_attr;

// RFC 5769 2.4: a request with long-term authentication. Username "マトリックス", realm
// "example.org", password "TheMatrIX" (the RFC's password after SASLprep).
const Bytes kLongTermRequest = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda,
    0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83, 0xaa, 0xe3, 0x83, 0x83,
    0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39,
    0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79,
    0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72,
    0x67, 0x00, 0x00, 0x08, 0x00, 0x14, 0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71,
    0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66};

// Checks the key derivation against an independently made signature: the integrity of the RFC's
// request verifies only if longTermKey combines user, realm and password as the standard says.
TEST(TurnLongTermKeyTest, ChecksTheRfc5769Vector) {
  auto message = StunMessage::parse(kLongTermRequest);
  ASSERT_TRUE(message) << message.error().message();
  // The user name as UTF-8, 6 characters of 3 bytes each. The attribute's length is 0x12 = 18, and
  // the 2 padding bytes after it must not appear in the result.
  const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(message->username(), user);
  EXPECT_EQ(message->string(attr::kRealm), "example.org");
  EXPECT_EQ(message->string(attr::kNonce), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_TRUE(message->checkIntegrity(longTermKey(user, "example.org", "TheMatrIX")));
  // One letter in another case, or another realm, must already give a key that does not match.
  EXPECT_FALSE(message->checkIntegrity(longTermKey(user, "example.org", "TheMatrix")));
  EXPECT_FALSE(message->checkIntegrity(longTermKey(user, "example.com", "TheMatrIX")));
}

const Endpoint kRelayed = Endpoint::fromV4({192, 0, 2, 15}, 50000);
const Endpoint kMapped = Endpoint::fromV4({192, 0, 2, 1}, 40000);
const Endpoint kPeer = Endpoint::fromV4({198, 51, 100, 2}, 7882);
// Differs from kPeer in the address, not just the port, because permissions are granted per
// address.
const Endpoint kOtherPeer = Endpoint::fromV4({198, 51, 100, 3}, 7882);

// Keeps what the client reports so that tests can look at it afterwards. The byte spans belong to
// the caller, so they are copied.
class Recorder final : public TurnClientListener {
 public:
  void sendToServer(std::span<const uint8_t> bytes) override { sent.emplace_back(bytes.begin(), bytes.end()); }
  void onAllocated(const Endpoint& relayed, const Endpoint& mapped) override { allocated = {relayed, mapped}; }
  void onFailed(const util::Error& reason) override { failure = reason.message(); }
  void onPeerData(const Endpoint& peer, std::span<const uint8_t> data) override {
    // Stored before onData runs, so the data is on record even when that hook closes the client.
    received.emplace_back(peer, Bytes(data.begin(), data.end()));
    if (onData) onData();
  }

  std::vector<Bytes> sent;
  std::optional<std::pair<Endpoint, Endpoint>> allocated;
  std::optional<std::string> failure;
  std::vector<std::pair<Endpoint, Bytes>> received;
  std::function<void()> onData;
};

// The server's side of the exchange, built with the same STUN code: challenges, errors and
// successes for whatever request the client sent last.
class TurnTest : public ::testing::Test {
 protected:
  std::string realm = "example.org";
  // The nonce the scripted server hands out. A test changes it before an error answer to act out a
  // server that rotated its nonce.
  std::string nonce = "nonce-1";
  // Seconds the server grants in answers to Allocate and Refresh, whatever the client asked for.
  uint32_t lifetime = 600;
  // The fake clock. Time moves only when a test or advance() sets it, so no test waits for real.
  TimePoint now = TimePoint{} + 1000h;
  // Declared before the client, which is given a reference to it: members are destroyed in reverse
  // order, so the client goes first. Tests reset it by assignment, which keeps the object in
  // place.
  Recorder recorder;
  std::unique_ptr<TurnClient> client;

  void makeClient(TurnTransport transport = TurnTransport::Udp, std::string password = "secret") {
    client = std::make_unique<TurnClient>(TurnClientConfig{transport, "user", std::move(password)}, recorder);
  }

  // Parses the newest message the client sent. Something must have been sent, and the newest
  // message must be STUN; after a ChannelData frame this fails.
  StunMessage last() const {
    auto parsed = StunMessage::parse(recorder.sent.back());
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed.value();
  }

  // Uses the server's password, whatever password the client was given. The scripted server does
  // not verify requests by itself; the tests do so with this key.
  std::string key() const { return longTermKey("user", realm, "secret"); }

  // Answers the newest request, taking over its method and transaction ID so that the client can
  // match them. The answer is unsigned, and withNonce = false leaves out the realm as well as the
  // nonce.
  void answerError(uint16_t code, bool withNonce = true) {
    StunMessage request = last();
    StunMessage response(StunClass::ErrorResponse, request.method(), request.transactionId());
    response.setErrorCode(code, code == 401 ? "Unauthorized" : code == 438 ? "Stale Nonce" : "Refused");
    if (withNonce) {
      response.setString(attr::kRealm, realm);
      response.setString(attr::kNonce, nonce);
    }
    client->handleMessage(response.serialize(std::nullopt, true), now);
  }

  // Signs with the server's key unless the test passes another one to forge an answer. Allocate
  // gets addresses and a lifetime, Refresh a lifetime, and other methods an empty success. It
  // answers whatever was sent last, so a Send indication sent after the request gets in its way.
  void answerSuccess(std::optional<std::string> withKey = std::nullopt) {
    StunMessage request = last();
    StunMessage response(StunClass::SuccessResponse, request.method(), request.transactionId());
    if (request.method() == ice::kStunMethodAllocate) {
      response.setXorAddress(attr::kXorRelayedAddress, kRelayed);
      response.setXorMappedAddress(kMapped);
    }
    if (request.method() == ice::kStunMethodAllocate || request.method() == ice::kStunMethodRefresh) {
      response.setU32(attr::kLifetime, lifetime);
    }
    client->handleMessage(response.serialize(withKey.value_or(key()), true), now);
  }

  // Leaves two messages in the recorder, the bare request and the authenticated one, so tests
  // count from the size they find afterwards. The ASSERT ends this helper only; the calling test
  // goes on.
  void allocate(TurnTransport transport = TurnTransport::Udp) {
    makeClient(transport);
    client->start(now);
    answerError(401);
    answerSuccess();
    ASSERT_EQ(client->state(), TurnState::Allocated);
  }

  // Runs the client's timer on the fake clock up to `until`.
  void advance(TimePoint until) {
    // Fires the timers one at a time in deadline order, including one due exactly at the end. The
    // clock never steps back for an overdue deadline, and the bound on the loop ends the run if a
    // client keeps reporting the same deadline.
    for (int i = 0; i < 10000; ++i) {
      auto deadline = client->nextDeadline();
      if (!deadline || *deadline > until) break;
      now = std::max(now, *deadline);
      client->handleTimeout(now);
    }
    now = until;
  }

  // An absent DATA attribute and an empty one both give empty bytes.
  static Bytes dataOf(const StunMessage& message) {
    const auto* data = message.attribute(attr::kData);
    return data ? *data : Bytes{};
  }
};

TEST_F(TurnTest, AllocatesWithTheCredentialsTheChallengeAsksFor) {
  makeClient();
  client->start(now);
  StunMessage first = last();
  EXPECT_EQ(first.method(), ice::kStunMethodAllocate);
  EXPECT_EQ(first.messageClass(), StunClass::Request);
  ASSERT_NE(first.attribute(attr::kRequestedTransport), nullptr);
  // The attribute is 4 bytes long; the protocol number is the first, and the rest are reserved.
  EXPECT_EQ(first.attribute(attr::kRequestedTransport)->at(0), kProtocolUdp);
  EXPECT_FALSE(first.username());  // RFC 8489 9.2.3: the first request goes without credentials
  EXPECT_FALSE(first.hasIntegrity());

  answerError(401);
  StunMessage second = last();
  EXPECT_EQ(recorder.sent.size(), 2u);
  // The authenticated try is a new request, not a retransmission, so it needs a transaction ID of
  // its own.
  EXPECT_NE(second.transactionId(), first.transactionId());
  EXPECT_EQ(second.username(), "user");
  EXPECT_EQ(second.string(attr::kRealm), realm);
  EXPECT_EQ(second.string(attr::kNonce), nonce);
  EXPECT_TRUE(second.checkIntegrity(key()));
  EXPECT_TRUE(second.hasFingerprint());

  answerSuccess();
  EXPECT_EQ(client->state(), TurnState::Allocated);
  ASSERT_TRUE(recorder.allocated);
  EXPECT_EQ(recorder.allocated->first, kRelayed);
  EXPECT_EQ(recorder.allocated->second, kMapped);
  EXPECT_EQ(client->lifetime(), 600s);
}

TEST_F(TurnTest, AllocateAnswerSequences) {
  // Each answer: an error code with a fresh nonce, or 0 for success.
  struct Case {
    const char* name;
    std::vector<uint16_t> answers;
    TurnState end;
    size_t requests;
    const char* failure;
  };
  // A stale nonce is retried, but not forever: after the challenge, two 438 answers each lead to
  // another request and the third ends the attempt, which makes 4 requests. Codes such as 486 and
  // 508 fail at once without a retry.
  for (const Case& c : {
           Case{"challenge then success", {401, 0}, TurnState::Allocated, 2, ""},
           Case{"stale nonce on the retry", {401, 438, 0}, TurnState::Allocated, 3, ""},
           Case{"nonce keeps going stale", {401, 438, 438, 438}, TurnState::Failed, 4, "438"},
           Case{"quota reached", {401, 486}, TurnState::Failed, 2, "turn allocate: 486"},
           Case{"insufficient capacity", {508}, TurnState::Failed, 1, "508"},
       }) {
    SCOPED_TRACE(c.name);
    recorder = Recorder{};
    makeClient();
    client->start(now);
    int round = 0;
    for (uint16_t answer : c.answers) {
      // Each answer brings a nonce the client has not used, so giving up after repeated 438 cannot
      // be put down to seeing the same nonce again.
      nonce = "nonce-" + std::to_string(++round);
      if (answer == 0) {
        answerSuccess();
      } else {
        answerError(answer);
      }
    }
    EXPECT_EQ(client->state(), c.end);
    EXPECT_EQ(recorder.sent.size(), c.requests);
    if (c.end == TurnState::Failed) {
      ASSERT_TRUE(recorder.failure);
      EXPECT_NE(recorder.failure->find(c.failure), std::string::npos) << *recorder.failure;
    }
  }
}

TEST_F(TurnTest, WrongPasswordFailsAfterOneAuthenticatedTry) {
  makeClient(TurnTransport::Udp, "not-the-secret");
  client->start(now);
  answerError(401);
  answerError(401);  // same realm and nonce: the credentials are wrong, asking again cannot help
  EXPECT_EQ(client->state(), TurnState::Failed);
  // The first request without credentials and one with them; the second 401 triggers no third.
  EXPECT_EQ(recorder.sent.size(), 2u);
  ASSERT_TRUE(recorder.failure);
  EXPECT_NE(recorder.failure->find("401"), std::string::npos);
}

TEST_F(TurnTest, ChallengeWithoutNonceFails) {
  makeClient();
  client->start(now);
  // Without realm and nonce the client has nothing to build credentials from, so it fails without
  // sending a second request.
  answerError(401, false);
  EXPECT_EQ(client->state(), TurnState::Failed);
  EXPECT_EQ(recorder.sent.size(), 1u);
}

TEST_F(TurnTest, SuccessWithBadIntegrityIsDroppedAndTheRealOneStillCounts) {
  makeClient();
  client->start(now);
  answerError(401);
  // Correct in everything but the key. The client must act as if it had not arrived and keep the
  // transaction open, so that the next answer, to the same request, still matches.
  answerSuccess(std::string("forged key"));
  EXPECT_EQ(client->state(), TurnState::Allocating);
  EXPECT_EQ(client->counters().unauthenticated, 1u);
  answerSuccess();
  EXPECT_EQ(client->state(), TurnState::Allocated);
}

TEST_F(TurnTest, RetransmitsOverUdpOnlyAndGivesUpAfterTi) {
  struct Case {
    TurnTransport transport;
    std::vector<std::chrono::milliseconds> sendTimes;
  };
  // Over UDP the wait starts at 500 ms and doubles: 500, 1000, 2000, 4000, 8000, 16000, which puts
  // the seventh send at 31500 ms. A last wait of 16 * 500 = 8000 ms ends at 39500. Stream
  // transports send once and wait the same time in total.
  for (const Case& c : {Case{TurnTransport::Udp, {0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms}},
                        Case{TurnTransport::Tcp, {0ms}}, Case{TurnTransport::Tls, {0ms}}}) {
    SCOPED_TRACE(toString(c.transport));
    recorder = Recorder{};
    makeClient(c.transport);
    const TimePoint start = now;
    client->start(now);
    // Starts with the send made by start(), which happens before the loop can see it.
    std::vector<std::chrono::milliseconds> times = {0ms};
    while (client->state() == TurnState::Allocating) {
      auto deadline = client->nextDeadline();
      // Also keeps the loop from running on: a client still allocating without a deadline would
      // never leave it.
      ASSERT_TRUE(deadline);
      now = *deadline;
      const size_t before = recorder.sent.size();
      client->handleTimeout(now);
      // The last timeout gives up without sending, so it adds no entry.
      if (recorder.sent.size() > before) {
        times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
      }
    }
    EXPECT_EQ(times, c.sendTimes);
    EXPECT_EQ(now - start, 39500ms);  // RFC 8489 6.2: Ti, or the last RTO plus Rm
    EXPECT_EQ(client->state(), TurnState::Failed);
    for (const Bytes& sent : recorder.sent) EXPECT_EQ(sent, recorder.sent.front());  // same transaction
  }
}

TEST_F(TurnTest, RefreshesBeforeTheLifetimeRunsOut) {
  struct Case {
    uint32_t granted;
    std::chrono::seconds refreshAfter;
  };
  // Long lifetimes are refreshed 60 s before they end: 600 gives 540, 3600 gives 3540. For a
  // lifetime of 60 that would leave no wait at all, and the refresh comes after half of it, at 30
  // s.
  for (const Case& c : {Case{600, 540s}, Case{3600, 3540s}, Case{60, 30s}}) {
    SCOPED_TRACE(c.granted);
    recorder = Recorder{};
    lifetime = c.granted;
    allocate();
    const TimePoint allocatedAt = now;
    // No peer is used in this test, so there is no permission traffic and every further message is
    // a refresh.
    const size_t before = recorder.sent.size();
    advance(allocatedAt + c.refreshAfter - 1s);
    EXPECT_EQ(recorder.sent.size(), before);
    advance(allocatedAt + c.refreshAfter);
    ASSERT_EQ(recorder.sent.size(), before + 1);
    StunMessage refresh = last();
    EXPECT_EQ(refresh.method(), ice::kStunMethodRefresh);
    // The client asks for 600 s each time, even when the server granted another value before.
    EXPECT_EQ(refresh.u32(attr::kLifetime), 600u);
    EXPECT_TRUE(refresh.checkIntegrity(key()));

    // The nonce went stale meanwhile: the refresh goes again with the new one, then succeeds and
    // the next one is due a full period later.
    nonce = "nonce-refresh";
    answerError(438);
    EXPECT_EQ(last().string(attr::kNonce), "nonce-refresh");
    EXPECT_EQ(recorder.sent.size(), before + 2);
    answerSuccess();
    EXPECT_EQ(client->state(), TurnState::Allocated);
    // The clock has not moved since the refresh was sent, so the new period is counted from its
    // success.
    const TimePoint refreshedAt = now;
    advance(refreshedAt + c.refreshAfter - 1s);
    EXPECT_EQ(recorder.sent.size(), before + 2);
    advance(refreshedAt + c.refreshAfter);
    EXPECT_EQ(recorder.sent.size(), before + 3);
  }
}

TEST_F(TurnTest, RefreshRefusedLosesTheAllocation) {
  allocate();
  advance(now + 540s);
  // The refresh itself is refused with a code that a new nonce cannot cure, so the allocation
  // counts as lost.
  answerError(437);
  EXPECT_EQ(client->state(), TurnState::Failed);
  ASSERT_TRUE(recorder.failure);
  EXPECT_NE(recorder.failure->find("turn refresh: 437"), std::string::npos);
  // sendTo returns an error object; a message that is not empty means the call failed.
  EXPECT_FALSE(client->sendTo(kPeer, Bytes{1}, now).message().empty());
}

TEST_F(TurnTest, DataWaitsForThePermissionThenGoesAsSendIndications) {
  allocate();
  const size_t before = recorder.sent.size();
  // The result converts to true on failure, so EXPECT_FALSE means the data was taken. Data queued
  // for a permission counts as taken.
  EXPECT_FALSE(client->sendTo(kPeer, Bytes{1, 2}, now));
  EXPECT_FALSE(client->sendTo(kPeer, Bytes{3}, now));
  ASSERT_EQ(recorder.sent.size(), before + 1);  // only the CreatePermission
  StunMessage permission = last();
  EXPECT_EQ(permission.method(), ice::kStunMethodCreatePermission);
  EXPECT_EQ(permission.xorAddress(attr::kXorPeerAddress), kPeer);
  EXPECT_TRUE(permission.checkIntegrity(key()));

  answerSuccess();
  // The one answer releases both queued datagrams, in the order they were handed in, as the loop
  // below checks.
  ASSERT_EQ(recorder.sent.size(), before + 3);
  for (size_t i = 0; i < 2; ++i) {
    auto indication = StunMessage::parse(recorder.sent[before + 1 + i]);
    ASSERT_TRUE(indication);
    EXPECT_EQ(indication->method(), ice::kStunMethodSend);
    EXPECT_EQ(indication->messageClass(), StunClass::Indication);
    EXPECT_EQ(indication->xorAddress(attr::kXorPeerAddress), kPeer);
    EXPECT_EQ(dataOf(*indication), i == 0 ? (Bytes{1, 2}) : (Bytes{3}));
  }
  // A peer on another port of the same address shares the permission (RFC 8656 9).
  Endpoint samePeerOtherPort = kPeer;
  samePeerOtherPort.port = 9;
  // Goes out at once as a Send indication, with no second CreatePermission.
  EXPECT_FALSE(client->sendTo(samePeerOtherPort, Bytes{4}, now));
  EXPECT_EQ(StunMessage::parse(recorder.sent.back())->method(), ice::kStunMethodSend);

  // And what the peer sends back arrives as a Data indication.
  StunMessage data(StunClass::Indication, ice::kStunMethodData, ice::randomTransactionId());
  data.setXorAddress(attr::kXorPeerAddress, kPeer);
  data.addAttribute(attr::kData, Bytes{9, 8, 7});
  // Unlike a success response, the indication carries no signature and is still accepted.
  client->handleMessage(data.serialize(std::nullopt, false), now);
  ASSERT_EQ(recorder.received.size(), 1u);
  EXPECT_EQ(recorder.received[0].first, kPeer);
  EXPECT_EQ(recorder.received[0].second, (Bytes{9, 8, 7}));
}

TEST_F(TurnTest, RefusedPermissionDropsTheQueueAndLaterSendsFail) {
  allocate();
  EXPECT_FALSE(client->sendTo(kPeer, Bytes{1}, now));
  // The answer has no nonce, and 403 is a plain refusal, so the client does not try again.
  answerError(403, false);
  EXPECT_EQ(client->counters().permissionFailures, 1u);
  EXPECT_EQ(client->counters().queueDrops, 1u);
  // With the permission refused, sendTo reports an error right away instead of queueing once more.
  EXPECT_TRUE(client->sendTo(kPeer, Bytes{2}, now));
  EXPECT_EQ(client->state(), TurnState::Allocated);  // other peers may still work
  EXPECT_FALSE(client->sendTo(kOtherPeer, Bytes{3}, now));
}

TEST_F(TurnTest, QueueWaitingForAPermissionIsBounded) {
  allocate();
  // The permission request stays unanswered, so nothing leaves the queue while it fills up.
  for (size_t i = 0; i < kMaxQueuedPerPeer; ++i) EXPECT_FALSE(client->sendTo(kPeer, Bytes{1}, now));
  EXPECT_TRUE(client->sendTo(kPeer, Bytes{1}, now));
  EXPECT_EQ(client->counters().queueDrops, 1u);
}

TEST_F(TurnTest, PermissionInUseIsRenewedAnIdleOneLapses) {
  allocate();
  EXPECT_FALSE(client->sendTo(kPeer, Bytes{1}, now));
  answerSuccess();
  const TimePoint installed = now;
  EXPECT_FALSE(client->sendTo(kPeer, Bytes{2}, now));  // used: renewed at 240 s
  const size_t before = recorder.sent.size();
  // Runs exactly to the renewal time, which advance() includes.
  advance(installed + kPermissionRefresh);
  ASSERT_EQ(recorder.sent.size(), before + 1);
  EXPECT_EQ(last().method(), ice::kStunMethodCreatePermission);
  answerSuccess();
  // Two periods are 480 s, still before the allocation's own refresh at 540 s, so the message
  // count is not disturbed by it.
  advance(installed + 2 * kPermissionRefresh);  // unused since: nothing sent, the permission lapses
  EXPECT_EQ(recorder.sent.size(), before + 1);
  EXPECT_FALSE(client->sendTo(kPeer, Bytes{3}, now));  // asks again
  EXPECT_EQ(last().method(), ice::kStunMethodCreatePermission);
}

TEST_F(TurnTest, BoundChannelCarriesChannelDataPaddedOnStreams) {
  struct Case {
    TurnTransport transport;
    Bytes expected;
  };
  // The same 3 bytes on each transport: 4 + 3 = 7 bytes over UDP, and one zero byte more on TCP
  // and TLS to reach a multiple of 4. The length field says 3 in all cases.
  for (const Case& c : {Case{TurnTransport::Udp, {0x40, 0x00, 0x00, 0x03, 5, 6, 7}},
                        Case{TurnTransport::Tcp, {0x40, 0x00, 0x00, 0x03, 5, 6, 7, 0}},
                        Case{TurnTransport::Tls, {0x40, 0x00, 0x00, 0x03, 5, 6, 7, 0}}}) {
    SCOPED_TRACE(toString(c.transport));
    recorder = Recorder{};
    allocate(c.transport);
    EXPECT_FALSE(client->sendTo(kPeer, Bytes{1}, now));
    answerSuccess();  // the permission
    EXPECT_FALSE(client->bindChannel(kPeer, now));
    StunMessage bind = last();
    EXPECT_EQ(bind.method(), ice::kStunMethodChannelBind);
    // The channel number fills the upper 16 bits of the attribute and the rest is reserved, so
    // channel 0x4000 reads as 0x40000000.
    EXPECT_EQ(bind.u32(attr::kChannelNumber), 0x40000000u);
    EXPECT_EQ(bind.xorAddress(attr::kXorPeerAddress), kPeer);

    // Until the binding is confirmed, data still goes in Send indications.
    EXPECT_FALSE(client->sendTo(kPeer, Bytes{5, 6, 7}, now));
    EXPECT_EQ(StunMessage::parse(recorder.sent.back())->method(), ice::kStunMethodSend);
    // Removes the Send indication so that the ChannelBind is the newest message again and
    // answerSuccess() answers that one.
    recorder.sent.pop_back();
    answerSuccess();
    EXPECT_FALSE(client->sendTo(kPeer, Bytes{5, 6, 7}, now));
    EXPECT_EQ(recorder.sent.back(), c.expected);

    // The length of 2 decides what is delivered; the two zero bytes after it are dropped, over UDP
    // as well.
    client->handleMessage(Bytes{0x40, 0x00, 0x00, 0x02, 1, 2, 0, 0}, now);
    ASSERT_EQ(recorder.received.size(), 1u);
    EXPECT_EQ(recorder.received[0].first, kPeer);
    EXPECT_EQ(recorder.received[0].second, (Bytes{1, 2}));
    client->handleMessage(Bytes{0x40, 0x01, 0x00, 0x00}, now);  // a channel we never bound
    EXPECT_EQ(client->counters().unmatched, 1u);
    EXPECT_EQ(recorder.received.size(), 1u);
  }
}

TEST_F(TurnTest, ChannelIsRenewedBeforeItExpires) {
  allocate();
  // No data was sent to this peer before, so the permission comes from the binding alone.
  EXPECT_FALSE(client->bindChannel(kPeer, now));
  answerSuccess();
  const TimePoint bound = now;
  advance(bound + kChannelRefresh - 1s);
  // The permission the binding installed is renewed along the way (a bound channel counts as use).
  EXPECT_EQ(last().method(), ice::kStunMethodCreatePermission);
  // An unanswered request would be sent again, and a repeat could then be the newest message when
  // the channel falls due.
  answerSuccess();
  advance(bound + kChannelRefresh);
  EXPECT_EQ(last().method(), ice::kStunMethodChannelBind);
  // Renewal has to keep the number, since the peer's data is matched to it.
  EXPECT_EQ(last().u32(attr::kChannelNumber), 0x40000000u);
}

TEST_F(TurnTest, CloseDeallocatesOnlyAnAllocation) {
  makeClient();
  client->start(now);
  client->close();
  EXPECT_EQ(recorder.sent.size(), 1u);  // nothing to deallocate yet
  EXPECT_EQ(client->state(), TurnState::Closed);

  recorder = Recorder{};
  allocate();
  client->close();
  StunMessage deallocate = last();
  EXPECT_EQ(deallocate.method(), ice::kStunMethodRefresh);
  // A Refresh with a lifetime of 0 asks the server to delete the allocation.
  EXPECT_EQ(deallocate.u32(attr::kLifetime), 0u);
  EXPECT_TRUE(deallocate.checkIntegrity(key()));
  // After close() the client sets no timer, so it neither repeats this request nor waits for the
  // answer.
  EXPECT_FALSE(client->nextDeadline());
  const size_t sent = recorder.sent.size();
  client->close();
  EXPECT_EQ(recorder.sent.size(), sent);  // idempotent
}

TEST_F(TurnTest, ListenerMayCloseFromInsideACallback) {
  allocate();
  EXPECT_FALSE(client->bindChannel(kPeer, now));
  answerSuccess();
  // The hook runs while handleMessage is still working on the frame, so close() re-enters the
  // client. The client must be able to carry on after the callback with its state already closed.
  recorder.onData = [this] { client->close(); };
  Bytes channelData = {0x40, 0x00, 0x00, 0x01, 1, 0, 0, 0};
  client->handleMessage(channelData, now);
  EXPECT_EQ(client->state(), TurnState::Closed);
  // The same frame once more: a closed client counts it as ignored and does not call the listener,
  // so the number received stays at 1.
  client->handleMessage(channelData, now);
  EXPECT_EQ(recorder.received.size(), 1u);
  EXPECT_EQ(client->counters().ignored, 1u);
}

}  // namespace
}  // namespace rtc::turn
