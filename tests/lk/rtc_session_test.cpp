// The room session driven through its rules with fake signalling, fake transports and a fake
// clock: each row is a story (a loss, a refusal, a slow server) with the room events it must
// raise, the attempts it must make and when, and what becomes of publications and data.
#include "lk/rtc_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fakes/session_fakes.h"
#include "lk/local_track.h"
#include "rtc/pc/audio_sender.h"
#include "rtc/srtp/srtp_session.h"

namespace lk {
namespace {

using std::chrono::milliseconds;
using fakes::Clock;
using fakes::FakeSignal;
using fakes::FakeTimer;
using fakes::FakeTransport;

// --- The rig ---------------------------------------------------------------------------------

const char* const kParticipantSid = "PA_self";

struct Rig {
  Clock clock;
  FakeTimer* timer = nullptr;
  util::TimePoint start = clock.now;
  std::vector<std::shared_ptr<FakeSignal>> signals;
  std::vector<FakeTransport*> publishers;
  std::vector<FakeTransport*> subscribers;
  std::vector<TransportRelays> madeWith;  // what each transport was made with, in order
  std::vector<std::string> lines;     // room events, as the status lines they become
  std::vector<RoomStats> reports;
  std::vector<std::string> attempts;  // "join@0", "resume@2000", "rejoin@2300": kind and ms from start
  std::vector<std::string> urls;      // the server URL of each attempt, in order
  std::string url = "ws://server";    // the URL the join is given
  struct Fetch {
    std::string url;
    std::string token;
    std::function<void(util::Result<RegionsAnswer>)> done;
  };
  std::vector<Fetch> fetches;  // regions lookups the session asked for
  std::vector<std::string> dataEvents;       // see offer()
  std::optional<std::string> joinResult;     // "" on success
  std::optional<std::string> publishResult;  // "" on success
  bool left = false;
  bool redundancy = true;  // what startPublish asks for
  std::shared_ptr<LocalTrackImpl> track = std::make_shared<LocalTrackImpl>(TrackCodec{"audio/opus", 48000, 2});
  std::unique_ptr<RtcSession> session;

  explicit Rig(std::chrono::seconds statsInterval = std::chrono::seconds(0)) {
    SessionEnvironment env;
    env.now = [this] { return clock.now; };
    auto fakeTimer = std::make_unique<FakeTimer>();
    timer = fakeTimer.get();
    env.timer = std::move(fakeTimer);
    env.makeSignal = [this] {
      auto signal = std::make_shared<FakeSignal>(clock);
      signals.push_back(signal);
      return signal;
    };
    env.makeTransport = [this](const std::string& name, const TransportRelays& relays,
                               rtc::PeerConnectionListener& listener) {
      madeWith.push_back(relays);
      auto transport = std::make_unique<FakeTransport>(name, listener);
      (name == "publisher" ? publishers : subscribers).push_back(transport.get());
      return std::unique_ptr<rtc::Transport>(std::move(transport));
    };
    env.fetchRegions = [this](const std::string& regionsUrl, const std::string& token,
                              std::function<void(util::Result<RegionsAnswer>)> done) {
      fetches.push_back({regionsUrl, token, std::move(done)});
    };
    RoomCallbacks callbacks;
    callbacks.onReconnecting = [this] { lines.push_back("RECONNECTING"); };
    callbacks.onReconnected = [this] { lines.push_back("CONNECTED"); };
    callbacks.onDisconnected = [this] { lines.push_back("DISCONNECTED"); };
    callbacks.onStats = [this](const RoomStats& s) { reports.push_back(s); };
    session = std::make_unique<RtcSession>(std::move(env), std::move(callbacks), statsInterval);
  }

  long ms() const { return std::chrono::duration_cast<milliseconds>(clock.now - start).count(); }
  FakeSignal& signal() { return *signals.back(); }
  FakeTransport& publisher() { return *publishers.back(); }
  size_t signalCount = 0;

  // Records each signalling connection the session opened since the last look.
  void noteAttempts() {
    for (; signalCount < signals.size(); ++signalCount) {
      const auto& params = signals[signalCount]->mParams;
      // Until the join has succeeded every fresh connection is a join attempt (another region).
      const char* kind = params.reconnect ? "resume" : (signalCount == 0 || joinResult != "" ? "join" : "rejoin");
      const auto at = std::chrono::duration_cast<milliseconds>(signals[signalCount]->mStartedAt - start).count();
      attempts.push_back(std::string(kind) + "@" + std::to_string(at));
      urls.push_back(params.url);
    }
  }

  // Moves the clock on, firing the session's timer at each deadline on the way.
  void advance(milliseconds by) { fakes::advance(clock, *timer, by, [this] { noteAttempts(); }); }

  JoinInfo joinInfo() const {
    JoinInfo info;
    info.roomName = "room";
    info.participantSid = kParticipantSid;
    info.identity = "station";
    return info;
  }

  void startJoin() {
    SignalParams params;
    params.url = url;
    params.token = "token";
    session->join(params, [this](util::Error error) { joinResult = error ? error.message() : ""; });
    noteAttempts();
  }

  // The server's side of a successful first join or full rejoin.
  void answerJoin() {
    signal().finishConnect();
    signal().deliver(joinInfo());
    publisher().connect();
    signal().deliver(SdpMessage{false, "v=0 answer", 0});
    noteAttempts();
  }

  void join() {
    startJoin();
    answerJoin();
  }

  void startPublish() {
    session->publishTrack(track, "Station 1", redundancy,
                          [this](util::Error error) { publishResult = error ? error.message() : ""; });
  }
  void confirmTrack() { signal().deliver(TrackPublishedMessage{track->trackId(), "TR_server"}); }

  void publish() {
    startPublish();
    confirmTrack();
    signal().deliver(SdpMessage{false, "v=0 answer", 0});  // binds the track's sender
  }

  // The server's side of a resume.
  void answerResume(uint32_t lastMessageSeq = 0) {
    signal().finishConnect();
    signal().deliver(ReconnectMessage{{}, lastMessageSeq});
    signal().deliver(SdpMessage{false, "v=0 answer", 0});
    noteAttempts();
  }

  // A full rejoin's server side, with the track published again.
  void answerRejoin() {
    answerJoin();
    confirmTrack();
    noteAttempts();
  }

