// The room session's rules: in which phase it is, and what each event does there. The whole
// policy is the table in recovery_machine.cpp, one row per (phase, event); a status line is
// written because a row says so. RecoveryPolicy counts the attempts of an episode and their pauses.
//
// Phases: Idle → Joining → Connected ⇄ (Attempting ⇄ Pausing) → Closed.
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
//  - Failures that arrive while no episode can start are re-examined by the session when the
//    phase returns to Connected.
//
// Pure: no I/O, the caller's clock. Threads: the session's event loop only.
#pragma once

#include <optional>
#include <string_view>

#include "lk/recovery_policy.h"
#include "util/clock.h"

namespace lk {

enum class SessionPhase { Idle, Joining, Connected, Attempting, Pausing, Closed };

enum class SessionEvent {
  Join,              // the first join was asked for
  AttemptSucceeded,  // the current join or attempt reached its goal
  AttemptFailed,     // it failed: refused, timed out, or its signalling could not connect
  SignalLost,        // the current signalling connection closed
  LeaveResume,       // server leave, action RESUME
  LeaveReconnect,    // server leave, action RECONNECT
  LeaveDisconnect,   // server leave, action DISCONNECT
  IceFailed,         // ICE failed on either transport
  PublisherLost,     // the publisher's DTLS failed or closed, or its data channel went
  SubscriberLost,    // the subscriber's DTLS failed or closed
  GraceElapsed,      // the grace after a transport loss passed without a server leave
  PauseElapsed,      // the pause before the next attempt passed
  Leave,             // our own leave
};

enum class SessionAction {
  None,
  StartJoin,           // connect the signalling for the first join
  CompleteJoin,        // the join call returns success
  FailJoin,            // the join call returns the error
  DisconnectFailJoin,  // raise "disconnected", then fail the join
  BeginEpisode,        // raise "reconnecting", then start attempt 0 (attempt() and kind() say which)
  StartAttempt,        // start the next attempt of the running episode
  Pause,               // wait until pauseUntil(), then PauseElapsed
  Recovered,           // raise "reconnected"
  EndRoom,             // close everything, raise "disconnected"
  ArmGrace,            // start the grace timer (if not running)
  Close,               // close everything without an event (our own leave)
};

struct Transition {
  SessionAction action = SessionAction::None;
  SessionPhase next = SessionPhase::Idle;
};

// The table itself, for tests and for reading: what (phase, event) does before the attempt
// count is consulted. An AttemptFailed row in Attempting says StartAttempt; the machine turns it
// into Pause or EndRoom as the policy decides.
Transition lookupTransition(SessionPhase phase, SessionEvent event);

std::string_view toString(SessionPhase phase);
std::string_view toString(SessionEvent event);
std::string_view toString(SessionAction action);

class RecoveryMachine {
 public:
  // The server's join response may disable resuming: every attempt is then a full rejoin.
  void setResumeDisabled(bool disabled) { mResumeDisabled = disabled; }

  // Applies the table and the attempt policy; the phase is the row's next phase afterwards.
  SessionAction handle(SessionEvent event, util::TimePoint now);

  SessionPhase phase() const { return mPhase; }
  int attempt() const { return mPolicy.attempt(); }
  AttemptKind kind() const { return mPolicy.kind(); }
  std::optional<util::TimePoint> pauseUntil() const { return mPauseUntil; }

 private:
  SessionPhase mPhase = SessionPhase::Idle;
  RecoveryPolicy mPolicy;
  bool mResumeDisabled = false;
  bool mGraceRejoin = false;  // a publisher loss is waiting in the grace: the episode rejoins
  std::optional<util::TimePoint> mPauseUntil;
};

}  // namespace lk
