#include "lk/recovery_machine.h"

#include <array>

namespace lk {
namespace {

using P = SessionPhase;
using E = SessionEvent;
using A = SessionAction;

struct Row {
  P phase;
  E event;
  A action;
  P next;
};

// Every (phase, event) pair that does something. A pair not listed is ignored and keeps the phase.
// In Attempting, StartAttempt on a failure means "the next attempt", which the policy may turn
// into a pause or the end of the room.
constexpr std::array kTable{
    // The first join.
    Row{P::Idle, E::Join, A::StartJoin, P::Joining},
    Row{P::Idle, E::Leave, A::Close, P::Closed},
    Row{P::Joining, E::AttemptSucceeded, A::CompleteJoin, P::Connected},
    Row{P::Joining, E::AttemptFailed, A::FailJoin, P::Closed},
    Row{P::Joining, E::SignalLost, A::FailJoin, P::Closed},
    Row{P::Joining, E::PublisherLost, A::FailJoin, P::Closed},
    Row{P::Joining, E::LeaveDisconnect, A::DisconnectFailJoin, P::Closed},
    Row{P::Joining, E::Leave, A::Close, P::Closed},
    // Joined: losses start an episode; a server's DISCONNECT ends the room.
    Row{P::Connected, E::SignalLost, A::BeginEpisode, P::Attempting},
    Row{P::Connected, E::LeaveResume, A::BeginEpisode, P::Attempting},
    Row{P::Connected, E::IceFailed, A::BeginEpisode, P::Attempting},
    Row{P::Connected, E::LeaveReconnect, A::BeginEpisode, P::Attempting},
    Row{P::Connected, E::GraceElapsed, A::BeginEpisode, P::Attempting},
    Row{P::Connected, E::PublisherLost, A::ArmGrace, P::Connected},
    Row{P::Connected, E::SubscriberLost, A::ArmGrace, P::Connected},
    Row{P::Connected, E::LeaveDisconnect, A::EndRoom, P::Closed},
    Row{P::Connected, E::Leave, A::Close, P::Closed},
    // An attempt running. ICE and subscriber losses are left to the attempt's own time limit:
    // the attempt restarts ICE or builds new transports, and an old failure may still be on its
    // way. The publisher's loss fails a resume at once (it keeps that transport).
    Row{P::Attempting, E::AttemptSucceeded, A::Recovered, P::Connected},
    Row{P::Attempting, E::AttemptFailed, A::StartAttempt, P::Attempting},
    Row{P::Attempting, E::SignalLost, A::StartAttempt, P::Attempting},
    Row{P::Attempting, E::LeaveResume, A::StartAttempt, P::Attempting},
    Row{P::Attempting, E::LeaveReconnect, A::StartAttempt, P::Attempting},
    Row{P::Attempting, E::PublisherLost, A::StartAttempt, P::Attempting},
    Row{P::Attempting, E::LeaveDisconnect, A::EndRoom, P::Closed},
    Row{P::Attempting, E::Leave, A::Close, P::Closed},
    // Between attempts.
    Row{P::Pausing, E::PauseElapsed, A::StartAttempt, P::Attempting},
    Row{P::Pausing, E::LeaveDisconnect, A::EndRoom, P::Closed},
    Row{P::Pausing, E::Leave, A::Close, P::Closed},
};

}  // namespace

Transition lookupTransition(SessionPhase phase, SessionEvent event) {
  for (const Row& row : kTable) {
    if (row.phase == phase && row.event == event) return {row.action, row.next};
  }
  return {A::None, phase};
}

SessionAction RecoveryMachine::handle(SessionEvent event, util::TimePoint now) {
  const Transition row = lookupTransition(mPhase, event);
  const P from = mPhase;
  mPhase = row.next;
  switch (row.action) {
    case A::ArmGrace:
      if (event == E::PublisherLost) mGraceRejoin = true;
      return A::ArmGrace;
    case A::BeginEpisode: {
      const bool rejoin = mResumeDisabled || event == E::LeaveReconnect ||
                          (event == E::GraceElapsed && mGraceRejoin);
      mGraceRejoin = false;
      mPauseUntil.reset();
      mPolicy.begin(rejoin ? AttemptKind::Rejoin : AttemptKind::Resume, now);
      return A::BeginEpisode;
    }
    case A::StartAttempt: {
      if (from == P::Pausing) {
        mPauseUntil.reset();
        return A::StartAttempt;
      }
      // The current attempt failed: the policy says when the next is due, if any.
      const std::optional<util::TimePoint> next = mPolicy.fail(now);
      if (!next) {
        mPhase = P::Closed;
        return A::EndRoom;
      }
      if (*next > now) {
        mPhase = P::Pausing;
        mPauseUntil = next;
        return A::Pause;
      }
      return A::StartAttempt;
    }
    case A::Recovered:
      mPolicy.succeed();
      return A::Recovered;
    case A::EndRoom:
    case A::Close:
    case A::FailJoin:
    case A::DisconnectFailJoin:
      mPolicy.stop();
      mPauseUntil.reset();
      mGraceRejoin = false;
      return row.action;
    default:
      return row.action;
  }
}

std::string_view toString(SessionPhase phase) {
  switch (phase) {
    case P::Idle: return "idle";
    case P::Joining: return "joining";
    case P::Connected: return "connected";
    case P::Attempting: return "attempting";
    case P::Pausing: return "pausing";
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
    case E::IceFailed: return "ice failed";
    case E::PublisherLost: return "publisher lost";
    case E::SubscriberLost: return "subscriber lost";
    case E::GraceElapsed: return "grace elapsed";
    case E::PauseElapsed: return "pause elapsed";
    case E::Leave: return "leave";
  }
  return "?";
}

std::string_view toString(SessionAction action) {
  switch (action) {
    case A::None: return "none";
    case A::StartJoin: return "start join";
    case A::CompleteJoin: return "complete join";
    case A::FailJoin: return "fail join";
    case A::DisconnectFailJoin: return "disconnect, fail join";
    case A::BeginEpisode: return "begin episode";
    case A::StartAttempt: return "start attempt";
    case A::Pause: return "pause";
    case A::Recovered: return "recovered";
    case A::EndRoom: return "end room";
    case A::ArmGrace: return "arm grace";
    case A::Close: return "close";
  }
  return "?";
}

}  // namespace lk