  // Hands a reliable message to the session. The slot holds "" once the message is taken, the
  // reason once it is refused, nothing while it waits. dataEvents records "admitted <text>" and
  // "<text>: <verdict>" in the order they come.
  using Outcome = std::shared_ptr<std::optional<std::string>>;
  Outcome offer(const std::string& text) {
    auto outcome = std::make_shared<std::optional<std::string>>();
    session->publishData(
        std::vector<uint8_t>(text.begin(), text.end()), true, [this, text] { dataEvents.push_back("admitted " + text); },
        [this, outcome, text](util::Error error) {
          EXPECT_FALSE(*outcome) << text << " completed twice";
          *outcome = error ? error.message() : "";
          dataEvents.push_back(text + ": " + (error ? error.message() : "taken"));
        });
    return outcome;
  }
  bool admitted(const std::string& text) const {
    return std::count(dataEvents.begin(), dataEvents.end(), "admitted " + text) == 1;
  }
  // Taken at once.
  bool sent(const std::string& text) { return *offer(text) == std::optional<std::string>(""); }
};

std::vector<uint8_t> packet(const std::string& text, uint32_t sequence) {
  return encodeUserDataPacket(std::vector<uint8_t>(text.begin(), text.end()), sequence);
}

using Lines = std::vector<std::string>;

struct StoryRow {
  const char* name;
  std::function<void(Rig&)> story;
  Lines lines;                             // room events in order
  std::vector<std::string> attempts;       // signalling connections made: kind@ms
  std::optional<std::string> joinResult;   // nullopt: still waiting
  std::optional<std::string> publishResult;
};

void PrintTo(const StoryRow& row, std::ostream* out) { *out << row.name; }

class SessionStory : public testing::TestWithParam<StoryRow> {};

TEST_P(SessionStory, RaisesTheEventsAndMakesTheAttempts) {
  const StoryRow& row = GetParam();
  Rig rig;
  row.story(rig);
  rig.noteAttempts();
  EXPECT_EQ(rig.lines, row.lines);
  EXPECT_EQ(rig.attempts, row.attempts);
  EXPECT_EQ(rig.joinResult, row.joinResult);
  EXPECT_EQ(rig.publishResult, row.publishResult);
}

const StoryRow kRows[] = {
    {"JoinAndPublish",
     [](Rig& r) {
       r.join();
       r.publish();
     },
     {}, {"join@0"}, "", ""},
    {"PublicationWaitsForTheBoundSender",
     // The server confirms before the answer binds the track: only the binding completes it, so
     // the first sample written afterwards is sent.
     [](Rig& r) {
       r.join();
       r.startPublish();
       r.confirmTrack();
       EXPECT_FALSE(r.publishResult);
       r.signal().deliver(SdpMessage{false, "v=0 answer", 0});
     },
     {}, {"join@0"}, "", ""},
    {"PublicationTimesOutAfterTenSeconds",
     [](Rig& r) {
       r.join();
       r.startPublish();
       r.advance(milliseconds(9999));
       EXPECT_FALSE(r.publishResult);
       r.advance(milliseconds(1));
     },
     {}, {"join@0"}, "", "timed out publishing track"},
    {"LeaveDisconnectWhilePublishingEndsThePublication",
     [](Rig& r) {
       r.join();
       r.startPublish();
       r.signal().deliver(LeaveMessage{0, LeaveAction::Disconnect, false, {}});
     },
     {"DISCONNECTED"}, {"join@0"}, "", "InvalidStateError: connection closed"},
    {"LeaveDisconnectDuringTheJoin",
     [](Rig& r) {
       r.startJoin();
       r.signal().finishConnect();
       r.signal().deliver(LeaveMessage{0, LeaveAction::Disconnect, false, {}});
     },
     {"DISCONNECTED"}, {"join@0"}, "could not connect after timeout", std::nullopt},
    {"LeaveResumeBeforeTheFirstJoinCompletedIsIgnored",
     [](Rig& r) {
       r.startJoin();
       r.signal().finishConnect();
       r.signal().deliver(LeaveMessage{0, LeaveAction::Resume, true, {}});
       r.signal().deliver(r.joinInfo());
       r.publisher().connect();
     },
     {}, {"join@0"}, "", std::nullopt},
    {"LeaveReconnectBeforeTheFirstJoinCompletedIsIgnored",
     [](Rig& r) {
       r.startJoin();
       r.signal().finishConnect();
       r.signal().deliver(r.joinInfo());
       r.signal().deliver(LeaveMessage{0, LeaveAction::Reconnect, true, {}});
       r.publisher().connect();
     },
     {}, {"join@0"}, "", std::nullopt},
    {"JoinTimesOutFiveSecondsAfterItsStartHandshakeIncluded",
     [](Rig& r) {
       r.startJoin();
       r.advance(milliseconds(4000));
       r.signal().finishConnect();  // a slow handshake: 4 of the 5 s
       r.signal().deliver(r.joinInfo());
       r.advance(milliseconds(999));
       EXPECT_FALSE(r.joinResult);
       r.advance(milliseconds(1));
     },
     {}, {"join@0"}, "could not connect after timeout", std::nullopt},
    {"RefusedHandshakeGetsTheValidationVerdict",
     [](Rig& r) {
       r.startJoin();
       r.advance(milliseconds(6000));  // the validation request is still on its way
       EXPECT_FALSE(r.joinResult);
       r.signal().finishConnect(util::fail("unauthorized: no permissions"));
     },
     {}, {"join@0"}, "unauthorized: no permissions", std::nullopt},
    {"SignalLostResumes",
     [](Rig& r) {
       r.join();
       r.publish();
       r.advance(milliseconds(1000));
       r.signal().closeByPeer();
       r.answerResume();
       EXPECT_EQ(r.publishers.size(), 1u);  // a resume keeps the transports
       EXPECT_EQ(r.publisher().mIceRestarts, 1);
       r.publisher().connect();
     },
     {"RECONNECTING", "CONNECTED"}, {"join@0", "resume@1000"}, "", ""},
    {"PublisherDtlsFailedWhileConnectedRejoinsAfterTheGrace",
     [](Rig& r) {
       r.join();
       r.publish();
       r.publisher().failDtls();
       r.advance(milliseconds(2000));
       r.answerRejoin();
     },
     {"RECONNECTING", "CONNECTED"}, {"join@0", "rejoin@2000"}, "", ""},
    {"PublisherFailedDuringAResumeFailsItAtOnce",
     [](Rig& r) {
       r.join();
       r.publish();
       r.signal().closeByPeer();
       r.answerResume();
       r.publisher().failDtls();  // the resume kept a dead publisher: never "connected" on it
       r.answerRejoin();
     },
     {"RECONNECTING", "CONNECTED"}, {"join@0", "resume@0", "rejoin@0"}, "", ""},
    {"ResumeSucceedsOnlyWithThePublisherUp",
     // The subscriber is primary and connected, the publisher is not: no "connected" until it is.
     [](Rig& r) {
       r.startJoin();
       r.signal().finishConnect();
       JoinInfo info = r.joinInfo();
       info.subscriberPrimary = true;
       r.signal().deliver(info);
       r.signal().deliver(SdpMessage{true, "v=0 offer", 1});
       r.subscribers.back()->connect();
       r.publisher().connect();
       r.publish();
       r.signal().deliver(SdpMessage{false, "v=0 answer", 0});
       r.signal().closeByPeer();
       r.answerResume();
       r.publisher().failIce();
       EXPECT_EQ(r.lines, Lines{"RECONNECTING"});
       r.publisher().connect();
       r.signal().deliver(SdpMessage{false, "v=0 answer", 0});
     },
     {"RECONNECTING", "CONNECTED"}, {"join@0", "resume@0"}, "", ""},
    {"SubscriberFailedDuringARejoinIsLookedAtAgainOnceConnected",
     [](Rig& r) {
       r.join();
       r.publish();
       r.signal().deliver(LeaveMessage{0, LeaveAction::Reconnect, true, {}});
       r.signal().finishConnect();
       r.signal().deliver(r.joinInfo());
       r.signal().deliver(SdpMessage{true, "v=0 offer", 1});
       r.subscribers.back()->failIce();
       r.publisher().connect();
       r.signal().deliver(SdpMessage{false, "v=0 answer", 0});
       r.confirmTrack();
     },
     {"RECONNECTING", "CONNECTED", "RECONNECTING"}, {"join@0", "rejoin@0", "resume@0"}, "", ""},
    {"ALossOnATransportSinceReplacedIsNotRaisedAgain",
     // The subscriber fails during a resume, which times out; the rejoin that follows replaces it.
     [](Rig& r) {
       r.join();
       r.signal().deliver(SdpMessage{true, "v=0 offer", 1});
       r.subscribers.back()->connect();
       r.publish();
       r.signal().closeByPeer();
       r.signal().finishConnect();
       r.subscribers.back()->failIce();
       r.advance(milliseconds(5000));
       r.answerRejoin();
     },
     {"RECONNECTING", "CONNECTED"}, {"join@0", "resume@0", "rejoin@5000"}, "", ""},
    {"SignalClosedRightAfterTheReconnectResponse",
     [](Rig& r) {
       r.join();
       r.publish();
       r.signal().closeByPeer();
       r.signal().finishConnect();
       r.signal().deliver(ReconnectMessage{{}, 0});
       r.signal().closeByPeer();
       r.answerRejoin();
     },
     {"RECONNECTING", "CONNECTED"}, {"join@0", "resume@0", "rejoin@0"}, "", ""},
    {"ReliableChannelClosedRejoinsAfterTheGrace",
     [](Rig& r) {
       r.join();
       r.publish();
       r.publisher().closeReliable();
       r.advance(milliseconds(2000));
       r.answerRejoin();
     },
     {"RECONNECTING", "CONNECTED"}, {"join@0", "rejoin@2000"}, "", ""},
    {"ServerLeaveInTheGraceDecides",
     [](Rig& r) {
       r.join();
       r.publish();
       r.publisher().failDtls();
       r.advance(milliseconds(500));
       r.signal().deliver(LeaveMessage{0, LeaveAction::Disconnect, false, {}});
       r.advance(milliseconds(5000));
     },
     {"DISCONNECTED"}, {"join@0"}, "", ""},
    {"SlowHandshakeEatsTheAttemptBudget",
     [](Rig& r) {
       r.join();
       r.publish();
       r.signal().closeByPeer();
       r.advance(milliseconds(4500));
       r.signal().finishConnect();  // the resume's handshake took 4.5 s; no response follows
       r.advance(milliseconds(500));
       r.answerRejoin();
     },
     {"RECONNECTING", "CONNECTED"}, {"join@0", "resume@0", "rejoin@5000"}, "", ""},
    {"AttemptsUsedUp",
     [](Rig& r) {
       r.join();
       r.publish();
       r.signal().closeByPeer();
       for (int attempt = 0; attempt < 10; ++attempt) {
         r.signal().finishConnect(util::fail("dial tcp: connection refused"));
         r.advance(milliseconds(attempt * attempt * 300));  // the pause after a failed rejoin n
       }
       EXPECT_EQ(r.session->phase(), SessionPhase::Closed);
       // The room has ended: no transport will come, so data is refused at once.
       const auto late = r.offer("late");
       EXPECT_EQ(*late, "could not connect after timeout");
       EXPECT_TRUE(r.admitted("late"));
     },
     {"RECONNECTING", "DISCONNECTED"},
     {"join@0", "resume@0", "rejoin@0", "rejoin@300", "rejoin@1500", "rejoin@4200", "rejoin@9000",
      "rejoin@16500", "rejoin@27300", "rejoin@42000", "rejoin@61200"},
     "",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, SessionStory, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<StoryRow>& param) { return param.param.name; });

// --- Data ------------------------------------------------------------------------------------

TEST(SessionData, DataWaitsForTheTransportAndItsChannelAndGoesInOrder) {
  Rig rig;
  rig.startJoin();
  rig.signal().finishConnect();
  rig.signal().deliver(rig.joinInfo());
  const auto a = rig.offer("a");
  EXPECT_FALSE(*a);  // no transport yet
  rig.publisher().connectWithoutChannels();
  EXPECT_EQ(*a, "");  // taken; waits for the channel
  ASSERT_TRUE(rig.sent("b"));
  EXPECT_TRUE(rig.publisher().mData.empty());
  rig.publisher().openReliable();
  EXPECT_EQ(rig.publisher().mData, (std::vector<std::vector<uint8_t>>{packet("a", 1), packet("b", 2)}));
}

TEST(SessionData, AfterARejoinUnacknowledgedDataGoesAgainRenumbered) {
  Rig rig;
  rig.join();
  rig.publish();
  ASSERT_TRUE(rig.sent("one"));
  rig.publisher().acknowledge();
  ASSERT_TRUE(rig.sent("two"));
  ASSERT_TRUE(rig.sent("three"));
  rig.signal().deliver(LeaveMessage{0, LeaveAction::Reconnect, true, {}});
  const auto four = rig.offer("four");  // waits while the rejoin runs
  rig.answerRejoin();
  EXPECT_EQ(*four, "");
  ASSERT_EQ(rig.publishers.size(), 2u);
  EXPECT_EQ(rig.publisher().mData,
            (std::vector<std::vector<uint8_t>>{packet("two", 1), packet("three", 2), packet("four", 3)}));
  EXPECT_EQ(rig.lines, (Lines{"RECONNECTING", "CONNECTED"}));
}

TEST(SessionData, AfterAResumeWhatTheServerLacksGoesAgainWithItsNumbers) {
  Rig rig;
  rig.join();
  rig.publish();
  for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(rig.sent(text));
  rig.signal().closeByPeer();
  rig.answerResume(/*lastMessageSeq=*/1);
  EXPECT_EQ(rig.publisher().mData, (std::vector<std::vector<uint8_t>>{packet("a", 1), packet("b", 2), packet("c", 3),
                                                                      packet("b", 2), packet("c", 3)}));
}

// --- Relays ----------------------------------------------------------------------------------

TEST(SessionRelays, TransportsAreMadeWithTheTurnServersOfTheLatestResponse) {
  Rig rig;
  rig.startJoin();
  rig.signal().finishConnect();
  JoinInfo info = rig.joinInfo();
  info.iceServers = {{{"stun:127.0.0.1:3478"}, "", ""},
                     {{"turn:127.0.0.1:3479?transport=udp", "turns:turn.example.com:443?transport=tcp"}, "u1", "c1"}};
  info.forceRelay = true;
  rig.signal().deliver(info);
  ASSERT_EQ(rig.madeWith.size(), 1u);  // the publisher
  ASSERT_EQ(rig.madeWith[0].servers.size(), 2u);
  EXPECT_EQ(rig.madeWith[0].servers[0].toString(), "turn:127.0.0.1:3479?transport=udp");
  EXPECT_EQ(rig.madeWith[0].servers[1].toString(), "turns:turn.example.com:443?transport=tcp");
  EXPECT_EQ(rig.madeWith[0].servers[1].username, "u1");
  EXPECT_TRUE(rig.madeWith[0].forceRelay);
  rig.publisher().connect();
  rig.signal().deliver(SdpMessage{false, "v=0 answer", 0});

  // A resume keeps the transports; the reconnect response's credentials serve those made later.
  rig.signal().closeByPeer();
  rig.signal().finishConnect();
  rig.signal().deliver(ReconnectMessage{{{{"turn:127.0.0.1:3479?transport=udp"}, "u2", "c2"}}, 0, false});
  rig.signal().deliver(SdpMessage{true, "v=0 offer", 1});  // the subscriber is made now
  ASSERT_EQ(rig.madeWith.size(), 2u);
  ASSERT_EQ(rig.madeWith[1].servers.size(), 1u);
  EXPECT_EQ(rig.madeWith[1].servers[0].username, "u2");
  EXPECT_EQ(rig.madeWith[1].servers[0].password, "c2");
  EXPECT_FALSE(rig.madeWith[1].forceRelay);
}

// What a publish does at once and later, by the state of the publishing transport and whether the
// queue has room. A caller waits only for room on a connected transport; during an outage a
// message is queued (refused at once when there is no room) and refused once it has waited
// kDataConnectTimeout; once the room has ended or our leave has begun it is refused at once.
TEST(SessionData, WhatAPublishDoesByTransportAndQueue) {
  enum class State { Connected, Down, RoomEnded, Leaving };
  struct Case {
    const char* name;
    State state;
    bool full;
    bool admittedAtOnce;
    std::optional<std::string> atOnce;  // the verdict before any time passes
    std::optional<std::string> later;   // after kDataConnectTimeout more
  };
  const std::string refused = "could not connect after timeout";
  const Case cases[] = {
      {"connected, room", State::Connected, false, true, "", ""},
      {"connected, full: the caller waits for room", State::Connected, true, false, std::nullopt, std::nullopt},
      {"down, room: queued, refused after its time", State::Down, false, true, std::nullopt, refused},
      {"down, full", State::Down, true, true, refused, refused},
      {"room ended", State::RoomEnded, false, true, refused, refused},
      {"leaving", State::Leaving, false, true, refused, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.join();
    rig.publish();
    if (c.full) {
      for (size_t i = 0; i < ReliableData::kMaxMessages; ++i) ASSERT_TRUE(rig.sent("x")) << i;
    }
    switch (c.state) {
      case State::Connected:
        break;
      case State::Down:
        rig.publisher().failIce();  // a resume starts; the transport is not connected meanwhile
        break;
      case State::RoomEnded:
        rig.signal().deliver(LeaveMessage{0, LeaveAction::Disconnect, false, {}});
        break;
      case State::Leaving:
        rig.publisher().mBacklog = kMaxChannelBacklog;  // something to wait for keeps the leave draining
        ASSERT_TRUE(rig.sent("last"));
        rig.session->leave(1, [&rig] { rig.left = true; });
        break;
    }
    const auto outcome = rig.offer("m");
    EXPECT_EQ(rig.admitted("m"), c.admittedAtOnce);
    EXPECT_EQ(*outcome, c.atOnce);
    rig.advance(kDataConnectTimeout - milliseconds(1));
    EXPECT_EQ(*outcome, c.atOnce);
    rig.advance(milliseconds(1));
    EXPECT_EQ(*outcome, c.later);
    EXPECT_EQ(rig.admitted("m"), c.admittedAtOnce);
  }
}

// A message queued during an outage goes once the transport is back, in order, numbered behind
// what was taken before; its completion runs once.
TEST(SessionData, AnOutageQueuesAndTheTransportsReturnTakes) {
  Rig rig;
  rig.join();
  rig.publish();
  ASSERT_TRUE(rig.sent("before"));
  rig.publisher().failIce();
  const auto during = rig.offer("during");
  rig.advance(milliseconds(3000));
  const auto later = rig.offer("later");
  rig.answerResume(/*lastMessageSeq=*/1);
  EXPECT_FALSE(*during);  // ICE has not come back yet
  rig.publisher().connect();
  EXPECT_EQ(*during, "");
  EXPECT_EQ(*later, "");
  EXPECT_EQ(rig.publisher().mData,
            (std::vector<std::vector<uint8_t>>{packet("before", 1), packet("during", 2), packet("later", 3)}));
  EXPECT_EQ(rig.dataEvents, (std::vector<std::string>{"before: taken", "admitted before", "admitted during",
                                                       "admitted later", "during: taken", "later: taken"}));
}

// Refusals after an outage's time come oldest first, each when its own time is up, and none twice.
TEST(SessionData, OutageRefusalsComeInOrderEachAtItsTime) {
  Rig rig;
  rig.join();
  rig.publish();
  rig.publisher().failDtls();  // waits for the server's leave in the grace, then rejoins
  rig.offer("a");
  rig.offer("b");
  rig.advance(milliseconds(2000));
  rig.offer("c");
  rig.advance(milliseconds(2999));
  EXPECT_EQ(rig.dataEvents, (std::vector<std::string>{"admitted a", "admitted b", "admitted c"}));
  rig.advance(milliseconds(1));
  rig.advance(milliseconds(1999));
  EXPECT_EQ(rig.dataEvents.size(), 5u);
  rig.advance(milliseconds(1));
  EXPECT_EQ(rig.dataEvents,
            (std::vector<std::string>{"admitted a", "admitted b", "admitted c", "a: could not connect after timeout",
                                      "b: could not connect after timeout", "c: could not connect after timeout"}));
}

// A caller held back for room on a connected transport is not kept waiting through an outage: the
// queue is full, so the message is refused when the transport goes.
TEST(SessionData, AHeldBackMessageIsLetGoWhenTheTransportGoes) {
  Rig rig;
  rig.join();
  rig.publish();
  for (size_t i = 0; i < ReliableData::kMaxMessages; ++i) ASSERT_TRUE(rig.sent("x")) << i;
  const auto next = rig.offer("next");
  rig.advance(milliseconds(30000));
  EXPECT_FALSE(rig.admitted("next"));
  EXPECT_FALSE(*next);
  rig.publisher().failIce();
  EXPECT_TRUE(rig.admitted("next"));
  EXPECT_EQ(*next, "could not connect after timeout");
}

// Acknowledgements make room: the waiting message is taken and goes out behind the others.
TEST(SessionData, AcknowledgementsLetTheWaitingMessageOn) {
  Rig rig;
  rig.join();
  for (size_t i = 0; i < ReliableData::kMaxMessages; ++i) ASSERT_TRUE(rig.sent("x")) << i;
  const auto next = rig.offer("next");
  const auto after = rig.offer("after");
  EXPECT_FALSE(*next);
  EXPECT_FALSE(*after);
  rig.publisher().acknowledge();
  EXPECT_EQ(*next, "");
  EXPECT_EQ(*after, "");
  ASSERT_EQ(rig.publisher().mData.size(), ReliableData::kMaxMessages + 2);
  EXPECT_EQ(rig.publisher().mData[ReliableData::kMaxMessages], packet("next", ReliableData::kMaxMessages + 1));
  EXPECT_EQ(rig.publisher().mData.back(), packet("after", ReliableData::kMaxMessages + 2));
  EXPECT_EQ(rig.session->dataWaitingToBeTaken(), 0u);
}

// What still waits when our leave begins goes if room is made during the drain; what cannot be
// taken by the drain's end is refused, never dropped silently.
TEST(SessionData, ALeaveFlushesWhatWaitsAndRefusesTheRest) {
  for (const bool acknowledged : {true, false}) {
    SCOPED_TRACE(acknowledged ? "room is made" : "no room is made");
    Rig rig;
    rig.join();
    for (size_t i = 0; i < ReliableData::kMaxMessages; ++i) ASSERT_TRUE(rig.sent("x")) << i;
    const auto next = rig.offer("next");
    rig.session->leave(1, [&rig] { rig.left = true; });
    EXPECT_FALSE(*next);
    if (acknowledged) {
      rig.publisher().acknowledge();
      EXPECT_EQ(*next, "");
      EXPECT_EQ(rig.publisher().mData.back(), packet("next", ReliableData::kMaxMessages + 1));
    }
    const size_t sent = rig.publisher().mData.size();  // the transport is gone once the leave is done
    rig.advance(kDrainTimeout);
    EXPECT_TRUE(rig.left);
    if (!acknowledged) {
      EXPECT_EQ(*next, "could not connect after timeout");
      EXPECT_EQ(sent, ReliableData::kMaxMessages);
    }
    EXPECT_TRUE(rig.admitted("next"));
  }
}

TEST(SessionData, ABackedUpChannelLeavesMessagesWaitingUntilAcknowledgements) {
  Rig rig;
  rig.join();
  rig.publisher().mBacklog = kMaxChannelBacklog;  // SCTP has not taken what it was given
  ASSERT_TRUE(rig.sent("held"));
  EXPECT_TRUE(rig.publisher().mData.empty());
  EXPECT_EQ(rig.session->reliableData().waiting(), 1u);
  rig.publisher().mBacklog = 0;
  rig.publisher().acknowledge();
  EXPECT_EQ(rig.publisher().mData, (std::vector<std::vector<uint8_t>>{packet("held", 1)}));
}

TEST(SessionStats, ReportEveryIntervalFromTheJoinOn) {
  Rig rig(std::chrono::seconds(5));
  rig.startJoin();
  rig.signal().finishConnect();
  JoinInfo info = rig.joinInfo();
  info.otherParticipants = {"PA_a", "PA_b"};
  rig.signal().deliver(info);
  rig.publisher().connect();
  rig.advance(milliseconds(5000));
  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.reports[0].listeners, 2u);

  ParticipantUpdateMessage update;
  update.participants.push_back({"PA_a", "a", {}, /*disconnected=*/true});
  update.participants.push_back({"PA_c", "c", {}, false});
  update.participants.push_back({"PA_d", "d", {}, false});
  rig.signal().deliver(update);
  rig.publisher().mReport = rtc::ReceiverReportSummary{7, 42};
  rig.signal().closeByPeer();
  rig.answerResume();
  rig.publisher().connect();
  rig.advance(milliseconds(5000));
  ASSERT_EQ(rig.reports.size(), 2u);
  EXPECT_EQ(rig.reports[1].listeners, 3u);
  EXPECT_EQ(rig.reports[1].lost, 7);
  EXPECT_EQ(rig.reports[1].rttMs, 42);
  EXPECT_EQ(rig.reports[1].reconnects, 1u);

  rig.session->leave(1, [&rig] { rig.left = true; });
  rig.advance(milliseconds(20000));
  EXPECT_EQ(rig.reports.size(), 2u);  // none after our own leave
}

TEST(SessionLeave, WaitsForAcceptedDataToBeAcknowledged) {
  Rig rig;
  rig.join();
  rig.publish();
  ASSERT_TRUE(rig.sent("last words"));
  rig.session->leave(1, [&rig] { rig.left = true; });
  EXPECT_FALSE(rig.left);
  EXPECT_FALSE(rig.publisher().mClosed);
  rig.publisher().acknowledge();
  // The server still hands the message on: the leave waits a moment after the acknowledgement.
  EXPECT_FALSE(rig.left);
  rig.advance(kDeliverySettle - milliseconds(1));
  EXPECT_FALSE(rig.left);
  EXPECT_FALSE(rig.publisher().mClosed);
  rig.advance(milliseconds(1));
  EXPECT_TRUE(rig.left);
  EXPECT_TRUE(rig.lines.empty());
}

// Data acknowledged just before the leave: the leave waits the rest of the moment; data
// acknowledged long before: it goes at once.
TEST(SessionLeave, WaitsAMomentAfterARecentAcknowledgement) {
  for (const auto sinceAcknowledged : {milliseconds(50), kDeliverySettle}) {
    Rig rig;
    rig.join();
    rig.publish();
    ASSERT_TRUE(rig.sent("now playing"));
    rig.publisher().acknowledge();
    rig.advance(sinceAcknowledged);
    rig.session->leave(1, [&rig] { rig.left = true; });
    if (sinceAcknowledged < kDeliverySettle) {
      EXPECT_FALSE(rig.left);
      rig.advance(kDeliverySettle - sinceAcknowledged);
    }
    EXPECT_TRUE(rig.left) << sinceAcknowledged.count();
  }
}

TEST(SessionLeave, WaitsForTheChannelStillOpening) {
  Rig rig;
  rig.startJoin();
  rig.signal().finishConnect();
  rig.signal().deliver(rig.joinInfo());
  rig.publisher().connectWithoutChannels();
  ASSERT_TRUE(rig.sent("early"));  // accepted before "_reliable" opened
  rig.session->leave(1, [&rig] { rig.left = true; });
  EXPECT_FALSE(rig.left);
  rig.publisher().openReliable();  // the channel opens: the message goes out
  EXPECT_EQ(rig.publisher().mData, (std::vector<std::vector<uint8_t>>{packet("early", 1)}));
  rig.publisher().acknowledge();
  rig.advance(kDeliverySettle);
  EXPECT_TRUE(rig.left);
}

// The track's redundancy choice reaches both places the server reads it: the offer (through
// the transport's track parameters) and add_track's disable_red; a full rejoin keeps it.
TEST(RtcSessionRedundancy, OfferAndAddTrackAgree) {
  for (bool redundancy : {true, false}) {
    SCOPED_TRACE(redundancy ? "with RED" : "without RED");
    Rig rig;
    rig.redundancy = redundancy;
    rig.join();
    rig.publish();
    ASSERT_EQ(rig.publishResult, "");
    AddTrackParams expected;
    expected.cid = rig.track->trackId();
    expected.name = "Station 1";
    expected.disableRed = !redundancy;
    const auto addTrack = encodeAddTrack(expected);
    const auto& sent = rig.signal().mSent;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), addTrack), 1);
    ASSERT_TRUE(rig.publisher().mAudioParams);
    EXPECT_EQ(rig.publisher().mAudioParams->redundancy, redundancy);

