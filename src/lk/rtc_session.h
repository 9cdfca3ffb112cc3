// One LiveKit session: the signalling connection and the two WebRTC transports (publisher, where we
// offer; subscriber, where the server offers), the join, track publication, reliable data, recovery
// of a lost connection and leave.
//
// The rules (which event in which phase does what) are RecoveryMachine's table; publications and
// user data keep their own books (publications.h, data_publisher.h). The session translates
// signalling messages (session_signalling.cpp) and transport reports, the timer and the room's
// calls (rtc_session.cpp) into table events, feeds the machine what its conditions ask before every
// event, and carries out the actions the rows return (session_actions.cpp). It makes its
// signalling connections and transports through SessionEnvironment, so tests run it with fakes and
// a fake clock.
//
// Threads: every member function runs on the client's event loop thread, and so do its completion
// handlers and the room callbacks it raises.
// Re-entrancy: events are queued and worked off one at a time (dispatch, util::DeferredEvents);
// the room callbacks and completions the actions raise wait until every event is worked off, so
// they run with the state settled (transport.h's rule). Transports report from tasks of their own
// (transport.h), so none of their code is on the stack here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lk/client.h"
#include "lk/data_publisher.h"
#include "lk/publications.h"
#include "lk/recovery_machine.h"
#include "lk/region_plan.h"
#include "lk/signal_connection.h"
#include "lk/signal_messages.h"
#include "rtc/pc/transport.h"
#include "rtc/turn/turn_server.h"
#include "util/clock.h"
#include "util/deferred_events.h"
#include "util/loop_token.h"

namespace boost::asio {
class io_context;
}
namespace rtc {
class DtlsCertificate;
}

namespace lk {

class LocalTrackImpl;

// The time limits of the session's rules are the machine's (recovery_machine.h); the signalling
// connection keeps its own (signal_connection.h).
// Subscriber candidates trickled before the server's offer (a server sends a handful).
inline constexpr size_t kMaxEarlySubscriberCandidates = 64;

// One timer for the whole session: armed at the earliest deadline, fire() runs onTimer.
class SessionTimer {
 public:
  virtual ~SessionTimer() = default;
  // Replaces the previous arming; nullopt disarms. fire runs on the loop, at or after the time.
  virtual void arm(std::optional<util::TimePoint> at, std::function<void()> fire) = 0;
};

// The TURN relays a transport is made with: those of the last join (or reconnect) response.
struct TransportRelays {
  std::vector<rtc::turn::TurnServer> servers;
  bool forceRelay = false;  // relay candidates only (the server's client configuration)
};

// What the session needs from the outside world.
struct SessionEnvironment {
  std::function<util::TimePoint()> now;
  std::unique_ptr<SessionTimer> timer;
  std::function<std::shared_ptr<SignalConnection>()> makeSignal;
  // name: "publisher" or "subscriber".
  std::function<std::unique_ptr<rtc::Transport>(const std::string& name, const TransportRelays& relays,
                                                rtc::PeerConnectionListener& listener)>
      makeTransport;
  // GETs the hosted service's regions list (url, the token as bearer, kRegionsFetchTimeout); done
  // runs once, on the loop. Left empty, no list is ever fetched.
  std::function<void(const std::string& url, const std::string& token,
                     std::function<void(util::Result<RegionsAnswer>)> done)>
      fetchRegions;
};

// The real environment: the steady clock, an Asio timer, WebSocket signalling, PeerConnections.
SessionEnvironment makeSessionEnvironment(boost::asio::io_context& loop,
                                          std::shared_ptr<const rtc::DtlsCertificate> certificate);

class RtcSession {
 public:
  using Done = std::function<void(util::Error)>;

  RtcSession(SessionEnvironment environment, RoomCallbacks callbacks,
             std::chrono::seconds statsInterval = std::chrono::seconds(0));
  ~RtcSession();
  RtcSession(const RtcSession&) = delete;
  RtcSession& operator=(const RtcSession&) = delete;

  // Connects the signalling, handles the join response and completes once the primary transport
  // is connected, at most kJoinTimeout after the start (plus the validation request's time when
  // the handshake failed).
  void join(SignalParams params, Done done);

  // Announces the track, adds it to the publisher transport and renegotiates; completes as
  // Publications says (confirmed and bound, refused or timed out, or the room ended). With
  // redundancy the offer puts RED ahead of Opus and add_track leaves disable_red off; without,
  // add_track says disable_red, as LiveKit's web client does for red: false.
  void publishTrack(std::shared_ptr<LocalTrackImpl> track, std::string name, bool redundancy, Done done);

  // One user data message (data_publisher.h): admitted runs once the caller may go on, which is
  // at once unless the queue is full while the publishing transport is connected; done runs once
  // with the verdict.
  void publishData(std::vector<uint8_t> payload, bool reliable, DataPublisher::Admitted admitted, Done done);

  // Our own leave: no room event from here on. Waits until the data admitted so far is taken and
  // acknowledged (what cannot be taken by then is refused), and kDeliverySettle after the last acknowledgement (or until the publisher is
  // lost, or kDrainTimeout passed), then sends a leave with the
  // reason and closes everything; done runs once the leave is flushed (SignalConnection::close: at most 500 ms).
  void leave(int reason, std::function<void()> done);

  // Closes everything without a leave and without an event.
  void abandon();

