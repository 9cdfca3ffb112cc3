// Periodic work with a limit of its own on the process's grid (clock.h: nextGridPoint, kQuietGrid).
#pragma once

#include "util/clock.h"

namespace util {

// The last multiple of `grid` no later than `within` after `now`, or `now + within` when none lies
// after `now` (when `within` is shorter than the grid). For periodic work the other end expects
// within a time (a keepalive): it comes a little early and shares the grid's wake-up instead of
// waking the process on a phase of its own.
inline TimePoint lastGridPointWithin(TimePoint now, Duration within, Duration grid) {
  const TimePoint latest = now + within;
  const TimePoint onGrid{(latest.time_since_epoch() / grid) * grid};
  return onGrid > now ? onGrid : latest;
}

}  // namespace util
