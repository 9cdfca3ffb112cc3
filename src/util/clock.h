// The one clock every engine reads. Engines never call now() themselves: their owner passes the time
// in, so tests can drive them with a fake clock.
#pragma once

#include <chrono>

namespace util {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The first multiple of `grid` (counted from the clock's epoch) after `after`. Periodic work that
// can wait a little (keepalives, reports, idle ticks) lands on one grid, so that all of it shares
// one wake-up of the process instead of each running on a phase of its own.
inline TimePoint nextGridPoint(TimePoint after, Duration grid) {
  const auto since = after.time_since_epoch();
  return TimePoint{(since / grid + 1) * grid};
}

// The grid of the work that is due while nothing flows: idle SCTP ticks, consent checks, the
// sender-report check of a paused stream. Being due together, they wake the process once every
// two seconds when it is idle.
inline constexpr std::chrono::seconds kQuietGrid{2};

}  // namespace util