    rig.publisher().failDtls();  // a lost publisher transport is rebuilt by a full rejoin
    rig.advance(std::chrono::milliseconds(2000));
    rig.answerRejoin();
    ASSERT_GE(rig.publishers.size(), 2u);
    ASSERT_TRUE(rig.publisher().mAudioParams);
    EXPECT_EQ(rig.publisher().mAudioParams->redundancy, redundancy);
    const auto& resent = rig.signal().mSent;
    EXPECT_EQ(std::count(resent.begin(), resent.end(), addTrack), 1);
  }
}

// A refused add_track fails the publication; a queued one (sent again after a resume while the
// first was still pending) waits for the server's answer like any other.
TEST(SessionPublish, QueuedIsNotRefused) {
  for (const int reason : {RequestResponseMessage::kQueued, 2}) {
    Rig rig;
    rig.join();
    rig.startPublish();
    rig.signal().deliver(RequestResponseMessage{1, reason, "", rig.track->trackId()});
    if (reason == RequestResponseMessage::kQueued) {
      EXPECT_FALSE(rig.publishResult);
      rig.confirmTrack();
      rig.signal().deliver(SdpMessage{false, "v=0 answer", 0});
      EXPECT_EQ(rig.publishResult, "");
    } else {
      ASSERT_TRUE(rig.publishResult);
      EXPECT_NE(*rig.publishResult, "") << reason;
    }
  }
}

