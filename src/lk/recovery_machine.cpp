#include "lk/recovery_machine.h"

#include <array>

namespace lk {
namespace {

using P = SessionPhase;
using E = SessionEvent;
using A = SessionAction;
using C = RowCondition;

// The conditions a row asks for, all of them: C::Always (none), one, or several joined with &.
struct When {
  uint32_t mask = 0;
  constexpr When(C condition)  // NOLINT(google-explicit-constructor): a row names a condition
      : mask(condition == C::Always ? 0u : 1u << static_cast<unsigned>(condition)) {}
  constexpr explicit When(uint32_t bits) : mask(bits) {}
};
constexpr When operator&(When a, When b) { return When(a.mask | b.mask); }
constexpr When operator&(C a, C b) { return When(a) & When(b); }

struct Row {
  P phase;
  E event;
  When condition;
  A action;
  P next;
};

// Every (phase, event) pair that does something; where the machine's state decides, one row per
// condition, the first that holds applies (the last of them, Always, is the otherwise). A pair not
// listed is ignored and keeps the phase.
constexpr std::array kTable{
    // The first join.
    Row{P::Idle, E::Join, C::Always, A::StartJoin, P::Joining},
    Row{P::Idle, E::Leave, C::Always, A::Drain, P::Draining},
    Row{P::Idle, E::Abandon, C::Always, A::Close, P::Closed},
    // A failed attempt moves on to the next region of the hosted service while one is left and
    // the budget lasts, waiting for the regions list if it is still on its way; otherwise the join
    // fails.
    Row{P::Joining, E::AttemptSucceeded, C::Always, A::CompleteJoin, P::Connected},
    Row{P::Joining, E::AttemptFailed, C::RegionLeft, A::NextRegion, P::Joining},
    Row{P::Joining, E::AttemptFailed, C::RegionsPending, A::AwaitRegions, P::AwaitingRegions},
    Row{P::Joining, E::AttemptFailed, C::Always, A::FailJoin, P::Closed},
    Row{P::Joining, E::SignalLost, C::RegionLeft, A::NextRegion, P::Joining},
    Row{P::Joining, E::SignalLost, C::RegionsPending, A::AwaitRegions, P::AwaitingRegions},
    Row{P::Joining, E::SignalLost, C::Always, A::FailJoin, P::Closed},
    Row{P::Joining, E::PublisherLost, C::RegionLeft, A::NextRegion, P::Joining},
    Row{P::Joining, E::PublisherLost, C::RegionsPending, A::AwaitRegions, P::AwaitingRegions},
    Row{P::Joining, E::PublisherLost, C::Always, A::FailJoin, P::Closed},
    Row{P::Joining, E::JoinResponse, C::Unanswered, A::AcceptJoin, P::Joining},
    Row{P::Joining, E::LeaveDisconnect, C::Always, A::DisconnectFailJoin, P::Closed},
    Row{P::Joining, E::Leave, C::Always, A::Drain, P::Draining},
    Row{P::Joining, E::Abandon, C::Always, A::Close, P::Closed},
    // No attempt runs while the first join waits for the regions list; its answer decides.
    Row{P::AwaitingRegions, E::RegionsAnswered, C::RegionLeft, A::NextRegion, P::Joining},
    Row{P::AwaitingRegions, E::RegionsAnswered, C::Always, A::FailJoin, P::Closed},
    Row{P::AwaitingRegions, E::Leave, C::Always, A::Drain, P::Draining},
    Row{P::AwaitingRegions, E::Abandon, C::Always, A::Close, P::Closed},
    // Joined: losses start an episode, a resume where the server allows it; a server's DISCONNECT
    // ends the room. A lost DTLS waits for the server's leave during the grace.
    Row{P::Connected, E::SignalLost, C::ResumeAllowed, A::BeginResume, P::Attempting},
    Row{P::Connected, E::SignalLost, C::Always, A::BeginRejoin, P::Attempting},
    Row{P::Connected, E::LeaveResume, C::ResumeAllowed, A::BeginResume, P::Attempting},
    Row{P::Connected, E::LeaveResume, C::Always, A::BeginRejoin, P::Attempting},
    Row{P::Connected, E::PublisherIceFailed, C::ResumeAllowed, A::BeginResume, P::Attempting},
    Row{P::Connected, E::PublisherIceFailed, C::Always, A::BeginRejoin, P::Attempting},
    Row{P::Connected, E::SubscriberIceFailed, C::ResumeAllowed, A::BeginResume, P::Attempting},
    Row{P::Connected, E::SubscriberIceFailed, C::Always, A::BeginRejoin, P::Attempting},
    Row{P::Connected, E::LeaveReconnect, C::Always, A::BeginRejoin, P::Attempting},
    Row{P::Connected, E::GraceElapsed, C::GraceRejoins, A::BeginRejoin, P::Attempting},
    Row{P::Connected, E::GraceElapsed, C::ResumeAllowed, A::BeginResume, P::Attempting},
    Row{P::Connected, E::GraceElapsed, C::Always, A::BeginRejoin, P::Attempting},
    Row{P::Connected, E::PublisherLost, C::Always, A::ArmRejoinGrace, P::Connected},
    Row{P::Connected, E::SubscriberLost, C::Always, A::ArmGrace, P::Connected},
    // Back in Connected, the phase settled: a loss that came while no episode could start (during
    // an attempt, its time decided) is still there on the current connections and starts one as
    // it would have then; a publisher or subscriber whose DTLS went waits in the grace.
    Row{P::Connected, E::Settled, C::PublisherIceDown & C::ResumeAllowed, A::BeginResume, P::Attempting},
    Row{P::Connected, E::Settled, C::PublisherIceDown, A::BeginRejoin, P::Attempting},
    Row{P::Connected, E::Settled, C::SubscriberIceDown & C::ResumeAllowed, A::BeginResume, P::Attempting},
    Row{P::Connected, E::Settled, C::SubscriberIceDown, A::BeginRejoin, P::Attempting},
    Row{P::Connected, E::Settled, C::SignalDown & C::ResumeAllowed, A::BeginResume, P::Attempting},
    Row{P::Connected, E::Settled, C::SignalDown, A::BeginRejoin, P::Attempting},
    Row{P::Connected, E::Settled, C::PublisherDtlsDown, A::ArmRejoinGrace, P::Connected},
    Row{P::Connected, E::Settled, C::SubscriberDtlsDown, A::ArmGrace, P::Connected},
    Row{P::Connected, E::LeaveDisconnect, C::Always, A::EndRoom, P::Closed},
    Row{P::Connected, E::Leave, C::Always, A::Drain, P::Draining},
    Row{P::Connected, E::Abandon, C::Always, A::Close, P::Closed},
    // An attempt running: a failure moves on to the next attempt, after the policy's pause, or
    // ends the room when the attempts are used up. ICE and subscriber losses are left to the
    // attempt's own time limit: the attempt restarts ICE or builds new transports, and an old
    // failure may still be on its way. The publisher's loss fails a resume at once (it keeps
    // that transport).
    Row{P::Attempting, E::AttemptSucceeded, C::Always, A::Recovered, P::Connected},
    // The response the attempt waits for, once: a resume's reconnect response, a rejoin's join
    // response.
    Row{P::Attempting, E::ReconnectResponse, C::Unanswered & C::Resuming, A::AcceptResume, P::Attempting},
    Row{P::Attempting, E::JoinResponse, C::Unanswered & C::Rejoining, A::AcceptRejoin, P::Attempting},
    Row{P::Attempting, E::AttemptFailed, C::NextAttemptAtOnce, A::NextAttempt, P::Attempting},
    Row{P::Attempting, E::AttemptFailed, C::NextAttemptLater, A::Pause, P::Pausing},
    Row{P::Attempting, E::AttemptFailed, C::Always, A::EndRoom, P::Closed},
    Row{P::Attempting, E::SignalLost, C::NextAttemptAtOnce, A::NextAttempt, P::Attempting},
    Row{P::Attempting, E::SignalLost, C::NextAttemptLater, A::Pause, P::Pausing},
    Row{P::Attempting, E::SignalLost, C::Always, A::EndRoom, P::Closed},
    Row{P::Attempting, E::LeaveResume, C::NextAttemptAtOnce, A::NextAttempt, P::Attempting},
    Row{P::Attempting, E::LeaveResume, C::NextAttemptLater, A::Pause, P::Pausing},
    Row{P::Attempting, E::LeaveResume, C::Always, A::EndRoom, P::Closed},
    Row{P::Attempting, E::LeaveReconnect, C::NextAttemptAtOnce, A::NextAttempt, P::Attempting},
    Row{P::Attempting, E::LeaveReconnect, C::NextAttemptLater, A::Pause, P::Pausing},
    Row{P::Attempting, E::LeaveReconnect, C::Always, A::EndRoom, P::Closed},
    Row{P::Attempting, E::PublisherLost, C::NextAttemptAtOnce, A::NextAttempt, P::Attempting},
    Row{P::Attempting, E::PublisherLost, C::NextAttemptLater, A::Pause, P::Pausing},
    Row{P::Attempting, E::PublisherLost, C::Always, A::EndRoom, P::Closed},
    Row{P::Attempting, E::LeaveDisconnect, C::Always, A::EndRoom, P::Closed},
    Row{P::Attempting, E::Leave, C::Always, A::Drain, P::Draining},
    Row{P::Attempting, E::Abandon, C::Always, A::Close, P::Closed},
    // Between attempts.
    Row{P::Pausing, E::PauseElapsed, C::Always, A::StartAttempt, P::Attempting},
    Row{P::Pausing, E::LeaveDisconnect, C::Always, A::EndRoom, P::Closed},
    Row{P::Pausing, E::Leave, C::Always, A::Drain, P::Draining},
    Row{P::Pausing, E::Abandon, C::Always, A::Close, P::Closed},
    // Our own leave: it goes once what was accepted is acknowledged and settled, when the wait is
    // over, or when the publisher that would carry the acknowledgements is lost (or already gone
    // when the leave began). Until then a change of the delivery changes nothing. No room event.
    Row{P::Draining, E::DeliveryChanged, C::PublisherGone, A::FinishLeave, P::Left},
    Row{P::Draining, E::DeliveryChanged, C::DeliveredSettled, A::FinishLeave, P::Left},
    Row{P::Draining, E::DeliveryChanged, C::Delivered, A::Settle, P::Draining},
    Row{P::Draining, E::DrainTimedOut, C::Always, A::FinishLeave, P::Left},
    Row{P::Draining, E::PublisherLost, C::Always, A::FinishLeave, P::Left},
    Row{P::Draining, E::PublisherIceFailed, C::Always, A::FinishLeave, P::Left},
    Row{P::Draining, E::Abandon, C::Always, A::Close, P::Left},
};

}  // namespace

std::optional<SessionEvent> transportLost(bool publisher, TransportLoss loss) {
  switch (loss) {
    case TransportLoss::Ice: return publisher ? E::PublisherIceFailed : E::SubscriberIceFailed;
    case TransportLoss::Dtls: return publisher ? E::PublisherLost : E::SubscriberLost;
    case TransportLoss::ReliableChannel:
      if (publisher) return E::PublisherLost;
      return std::nullopt;
  }
  return std::nullopt;
}

bool attemptGoalMet(SessionPhase phase, const AttemptProgress& progress) {
  switch (phase) {
    case P::Joining:
      return progress.responded && progress.primaryConnected;
    case P::Attempting:
      return progress.responded && progress.primaryConnected && progress.publisherReady &&
             progress.tracksRepublished;
    default:
      return false;
  }
}

bool RecoveryMachine::holds(RowCondition condition, util::TimePoint now) const {
  const auto down = [](const std::optional<TransportLoss>& loss, TransportLoss kind) { return loss == kind; };
  switch (condition) {
    case C::Always: return true;
    case C::ResumeAllowed: return !mResumeDisabled;
    case C::GraceRejoins: return mGraceRejoin;
    case C::NextAttemptAtOnce: return mPolicy.hasNext() && mPolicy.nextPause().count() == 0;
    case C::NextAttemptLater: return mPolicy.hasNext();
    case C::PublisherGone: return mPublisherGone;
    case C::DeliveredSettled:
      return mNothingLeft && (!mLastAcknowledgedAt || now >= *mLastAcknowledgedAt + kDeliverySettle);
    case C::Delivered: return mNothingLeft;
    case C::RegionLeft: return mRegionLeft && mFailoverUntil && now < *mFailoverUntil;
    case C::RegionsPending: return mRegionsPending && mFailoverUntil && now < *mFailoverUntil;
    case C::Unanswered: return !mResponded;
    case C::Resuming: return mPolicy.kind() == AttemptKind::Resume;
    case C::Rejoining: return mPolicy.kind() == AttemptKind::Rejoin;
    case C::PublisherIceDown: return down(mHealth.publisher, TransportLoss::Ice);
    case C::PublisherDtlsDown: return down(mHealth.publisher, TransportLoss::Dtls);
    case C::SubscriberIceDown: return down(mHealth.subscriber, TransportLoss::Ice);
    case C::SubscriberDtlsDown: return down(mHealth.subscriber, TransportLoss::Dtls);
    case C::SignalDown: return mHealth.signalDown;
  }
  return false;
}

namespace {

constexpr RowCondition kLastCondition = C::SignalDown;

}  // namespace

bool RecoveryMachine::holdsAll(uint32_t mask, util::TimePoint now) const {
  for (unsigned bit = 0; bit <= static_cast<unsigned>(kLastCondition); ++bit) {
    if ((mask & (1u << bit)) != 0 && !holds(static_cast<RowCondition>(bit), now)) return false;
  }
  return true;
}

Transition RecoveryMachine::lookup(SessionEvent event, util::TimePoint now) const {
  for (const Row& row : kTable) {
    if (row.phase == mPhase && row.event == event && holdsAll(row.condition.mask, now)) return {row.action, row.next};
  }
  return {A::None, mPhase};
}

void RecoveryMachine::clearDeadlines() {
  mAttemptDeadline.reset();
  mGraceDeadline.reset();
  mPauseUntil.reset();
  mDrainDeadline.reset();
  mFailoverUntil.reset();
}

SessionAction RecoveryMachine::handle(SessionEvent event, util::TimePoint now) {
  const Transition row = lookup(event, now);
  mPhase = row.next;
  const auto startAttemptClock = [this, now] {
    mAttemptDeadline = now + kJoinTimeout;
    mAttemptExtended = false;
    mResponded = false;
  };
  switch (row.action) {
    case A::None:
      break;
    case A::StartJoin:
      mFailoverUntil = now + kJoinFailoverBudget;
      startAttemptClock();
      break;
    case A::NextRegion:
      startAttemptClock();
      break;
    case A::AwaitRegions:
      mAttemptDeadline.reset();
      break;
    case A::CompleteJoin:
      mAttemptDeadline.reset();
      mFailoverUntil.reset();
      break;
    case A::BeginResume:
    case A::BeginRejoin:
      mGraceRejoin = false;
      mGraceDeadline.reset();
      mPauseUntil.reset();
      mPolicy.begin(row.action == A::BeginResume ? AttemptKind::Resume : AttemptKind::Rejoin, now);
      startAttemptClock();
      break;
    case A::NextAttempt:
      mPolicy.fail(now);
      startAttemptClock();
      break;
    case A::Pause:
      mPauseUntil = mPolicy.fail(now);
      mAttemptDeadline.reset();
      break;
    case A::StartAttempt:
      mPauseUntil.reset();
      startAttemptClock();
      break;
    case A::Recovered:
      mPolicy.succeed();
      mAttemptDeadline.reset();
      break;
    case A::ArmRejoinGrace:
      mGraceRejoin = true;
      [[fallthrough]];
    case A::ArmGrace:
      if (!mGraceDeadline) mGraceDeadline = now + kDtlsLossGrace;
      break;
    case A::AcceptJoin:
    case A::AcceptRejoin:
    case A::AcceptResume:
      mResponded = true;
      break;
    case A::Settle:
      mDrainDeadline = *mLastAcknowledgedAt + kDeliverySettle;  // not DeliveredSettled: there is one
      break;
    case A::FailJoin:
    case A::DisconnectFailJoin:
    case A::EndRoom:
    case A::Close:
    case A::Drain:
    case A::FinishLeave:
      mPolicy.stop();
      mGraceRejoin = false;
      clearDeadlines();
      if (row.action == A::Drain) mDrainDeadline = now + kDrainTimeout;
      break;
  }
  return row.action;
}

std::optional<util::TimePoint> RecoveryMachine::nextDeadline() const {
  std::optional<util::TimePoint> next;
  for (const auto& at : {mDrainDeadline, mAttemptDeadline, mGraceDeadline, mPauseUntil}) {
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

std::optional<SessionEvent> RecoveryMachine::expired(util::TimePoint now, bool handshakePending) {
  if (mDrainDeadline && now >= *mDrainDeadline) {
    mDrainDeadline.reset();
    return E::DrainTimedOut;
  }
  if (mAttemptDeadline && now >= *mAttemptDeadline) {
    if (handshakePending && !mAttemptExtended) {
      // The handshake failed and the validation request is on its way: its verdict decides.
      mAttemptExtended = true;
      mAttemptDeadline = now + kValidationAllowance;
    } else {
      mAttemptDeadline.reset();
      return E::AttemptFailed;
    }
  }
  if (mGraceDeadline && now >= *mGraceDeadline) {
    mGraceDeadline.reset();
    return E::GraceElapsed;
  }
  if (mPauseUntil && now >= *mPauseUntil) {
    mPauseUntil.reset();
    return E::PauseElapsed;
  }
  return std::nullopt;
}

std::string_view toString(SessionPhase phase) {
  switch (phase) {
    case P::Idle: return "idle";
    case P::Joining: return "joining";
    case P::AwaitingRegions: return "awaiting regions";
    case P::Connected: return "connected";
    case P::Attempting: return "attempting";
    case P::Pausing: return "pausing";
    case P::Draining: return "draining";
    case P::Left: return "left";
    case P::Closed: return "closed";
  }
  return "?";
}

std::string_view toString(SessionEvent event) {
  switch (event) {
    case E::Join: return "join";
    case E::AttemptSucceeded: return "attempt succeeded";
    case E::AttemptFailed: return "attempt failed";
    case E::SignalLost: return "signal lost";
    case E::LeaveResume: return "leave resume";
    case E::LeaveReconnect: return "leave reconnect";
    case E::LeaveDisconnect: return "leave disconnect";
    case E::PublisherIceFailed: return "publisher ice failed";
    case E::SubscriberIceFailed: return "subscriber ice failed";
    case E::PublisherLost: return "publisher lost";
    case E::SubscriberLost: return "subscriber lost";
    case E::GraceElapsed: return "grace elapsed";
    case E::PauseElapsed: return "pause elapsed";
    case E::Leave: return "leave";
    case E::Abandon: return "abandon";
    case E::DeliveryChanged: return "delivery changed";
    case E::DrainTimedOut: return "drain timed out";
    case E::RegionsAnswered: return "regions answered";
    case E::JoinResponse: return "join response";
    case E::ReconnectResponse: return "reconnect response";
    case E::Settled: return "settled";
  }
  return "?";
}

std::string_view toString(SessionAction action) {
  switch (action) {
    case A::None: return "none";
    case A::StartJoin: return "start join";
    case A::CompleteJoin: return "complete join";
    case A::FailJoin: return "fail join";
    case A::NextRegion: return "next region";
    case A::AwaitRegions: return "await regions";
    case A::DisconnectFailJoin: return "disconnect, fail join";
    case A::BeginResume: return "begin resume";
    case A::BeginRejoin: return "begin rejoin";
    case A::NextAttempt: return "next attempt";
    case A::Pause: return "pause";
    case A::StartAttempt: return "start attempt";
    case A::Recovered: return "recovered";
    case A::EndRoom: return "end room";
    case A::ArmGrace: return "arm grace";
    case A::ArmRejoinGrace: return "arm rejoin grace";
    case A::Close: return "close";
    case A::Drain: return "drain";
    case A::Settle: return "settle";
    case A::FinishLeave: return "finish leave";
    case A::AcceptJoin: return "accept join";
    case A::AcceptRejoin: return "accept rejoin";
    case A::AcceptResume: return "accept resume";
  }
  return "?";
}

}  // namespace lk