  const std::string& identity() const { return mIdentity; }
  size_t dataWaitingToBeTaken() const { return mData.waitingToBeTaken(); }
  SessionPhase phase() const { return mMachine.phase(); }
  const ReliableData& reliableData() const { return mData.reliable(); }
  RoomStats stats() const;

 private:
  class TransportEvents;
  struct PublishedTrack {
    std::shared_ptr<LocalTrackImpl> track;
    std::string name;
    bool redundancy = false;
  };

  static constexpr const char* kJoinTimedOut = "could not connect after timeout";
  static constexpr const char* kConnectionClosed = "InvalidStateError: connection closed";

  // An event waiting its turn; message: the response a JoinResponse or ReconnectResponse carries.
  struct PendingEvent {
    SessionEvent event;
    util::Error error;
    std::optional<ServerMessage> message;
  };

  // Events (rtc_session.cpp): queued, fed to the machine with its conditions, the action carried out.
  void dispatch(SessionEvent event, util::Error error = {}, std::optional<ServerMessage> message = std::nullopt);
  void report(std::function<void()> call);
  void work(PendingEvent& pending);
  ConnectionHealth health() const;
  AttemptProgress attemptProgress() const;
  void checkAttemptDone();
  bool publisherAlive() const;
  void settlePublications();
  void onTimer();
  void rearm();

  // Transport reports (rtc_session.cpp). A transport is made with reportsOf(its target).
  rtc::PeerConnectionListener& reportsOf(SignalTarget target);
  void onTransportState(SignalTarget target, rtc::PcState state);
  void onLocalCandidate(SignalTarget target, const std::string& candidateInit);
  void onDataChannelOpen(SignalTarget target, const std::string& label);
  void onDataChannelClosed(SignalTarget target, const std::string& label);
  void onDataAcknowledged(SignalTarget target, uint64_t messagesSent);
  bool primaryConnected() const;
  bool publisherReady() const;
  bool tracksBound() const;

  // Signalling (session_signalling.cpp).
  void connectSignal(SignalParams params);
  void onSignalConnected(util::Error error);
  void onSignalMessage(ServerMessage message);
  void onSignalClosed(util::Error reason);
  void retireSignal();
  void sendSignal(std::vector<uint8_t> frame);
  void handleOffer(const SdpMessage& offer);
  void handleAnswer(const SdpMessage& answer);
  void handleTrickle(const TrickleMessage& trickle);
  void handleLeave(const LeaveMessage& leave);
  void handleParticipantUpdate(const ParticipantUpdateMessage& update);
  void startKeepAlive();

  // Actions (session_actions.cpp): what each row's action does.
  void carryOut(SessionAction action, PendingEvent& pending);
  void failWaiting();
  void startJoinAttempt();
  void startRecoveryAttempt();
  void acceptJoin(const JoinInfo& info, bool rejoin);
  void acceptResume(const ReconnectMessage& reconnect);
  void fetchRegionsIfDue();  // regions of the hosted service (region_plan.h)
  void moveToNextRegion(const util::Error& error);
  TransportRelays relays() const;
  void createPublisher();
  void createSubscriber();
  void addTrackToPublisher(const PublishedTrack& published);
  void announceTrack(const PublishedTrack& published);
  void negotiate(bool iceRestart = false);
  void closeTransports();
  void completeJoin(util::Error error);
  void endRoom();
  void finishLeave();

  SessionEnvironment mEnv;
  RoomCallbacks mCallbacks;
  RecoveryMachine mMachine;
  Publications mPublications;
  DataPublisher mData;

  // Events raised while one is being worked off wait here (one at a time, in order).
  util::DeferredEvents<PendingEvent> mEvents;
  // Room callbacks and completions the actions raised, run once the events are worked off.
  util::DeferredEvents<std::function<void()>> mReports;

  // The current attempt.
  SignalParams mParams;  // the newest token the server handed out replaces the first one
  std::shared_ptr<SignalConnection> mSignal;
  // The current signalling connection's: its callbacks run only while it is valid. A new
  // connection, retiring it and the session's end revoke it.
  std::optional<util::LoopToken> mSignalToken;
  bool mSignalConnecting = false;
  Done mJoinDone;
  RegionPlan mRegions;
  std::string mAttemptUrl;         // the server URL of the current attempt
  util::Error mFailoverError;      // a first join waiting for the regions list fails with this
  util::LoopToken mToken;  // for the regions fetch's completion

  JoinInfo mJoinInfo;
  std::string mIdentity;

  std::unique_ptr<TransportEvents> mPublisherEvents;
  std::unique_ptr<TransportEvents> mSubscriberEvents;
  std::unique_ptr<rtc::Transport> mPublisher;
  std::unique_ptr<rtc::Transport> mSubscriber;
  std::vector<std::string> mEarlySubscriberCandidates;  // trickled before the server's offer

  uint32_t mOfferId = 0;
  bool mOfferInFlight = false;
  bool mNeedsNegotiation = false;
  bool mNeedsIceRestart = false;

  std::vector<PublishedTrack> mTracks;

  // Reporting.
  std::chrono::seconds mStatsInterval{0};
  std::optional<util::TimePoint> mNextStats;
  std::set<std::string> mOthers;  // sids of the other participants
  uint64_t mReconnects = 0;

  // Our own leave (the machine's Draining phase).
  int mLeaveReason = 0;
  std::function<void()> mLeaveDone;
};

}  // namespace lk
