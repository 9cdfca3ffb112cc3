// The room session's rules: in which phase it is, and what each event does there. The whole
// policy is the table in recovery_machine.cpp, one row per (phase, event, condition); a status line
// is written because a row says so. The machine also keeps every time limit of the session's rules
// (an attempt's, the validation allowance, the first join's failover budget, the grace, the pause,
// our leave's wait and its settle) and says which event the passing of time raises. RecoveryPolicy
// counts the attempts of an episode and their pauses.
//
// Phases: Idle → Joining (⇄ AwaitingRegions) → Connected ⇄ (Attempting ⇄ Pausing) → Closed; our
// own leave goes through Draining to Left from any phase before the end.
//  - On the hosted service a failed first-join attempt moves on to the next region (RegionPlan says
//    which, and whether one is left), each attempt with its own time, while the failover budget
//    lasts; when the regions list is still on its way the join waits for it (AwaitingRegions).
//  - A recovery episode raises "reconnecting" once at its start, makes up to ten attempts (the
//    first a resume, unless it began as a rejoin or the server disabled resuming), pauses between
//    failed rejoins, and ends with "reconnected" or, when the attempts are used up, "disconnected".
//  - Resume-worthy losses: the signalling connection, a server leave RESUME, ICE failing on either
//    transport. Rejoin-worthy: a server leave RECONNECT, and the publisher losing its DTLS or its
//    data channels (a resume keeps that transport, so it would keep the loss). A transport closed
//    by the server is normally followed by its leave, which decides; without one the episode
//    starts after a grace.
//  - Before the first join has completed, a leave RESUME or RECONNECT is ignored; a leave
//    DISCONNECT reports "disconnected" and fails the join. After the end nothing is looked at.
//  - Our own leave waits (Draining) until the reliable data accepted so far is acknowledged and
//    the last acknowledgement has settled, until the publisher is lost (or was gone when the leave
//    began), or kDrainTimeout; then the leave goes (Left). It raises no room event. Where the
//    delivery stands is the session's to say (setDelivery); the rows decide.
//  - A response is accepted once per attempt, and only the one the attempt waits for: the join
//    response by the first join and by a full rejoin, the reconnect response by a resume.
//  - A failure that arrived while no episode could start is still there on the current
//    connections (setHealth) when the phase settles in Connected, and starts one as it would have.
//
// Pure: no I/O, the caller's clock. Threads: the session's event loop only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lk/recovery_policy.h"
#include "util/clock.h"

