// Offer/answer without sockets: our publisher offers to a second Negotiation that answers as the
// server's side would, and the answers are bent to show what is refused and what a refusal keeps.
#include "rtc/pc/negotiation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace rtc {
namespace {

// The two differ in the first byte only (34 and 11). A belongs to our side and B to the server's,
// so swapping one for the other in an answer is a changed certificate in valid syntax.
constexpr char kFingerprintA[] =
    "34:60:BE:31:20:1E:69:FE:DA:A0:EE:E8:B9:99:7F:5C:7C:29:99:FD:AF:E5:93:25:3C:D6:54:AF:4D:FA:D7:14";
constexpr char kFingerprintB[] =
    "11:60:BE:31:20:1E:69:FE:DA:A0:EE:E8:B9:99:7F:5C:7C:29:99:FD:AF:E5:93:25:3C:D6:54:AF:4D:FA:D7:14";

// Two sets of credentials: current is what a description carries as long as ICE goes on, fresh is
// what a restart switches to. Different ufrags let a test read from the SDP which set was used;
// passing the same one twice makes the result independent of that choice.
LocalSide side(const std::string& ufrag, const std::string& freshUfrag, const char* fingerprint) {
  LocalSide local;
  local.current = {ufrag, "currentpasswordcurrent"};
  local.fresh = {freshUfrag, "freshpasswordfreshpass"};
  local.fingerprint = {"sha-256", fingerprint};
  local.maxMessageSize = 262144;
  return local;
}

// The search goes on behind the inserted text, so a replacement may contain what it replaces, as
// the candidates test needs. from must not be empty, or the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

AudioTrackParams track() { return AudioTrackParams{"TR_a", "ST_a", 1234, "cname", false}; }

// The tests drive mPublisher through offer, commitOffer, readAnswer and commitAnswer. The steps
// are separate so that a test can stop between them: reading an answer judges it, and committing
// it is what changes the remote side.
class NegotiationTest : public ::testing::Test {
 protected:
  // Our offer, answered by the server's side with these credentials and certificate.
  std::string offerAndAnswer(bool iceRestart, const std::string& serverUfrag = "srv1",
                             const char* serverFingerprint = kFingerprintB) {
    auto offer = mPublisher.offer(iceRestart, true, track(), side("pub1", "pub2", kFingerprintA));
    EXPECT_TRUE(offer.ok()) << offer.error().message();
    mLastOffer = offer.value();
    // A new server each time, with no memory of earlier rounds: it answers a re-offer like a first
    // one, and whether a change against the last round is acceptable is decided by mPublisher
    // alone.
    Negotiation server(7);
    auto read = server.readOffer(mLastOffer.sdp);
    EXPECT_TRUE(read.ok()) << read.error().message();
    auto answer = server.answer(*read, side(serverUfrag, serverUfrag, serverFingerprint));
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    // The offer is left uncommitted in mLastOffer; the caller commits it before reading the
    // answer, which is refused when no offer is pending.
    return answer->sdp;
  }

  // The first offer and answer, committed.
  void connect() {
    const std::string answer = offerAndAnswer(false);
    EXPECT_TRUE(mPublisher.commitOffer(mLastOffer)) << "the first offer announces the candidates";
    auto remote = mPublisher.readAnswer(answer, false);
    ASSERT_TRUE(remote.ok()) << remote.error().message();
    mPublisher.commitAnswer(*remote);
  }