TEST(SessionLeave, GivesUpWaitingAfterFiveSecondsOrWhenThePublisherGoes) {
  for (const bool publisherGoes : {false, true}) {
    Rig rig;
    rig.join();
    rig.publish();
    ASSERT_TRUE(rig.sent("never acknowledged"));
    rig.session->leave(1, [&rig] { rig.left = true; });
    if (publisherGoes) {
      rig.publisher().failIce();
    } else {
      rig.advance(milliseconds(4999));
      EXPECT_FALSE(rig.left);
      rig.advance(milliseconds(1));
    }
    EXPECT_TRUE(rig.left) << publisherGoes;
    EXPECT_TRUE(rig.lines.empty()) << publisherGoes;
  }
}

// --- The hosted service's regions -----------------------------------------------------------

const char* const kHosted = "wss://station.livekit.cloud";
const char* const kTwoRegions =
    R"({"regions":[{"region":"a","url":"wss://a.x","distance":"10"},{"region":"b","url":"wss://b.x","distance":"20"}]})";

struct RegionRow {
  const char* name;
  std::function<void(Rig&)> story;
  std::vector<std::string> attempts;  // kind@ms and the URL's short name
  std::optional<std::string> joinResult;
  Lines lines;
};

void PrintTo(const RegionRow& row, std::ostream* out) { *out << row.name; }