namespace lk {

// Time limits of the session's rules.
inline constexpr std::chrono::seconds kJoinTimeout{5};  // one join or recovery attempt, all of it
// On the hosted service a failed first join moves on to the next region, each attempt with its own
// time; a new one starts only this soon after the join began, so the whole join stays within the
// client's backstop for a blocking call (30 s).
inline constexpr std::chrono::seconds kJoinFailoverBudget{20};
// When the signalling handshake of an attempt failed, the validation request may take this long
// beyond the attempt's own time.
inline constexpr std::chrono::milliseconds kValidationAllowance{3500};
// A transport whose DTLS the server closed is normally followed by the server's leave, which
// decides what happens; without one, recovery starts after this grace.
inline constexpr std::chrono::seconds kDtlsLossGrace{2};
// At our own leave, how long accepted reliable data may take to be acknowledged.
inline constexpr std::chrono::seconds kDrainTimeout{5};
// ... and how old the last acknowledgement must be before the leave goes: the server hands an
// acknowledged message on to the room a moment later, and drops what it still holds once it has
// processed the leave (seen with the real server: of 20 messages sent right before the parent
// closed, the last ones were lost about one leave in ten).
inline constexpr std::chrono::milliseconds kDeliverySettle{200};

enum class SessionPhase { Idle, Joining, AwaitingRegions, Connected, Attempting, Pausing, Draining, Left, Closed };

enum class SessionEvent {
  Join,                 // the first join was asked for
  AttemptSucceeded,     // the current join or attempt reached its goal (attemptGoalMet)
  AttemptFailed,        // it failed: refused, timed out, or its signalling could not connect
  SignalLost,           // the current signalling connection closed
  LeaveResume,          // server leave, action RESUME
  LeaveReconnect,       // server leave, action RECONNECT
  LeaveDisconnect,      // server leave, action DISCONNECT
  PublisherIceFailed,   // ICE failed on the publisher transport
  SubscriberIceFailed,  // ICE failed on the subscriber transport
  PublisherLost,        // the publisher's DTLS failed or closed, or its reliable channel went
  SubscriberLost,       // the subscriber's DTLS failed or closed
  GraceElapsed,         // the grace after a transport loss passed without a server leave
  PauseElapsed,         // the pause before the next attempt passed
  Leave,                // our own orderly leave
  Abandon,              // closing without a leave
  DeliveryChanged,      // our leave began, or reliable data was acknowledged (setDelivery: where it stands)
  DrainTimedOut,        // during our leave: the wait for acknowledgements is over
  RegionsAnswered,      // the hosted service's regions lookup finished (whatever its outcome)
  JoinResponse,         // the server's join response arrived on the current connection
  ReconnectResponse,    // the server's reconnect response (to a resume) arrived
  Settled,              // a row changed the phase and its action has been carried out
};

enum class SessionAction {
  None,
  StartJoin,           // connect the signalling for the first join
  CompleteJoin,        // the join call returns success
  FailJoin,            // the join call returns the error
  NextRegion,          // the first join's attempt failed: start one on the next region
  AwaitRegions,        // ... and the next region is not known yet: wait for the regions list
  DisconnectFailJoin,  // raise "disconnected", then fail the join
  BeginResume,         // raise "reconnecting", then start attempt 0, a resume
  BeginRejoin,         // raise "reconnecting", then start attempt 0, a full rejoin
  NextAttempt,         // the current attempt failed: start the next one at once
  Pause,               // the current attempt failed: wait until pauseUntil(), then PauseElapsed
  StartAttempt,        // the pause is over: start the next attempt
  Recovered,           // raise "reconnected"
  EndRoom,             // close everything, raise "disconnected"
  ArmGrace,            // start the grace (if not running); the episode may resume
  ArmRejoinGrace,      // the same, and the episode will rejoin
  Close,               // close everything without an event (abandon)
  Drain,               // our leave has begun: wait for the reliable data to be acknowledged
  Settle,              // all acknowledged: wait until the last acknowledgement is kDeliverySettle old
  FinishLeave,         // send the leave and close everything
  AcceptJoin,          // the first join's response: take its settings, make the publisher
  AcceptRejoin,        // a full rejoin's: the same, and publish the tracks again
  AcceptResume,        // a resume's: take its settings, restart ICE, send again what the server lacks
};

// What a row asks of the machine's state besides (phase, event); a row may ask for several (all
// must hold), and the first row whose conditions hold applies.
enum class RowCondition {
  Always,
  ResumeAllowed,      // the server has not disabled resuming
  GraceRejoins,       // a publisher loss waits in the grace
  NextAttemptAtOnce,  // the episode has another attempt, due without a pause
  NextAttemptLater,   // the episode has another attempt, due after a pause
  PublisherGone,      // the publisher that would carry our data has failed or is gone
  DeliveredSettled,   // every reliable message accepted is acknowledged, the last (if any)
                      // kDeliverySettle ago
  Delivered,          // every reliable message accepted is acknowledged
  RegionLeft,         // a region not tried yet is left for the first join, within its budget
  RegionsPending,     // the first join's regions list is on its way, within the budget
  Unanswered,         // the current attempt has not accepted a response yet
  Resuming,           // the current recovery attempt is a resume
  Rejoining,          // the current recovery attempt is a full rejoin
  // Where the current connections stand (setHealth):
  PublisherIceDown,    // the publisher transport has failed, ICE
  PublisherDtlsDown,   // the publisher transport has failed, its DTLS
  SubscriberIceDown,   // the subscriber transport has failed, ICE
  SubscriberDtlsDown,  // the subscriber transport has failed, its DTLS
  SignalDown,          // no signalling connection is open or being opened
};

struct Transition {
  SessionAction action = SessionAction::None;
  SessionPhase next = SessionPhase::Idle;
};

// What a transport reported losing: ICE failed, its DTLS association failed or was closed, or its
// reliable data channel closed.
enum class TransportLoss { Ice, Dtls, ReliableChannel };

// Which event a transport's loss is, for every report of one; nullopt when it is none of the
// session's (the subscriber's data channels carry nothing of ours).
std::optional<SessionEvent> transportLost(bool publisher, TransportLoss loss);

// Where the current connections stand, as the session sees them before every event: the
// transports there are now (not those an attempt replaced) and the signalling connection.
struct ConnectionHealth {
  std::optional<TransportLoss> publisher;   // the publisher transport has failed: Ice or Dtls
  std::optional<TransportLoss> subscriber;  // the same for the subscriber
  bool signalDown = false;                  // no signalling connection open or being opened
};

// What the current attempt has reached, as the session sees it.
struct AttemptProgress {
  bool responded = false;          // its join or reconnect response was handled
  bool primaryConnected = false;   // the room's primary transport is connected
  bool publisherReady = false;     // the publisher is connected with its reliable channel open
  bool tracksRepublished = false;  // every track published again and its sender bound
};

// Whether an attempt in this phase has reached its goal: for the first join, the response handled
// and the primary transport connected; for a recovery, also the publisher (which carries
// everything we send) ready and every track published again.
bool attemptGoalMet(SessionPhase phase, const AttemptProgress& progress);

std::string_view toString(SessionPhase phase);
std::string_view toString(SessionEvent event);
std::string_view toString(SessionAction action);

class RecoveryMachine {
 public:
  // The server's join response may disable resuming: every attempt is then a full rejoin.
  void setResumeDisabled(bool disabled) { mResumeDisabled = disabled; }
  // What the region plan offers a failed first-join attempt (RegionPlan::joinFailover): a region
  // not tried yet, or a list still on its way. The session sets it before every event.
  void setJoinFailover(bool regionLeft, bool listPending) {
    mRegionLeft = regionLeft;
    mRegionsPending = listPending;
  }