  Negotiation mPublisher{42};
  PendingOffer mLastOffer;
};

TEST_F(NegotiationTest, TheFirstOfferAndAnswerSettleRolesSectionsAndTheDataChannelParameters) {
  connect();
  EXPECT_TRUE(mPublisher.isOfferer());
  EXPECT_FALSE(mPublisher.offerPending());
  EXPECT_TRUE(mPublisher.haveRemoteDescription());
  EXPECT_TRUE(mPublisher.hasOfferedData());
  EXPECT_TRUE(mPublisher.remoteHasDataSection());
  EXPECT_EQ(mPublisher.localFirstMid(), "0");
  // The server's side answers our actpass with active: it connects, we serve.
  EXPECT_EQ(mPublisher.dtlsRole(), DtlsRole::kServer);
  EXPECT_EQ(mPublisher.remote().ice.ufrag, "srv1");
  EXPECT_EQ(mPublisher.remote().maxMessageSize, 262144u);
  EXPECT_EQ(mPublisher.remote().sctpPort, 5000);
  // The answer takes the audio section as inactive with one codec: Opus is what it names.
  EXPECT_TRUE(mPublisher.remote().opusPayloadType.has_value());
}

TEST_F(NegotiationTest, ARefusedAnswerChangesNothing) {
  connect();
  struct Case {
    const char* name;
    bool restartOffer;
    std::function<std::string(const std::string&)> bend;  // the answer as the server's side wrote it
    // Empty where any message will do and only the refusal counts.
    std::string error;
  };
  // Each bend but the last alters one kind of line in an otherwise valid answer, so the refusal
  // can come from that line alone. The last case uses a restart offer, to show that even then the
  // old remote credentials stay until a good answer is committed.
  const std::vector<Case> cases = {
      {"actpass", false, [](const std::string& a) { return replaceAll(a, "a=setup:active", "a=setup:actpass"); },
       "an answer must not say a=setup:actpass (RFC 5763 5)"},
      {"role changed", false, [](const std::string& a) { return replaceAll(a, "a=setup:active", "a=setup:passive"); },
       "the DTLS role changed; that needs a new connection"},
      {"fingerprint changed", false,
       [](const std::string& a) { return replaceAll(a, kFingerprintB, kFingerprintA); },
       "the remote DTLS fingerprint changed; that needs a new connection"},
      {"credentials changed without a restart", false,
       [](const std::string& a) { return replaceAll(a, "a=ice-ufrag:srv1", "a=ice-ufrag:srv2"); },
       "the answer changes the ICE credentials of an offer that did not restart ICE"},
      {"a section missing", false, [](const std::string& a) { return replaceAll(a, "a=mid:1", "a=mid:7"); },
       "the answer has no section for mid 1"},
      {"not SDP", true, [](const std::string&) { return std::string("hello"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one mPublisher. That works because no answer is committed inside the loop,
    // so each case starts again from srv1 and the server role that connect() settled.
    const std::string answer = c.bend(offerAndAnswer(c.restartOffer));
    mPublisher.commitOffer(mLastOffer);
    auto refused = mPublisher.readAnswer(answer, false);
    ASSERT_FALSE(refused.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(refused.error().message(), c.error);
    }
    // Still waiting for an answer, with the remote side as it was.
    EXPECT_TRUE(mPublisher.offerPending());
    EXPECT_EQ(mPublisher.remote().ice.ufrag, "srv1");
    EXPECT_EQ(mPublisher.dtlsRole(), DtlsRole::kServer);
    // The answer as written is taken (a restart offer takes new credentials too).
    auto taken = mPublisher.readAnswer(offerAndAnswer(c.restartOffer), false);
    // Read but not committed: a commit would end the pending offer and could change the remote
    // side that the next case compares with.
    ASSERT_TRUE(taken.ok()) << taken.error().message();
  }
  // The answer itself is well formed, so what is refused here is the missing offer.
  auto noOffer = Negotiation(1).readAnswer(offerAndAnswer(false), false);
  ASSERT_FALSE(noOffer.ok());
  EXPECT_EQ(noOffer.error().message(), "no offer is waiting for an answer");
}

TEST_F(NegotiationTest, ARestartOfferTakesFreshCredentialsAndItsAnswerMayChangeTheirs) {
  connect();
  // A plain re-offer keeps our credentials and announces nothing again.
  offerAndAnswer(false);
  // restartWith holds our new credentials only if the offer restarts ICE.
  EXPECT_FALSE(mLastOffer.restartWith);
  EXPECT_NE(mLastOffer.sdp.find("a=ice-ufrag:pub1"), std::string::npos);
  // commitOffer tells whether the candidates must be announced: true for the first offer, false
  // for this one, true again for the restart below. This offer stays unanswered and the next one
  // takes its place.
  EXPECT_FALSE(mPublisher.commitOffer(mLastOffer));

  // The move from srv1 to srv2 is the change that the test above sees refused; here the offer
  // restarted ICE, which permits it.
  const std::string answer = offerAndAnswer(true, "srv2");
  ASSERT_TRUE(mLastOffer.restartWith);
  EXPECT_EQ(mLastOffer.restartWith->ufrag, "pub2");
  EXPECT_NE(mLastOffer.sdp.find("a=ice-ufrag:pub2"), std::string::npos);
  EXPECT_TRUE(mPublisher.commitOffer(mLastOffer)) << "a restart announces the candidates again";
  auto remote = mPublisher.readAnswer(answer, false);
  ASSERT_TRUE(remote.ok()) << remote.error().message();
  EXPECT_FALSE(remote->restartWith) << "our side restarted with the offer already";
  mPublisher.commitAnswer(*remote);
  EXPECT_EQ(mPublisher.remote().ice.ufrag, "srv2");
}

// The roles are turned round: the server's side offers and ours answers, so the restart has to be
// noticed from the offer.
TEST_F(NegotiationTest, TheAnswererRestartsWhenTheOffererDid) {
  Negotiation subscriber(9);
  Negotiation server(7);
  auto serverOffer = [&](const std::string& ufrag) {
    // The restart flag stays false and only the ufrag changes, so the new credentials in the SDP
    // are the one sign of a restart that the subscriber gets.
    auto offer = server.offer(false, true, std::nullopt, side(ufrag, ufrag, kFingerprintB));
    EXPECT_TRUE(offer.ok()) << offer.error().message();
    return offer->sdp;
  };
  struct Step {
    std::string serverUfrag;
    bool restarts;
    bool announces;
  };
  // First srv1: nothing to compare with, so no restart, but the candidates are announced. Again
  // srv1: neither. Then srv2: the ufrag differs from the committed one, so we answer with sub2 and
  // announce again.
  for (const Step& step : {Step{"srv1", false, true}, Step{"srv1", false, false}, Step{"srv2", true, true}}) {
    SCOPED_TRACE(step.serverUfrag);
    auto read = subscriber.readOffer(serverOffer(step.serverUfrag));
    ASSERT_TRUE(read.ok()) << read.error().message();
    auto answer = subscriber.answer(*read, side("sub1", "sub2", kFingerprintA));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->remote.restartWith.has_value(), step.restarts);
    EXPECT_NE(answer->sdp.find(step.restarts ? "a=ice-ufrag:sub2" : "a=ice-ufrag:sub1"), std::string::npos);
    // The commit makes this offer's credentials the ones that the next step is compared with.
    EXPECT_EQ(subscriber.commitAnswer(*answer), step.announces);
    EXPECT_EQ(subscriber.dtlsRole(), DtlsRole::kClient) << "we answer actpass with active";
  }
  EXPECT_TRUE(subscriber.remoteHasDataSection());
  // Having answered, the subscriber cannot turn into the offerer.
  EXPECT_FALSE(subscriber.offer(false, true, std::nullopt, side("sub1", "sub2", kFingerprintA)).ok());
  // Refused for another reason: no data channel and no track are asked for.
  EXPECT_FALSE(mPublisher.offer(false, false, std::nullopt, side("pub1", "pub2", kFingerprintA)).ok())
      << "nothing to offer";
}

TEST_F(NegotiationTest, CandidatesWrittenInTheAnswerAreReadWithItsUfrag) {
  const std::string answer = offerAndAnswer(false);
  mPublisher.commitOffer(mLastOffer);
  // Three candidate lines go into the section of mid 0: a usable one, one with a host name for an
  // address and one that is no candidate at all. The bad lines must not make the whole answer
  // fail.
  const std::string withCandidates =
      replaceAll(answer, "a=mid:0\r\n",
                 "a=mid:0\r\na=candidate:1 1 udp 2130706431 192.0.2.7 7882 typ host\r\n"
                 "a=candidate:2 1 udp 2130706431 host.local 7882 typ host\r\na=candidate:garbage\r\n");
  auto remote = mPublisher.readAnswer(withCandidates, false);
  ASSERT_TRUE(remote.ok()) << remote.error().message();
  ASSERT_EQ(remote->candidates.size(), 1u);
  EXPECT_EQ(remote->candidates.front().address, "192.0.2.7");
  // The line itself names no ufrag, so the value comes from the answer around it.
  EXPECT_EQ(remote->candidates.front().ufrag, "srv1");
  EXPECT_EQ(remote->droppedCandidates, 2u) << "an mDNS name and a line that does not parse";
}

}  // namespace
}  // namespace rtc