void answerRegions(Rig& r, int status, const std::string& body = kTwoRegions) {
  ASSERT_FALSE(r.fetches.empty());
  auto done = std::move(r.fetches.back().done);
  done(RegionsAnswer{status, body, ""});
  r.noteAttempts();
}

void failSignal(Rig& r, const std::string& error, int validationStatus = 200) {
  r.signal().mValidationStatus = validationStatus;
  r.signal().finishConnect(util::fail(error));
  r.noteAttempts();
}

// Joined through region a after the given URL refused (a project pinned to other regions), the
// track published.
void joinThroughRegionA(Rig& r) {
  r.startJoin();
  answerRegions(r, 200);
  failSignal(r, "region not allowed", 403);
  r.answerJoin();
  r.publish();
}

class RegionFailover : public testing::TestWithParam<RegionRow> {};

TEST_P(RegionFailover, TriesTheUrlsInTurn) {
  const RegionRow& row = GetParam();
  Rig rig;
  rig.url = kHosted;
  row.story(rig);
  rig.noteAttempts();
  std::vector<std::string> attempts;
  for (size_t i = 0; i < rig.attempts.size(); ++i) {
    const std::string& url = rig.urls[i];
    const std::map<std::string, std::string> names = {
        {kHosted, "given"}, {"wss://a.x", "a"}, {"wss://b.x", "b"}, {"wss://c.x", "c"}};
    attempts.push_back(rig.attempts[i] + " " + (names.count(url) != 0 ? names.at(url) : url));
  }
  EXPECT_EQ(attempts, row.attempts);
  EXPECT_EQ(rig.joinResult, row.joinResult);
  EXPECT_EQ(rig.lines, row.lines);
}

