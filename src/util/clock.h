// The one clock every engine reads. Engines never call now() themselves: their owner passes the time
// in, so tests can drive them with a fake clock.
#pragma once

#include <chrono>

namespace util {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

}  // namespace util