  // What the table says for event now, without applying it.
  Transition lookup(SessionEvent event, util::TimePoint now) const;
  // Applies the table row: the phase is the row's next phase afterwards, and the policy and time
  // limits are updated as the action says.
  SessionAction handle(SessionEvent event, util::TimePoint now);

  // The earliest time limit, if any.
  std::optional<util::TimePoint> nextDeadline() const;
  // The event a time limit that has passed at now raises, if any, in the order: our leave's wait,
  // the attempt's time, the grace, the pause. The limit is used up by it. handshakePending: the
  // attempt's signalling handshake failed and its validation request has not answered yet; the
  // attempt's time is then extended once, by kValidationAllowance.
  std::optional<SessionEvent> expired(util::TimePoint now, bool handshakePending);

  // Reliable data was acknowledged at now (the settle of our leave counts from the latest).
  void acknowledged(util::TimePoint now) { mLastAcknowledgedAt = now; }
  // Where our data's delivery stands: the publisher gone, nothing accepted left unacknowledged.
  // The session sets it before every event.
  void setDelivery(bool publisherGone, bool nothingLeft) {
    mPublisherGone = publisherGone;
    mNothingLeft = nothingLeft;
  }
  // Where the current connections stand. The session sets it before every event.
  void setHealth(const ConnectionHealth& health) { mHealth = health; }

  SessionPhase phase() const { return mPhase; }
  // An attempt (the first join or a recovery) is running, its time counting.
  bool attemptRunning() const { return mAttemptDeadline.has_value(); }
  // The current attempt has accepted its response (AcceptJoin, AcceptRejoin, AcceptResume).
  bool responded() const { return mResponded; }
  // Our own leave has begun.
  bool leaving() const { return mPhase == SessionPhase::Draining || mPhase == SessionPhase::Left; }
  // Leaving, left or closed: nothing but the leave's own steps happens any more.
  bool ended() const { return leaving() || mPhase == SessionPhase::Closed; }
  int attempt() const { return mPolicy.attempt(); }
  AttemptKind kind() const { return mPolicy.kind(); }
  std::optional<util::TimePoint> pauseUntil() const { return mPauseUntil; }

 private:
  bool holds(RowCondition condition, util::TimePoint now) const;
  // Every condition of the mask (bit n: RowCondition n) holds.
  bool holdsAll(uint32_t mask, util::TimePoint now) const;
  void clearDeadlines();

  SessionPhase mPhase = SessionPhase::Idle;
  RecoveryPolicy mPolicy;
  bool mResumeDisabled = false;
  bool mRegionLeft = false;      // setJoinFailover
  bool mRegionsPending = false;  // setJoinFailover
  bool mPublisherGone = false;   // setDelivery
  bool mNothingLeft = false;     // setDelivery
  ConnectionHealth mHealth;      // setHealth
  bool mResponded = false;       // the current attempt accepted its response
  bool mGraceRejoin = false;  // a publisher loss is waiting in the grace: the episode rejoins
  std::optional<util::TimePoint> mAttemptDeadline;
  bool mAttemptExtended = false;  // the validation request got its extra time
  std::optional<util::TimePoint> mGraceDeadline;
  std::optional<util::TimePoint> mPauseUntil;
  std::optional<util::TimePoint> mDrainDeadline;
  std::optional<util::TimePoint> mLastAcknowledgedAt;
  // The first join moves on to another region only before this (kJoinFailoverBudget); raises no
  // event of its own.
  std::optional<util::TimePoint> mFailoverUntil;
};

}  // namespace lk