const RegionRow kRegionRows[] = {
    {"JoinMovesOnToTheRegionsInTheServersOrder",
     [](Rig& r) {
       r.startJoin();
       answerRegions(r, 200);
       failSignal(r, "region not allowed", 403);
       failSignal(r, "Get \"https://a.x/rtc/validate\": dial tcp 127.0.0.1:1: connect: connection refused", 0);
       r.answerJoin();
     },
     {"join@0 given", "join@0 a", "join@0 b"}, "", {}},
    {"JoinWaitsForTheListStillOnItsWay",
     [](Rig& r) {
       r.startJoin();
       failSignal(r, "unavailable: no nodes", 503);
       r.advance(milliseconds(1500));
       answerRegions(r, 200);
       r.answerJoin();
     },
     {"join@0 given", "join@1500 a"}, "", {}},
    {"EachJoinAttemptHasItsOwnFiveSeconds",
     // The given URL answers the handshake and the join, but its transport never connects.
     [](Rig& r) {
       r.startJoin();
       answerRegions(r, 200);
       r.signal().finishConnect();
       r.signal().deliver(r.joinInfo());
       r.advance(kJoinTimeout);
       r.answerJoin();
     },
     {"join@0 given", "join@5000 a"}, "", {}},
    {"AllRegionsFailingFailsTheJoinWithTheLastError",
     [](Rig& r) {
       r.startJoin();
       answerRegions(r, 200);
       failSignal(r, "region not allowed", 403);
       failSignal(r, "could not establish signal connection");
       failSignal(r, "unavailable: draining", 503);
     },
     {"join@0 given", "join@0 a", "join@0 b"}, "unavailable: draining", {}},
    {"JoinStopsMovingOnWhenItsTimeIsSpent",
     // Handshakes that never finish: each attempt takes 5 s and the validation's allowance; no
     // new one starts 20 s or more after the join began.
     [](Rig& r) {
       r.startJoin();
       answerRegions(r, 200, R"({"regions":[{"region":"a","url":"wss://a.x"},{"region":"b","url":"wss://b.x"},)"
                             R"({"region":"c","url":"wss://c.x"}]})");
       r.advance(milliseconds(30000));
     },
     {"join@0 given", "join@8500 a", "join@17000 b"}, "could not connect after timeout", {}},
    {"RegionsAnswering500LeaveTheGivenUrlOnly",
     [](Rig& r) {
       r.startJoin();
       answerRegions(r, 500, "internal error");
       failSignal(r, "could not establish signal connection");
     },
     {"join@0 given"}, "could not establish signal connection", {}},
    {"RegionsTimingOutLeaveTheGivenUrlOnly",
     [](Rig& r) {
       r.startJoin();
       failSignal(r, "could not establish signal connection");
       r.advance(milliseconds(2000));
       auto done = std::move(r.fetches.back().done);
       done(util::fail("Get \"https://station.livekit.cloud/settings/regions\": context deadline exceeded"));
     },
     {"join@0 given"}, "could not establish signal connection", {}},
    {"RegionsRefused401IsFinal",
     [](Rig& r) {
       r.startJoin();
       answerRegions(r, 401, "invalid token");
       failSignal(r, "not found", 404);
     },
     {"join@0 given"}, "not found", {}},
    {"ValidationRefused401IsFinal",
     [](Rig& r) {
       r.startJoin();
       answerRegions(r, 200);
       failSignal(r, "unauthorized: invalid token", 401);
     },
     {"join@0 given"}, "unauthorized: invalid token", {}},
    {"ValidationRoomMissing404IsFinal",
     [](Rig& r) {
       r.startJoin();
       answerRegions(r, 200);
       failSignal(r, "not found", 404);
     },
     {"join@0 given"}, "not found", {}},
    {"ValidationForbidden403WaitsForTheListAndMovesOn",
     [](Rig& r) {
       r.startJoin();
       failSignal(r, "region not allowed: given", 403);
       r.advance(milliseconds(300));
       answerRegions(r, 200);
       r.answerJoin();
     },
     {"join@0 given", "join@300 a"}, "", {}},
    {"EveryRegionForbiddingFailsWithTheFirstRegionsError",
     [](Rig& r) {
       r.startJoin();
       answerRegions(r, 200);
       failSignal(r, "region not allowed: given", 403);
       failSignal(r, "region not allowed: a", 403);
       failSignal(r, "region not allowed: b", 403);
     },
     {"join@0 given", "join@0 a", "join@0 b"}, "region not allowed: given", {}},
    {"ForbiddenThenRefusedTokenStopsWithTheRefusal",
     [](Rig& r) {
       r.startJoin();
       answerRegions(r, 200);
       failSignal(r, "region not allowed: given", 403);
       failSignal(r, "unauthorized: invalid token", 401);
     },
     {"join@0 given", "join@0 a"}, "unauthorized: invalid token", {}},
    {"RegionsLookupForbidden403IsAskedAgainAtTheNextRejoin",
     // No verdict on the token: the lookup is no refusal, and the rejoins use the list it gives later.
     [](Rig& r) {
       r.startJoin();
       answerRegions(r, 403, "forbidden");
       r.answerJoin();
       r.publish();
       r.signal().deliver(LeaveMessage{0, LeaveAction::Reconnect, true, {}});
       r.noteAttempts();
       answerRegions(r, 200);  // the second lookup, made by the rejoin
       failSignal(r, "could not establish signal connection");  // the given URL
       r.answerRejoin();                                          // a
     },
     {"join@0 given", "rejoin@0 given", "rejoin@0 a"}, "", {"RECONNECTING", "CONNECTED"}},
    {"ValidationRefusedWhileTheListIsOnItsWayIsFinal",
     [](Rig& r) {
       r.startJoin();
       failSignal(r, "unauthorized: invalid token", 401);
       answerRegions(r, 200);
     },
     {"join@0 given"}, "unauthorized: invalid token", {}},
    {"ResumeStaysOnTheRegion",
     [](Rig& r) {
       joinThroughRegionA(r);
       r.signal().closeByPeer();
       r.answerResume();
       r.publisher().connect();  // ICE restarted
     },
     {"join@0 given", "join@0 a", "resume@0 a"}, "", {"RECONNECTING", "CONNECTED"}},
    {"RejoinsTryTheRegionThenTheOthersThenTheGivenUrl",
     [](Rig& r) {
       joinThroughRegionA(r);
       r.signal().deliver(LeaveMessage{0, LeaveAction::Reconnect, true, {}});
       r.noteAttempts();
       failSignal(r, "could not establish signal connection");  // a; the next follows at once
       failSignal(r, "could not establish signal connection");  // b; 300 ms pause
       r.advance(milliseconds(300));
       failSignal(r, "region not allowed", 403);  // the given URL; 1200 ms pause
       r.advance(milliseconds(1200));
       r.answerRejoin();
     },
     {"join@0 given", "join@0 a", "rejoin@0 a", "rejoin@0 b", "rejoin@300 given", "rejoin@1500 a"}, "",
     {"RECONNECTING", "CONNECTED"}},
    {"RejoinsStayPutOnceTheTokenIsRefused",
     [](Rig& r) {
       joinThroughRegionA(r);
       r.signal().deliver(LeaveMessage{0, LeaveAction::Reconnect, true, {}});
       r.noteAttempts();
       failSignal(r, "could not establish signal connection");  // a
       failSignal(r, "unauthorized: token expired", 401);      // b
       r.advance(milliseconds(300));
       r.answerRejoin();
     },
     {"join@0 given", "join@0 a", "rejoin@0 a", "rejoin@0 b", "rejoin@300 b"}, "", {"RECONNECTING", "CONNECTED"}},
    {"ALeaveReconnectNamingRegionsRejoinsThroughThemFirst",
     [](Rig& r) {
       joinThroughRegionA(r);
       r.signal().deliver(LeaveMessage{0, LeaveAction::Reconnect, true,
                                       {{"bad", "ftp://c.x"}, {"c", "wss://c.x"}, {"b", "wss://b.x"}}});
       r.noteAttempts();
       failSignal(r, "could not establish signal connection");  // c
       r.answerRejoin();                                          // b
     },
     {"join@0 given", "join@0 a", "rejoin@0 c", "rejoin@0 b"}, "", {"RECONNECTING", "CONNECTED"}},
    {"AResumeTheServerCannotServeRejoinsThroughTheLeavesRegions",
     [](Rig& r) {
       joinThroughRegionA(r);
       r.signal().deliver(LeaveMessage{0, LeaveAction::Resume, true, {{"c", "wss://c.x"}}});
       r.signal().finishConnect();
       r.signal().deliver(LeaveMessage{6, LeaveAction::Reconnect, true, {}});  // STATE_MISMATCH, no regions
       r.noteAttempts();
       r.answerRejoin();
     },
     {"join@0 given", "join@0 a", "resume@0 a", "rejoin@0 c"}, "", {"RECONNECTING", "CONNECTED"}},
    {"AResumedSessionForgetsTheLeavesRegions",
     [](Rig& r) {
       joinThroughRegionA(r);
       r.signal().deliver(LeaveMessage{0, LeaveAction::Resume, true, {{"c", "wss://c.x"}}});
       r.answerResume();
       r.publisher().connect();
       r.signal().deliver(LeaveMessage{0, LeaveAction::Reconnect, true, {}});
       r.noteAttempts();
       r.answerRejoin();
     },
     {"join@0 given", "join@0 a", "resume@0 a", "rejoin@0 a"}, "",
     {"RECONNECTING", "CONNECTED", "RECONNECTING", "CONNECTED"}},
};

INSTANTIATE_TEST_SUITE_P(Regions, RegionFailover, testing::ValuesIn(kRegionRows),
                         [](const testing::TestParamInfo<RegionRow>& param) { return std::string(param.param.name); });

TEST(RegionLookup, AsksTheHostedServiceWithTheBearerTokenOnly) {
  Rig hosted;
  hosted.url = "wss://station.livekit.cloud/prefix";
  hosted.startJoin();
  ASSERT_EQ(hosted.fetches.size(), 1u);
  EXPECT_EQ(hosted.fetches[0].url, "https://station.livekit.cloud/settings/regions");
  EXPECT_EQ(hosted.fetches[0].token, "token");

  // A server of its own is never asked, and its refusal, whatever the status, fails the join at once.
  for (const auto& [status, error] : {std::pair<int, const char*>{404, "not found"}, {403, "forbidden"}}) {
    Rig own;
    own.startJoin();
    failSignal(own, error, status);
    EXPECT_TRUE(own.fetches.empty()) << status;
    EXPECT_EQ(own.signals.size(), 1u) << status;
    EXPECT_EQ(own.joinResult, error) << status;
  }
}

// A list older than its max-age is asked for again at the next full rejoin; while that answer is
// on its way the rejoin goes ahead with the old list.
TEST(RegionLookup, RefreshesAStaleListAtTheNextRejoin) {
  Rig rig;
  rig.url = kHosted;
  joinThroughRegionA(rig);
  ASSERT_EQ(rig.fetches.size(), 1u);
  rig.advance(milliseconds(6000));
  rig.signal().deliver(LeaveMessage{0, LeaveAction::Reconnect, true, {}});
  rig.noteAttempts();
  EXPECT_EQ(rig.fetches.size(), 2u);
  EXPECT_EQ(rig.urls.back(), "wss://a.x");
  failSignal(rig, "could not establish signal connection");
  EXPECT_EQ(rig.urls.back(), "wss://b.x");  // from the stale list
}

}  // namespace
}  // namespace lk
