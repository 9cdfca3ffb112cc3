// When usrsctp's timers must run for one association. usrsctp 0.9.5 keeps its timers to itself
// (no "next deadline" to ask for) and counts them in milliseconds (hz 1000), so the association
// runs them on a tick, as often as the timers that may be pending need:
//  - T1-init and T1-cookie while connecting, T3-rtx (with the zero-window probe and the
//    FORWARD-TSN of partial reliability) while any byte handed over is unacknowledged, the
//    stream-reset timer while a reset request is outstanding, and our own retry of a send queue
//    or a reset waiting for usrsctp's room: every kRunningTick, so none runs more than that late
//    (usrsctp's own timer thread ticks every 10 ms too);
//  - otherwise only the heartbeat timer (every 10 s) is pending: ticks on the process's quiet grid
//    (util::kQuietGrid), together with every other association and the other periodic work.
// The delayed-SACK timer never runs: the association asks usrsctp to acknowledge every packet
// carrying data at once (SCTP_DELAYED_SACK, sack_freq 1). We receive little data (DCEP
// acknowledgements and the occasional message), so this costs few packets, and an association
// that only receives stays idle. Shutdown timers never run: closing aborts.
#pragma once

#include <chrono>

#include "util/clock.h"

namespace rtc {

struct SctpActivity {
  bool connecting = false;        // INIT or COOKIE-ECHO may need resending
  bool unacknowledged = false;    // usrsctp holds data the peer has not acknowledged
  bool sendQueued = false;        // messages wait for room in usrsctp's send buffer
  bool resetsOutstanding = false; // a stream reset requested, waiting to be asked, or unconfirmed
};

inline constexpr std::chrono::milliseconds kSctpRunningTick{10};
inline constexpr std::chrono::seconds kSctpIdleGrid = util::kQuietGrid;

// Whether any of usrsctp's timers but the heartbeat may be pending.
inline bool isRunning(const SctpActivity& a) {
  return a.connecting || a.unacknowledged || a.sendQueued || a.resetsOutstanding;
}

// The next tick after the one at `lastTick`.
inline util::TimePoint nextSctpTick(util::TimePoint lastTick, const SctpActivity& activity) {
  if (isRunning(activity)) return lastTick + kSctpRunningTick;
  return util::nextGridPoint(lastTick, kSctpIdleGrid);
}

}  // namespace rtc
