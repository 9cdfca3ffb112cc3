// OpenSSL's DTLS timer and usrsctp's retransmission bookkeeping read the wall clock through
// gettimeofday, while our engines run on the clock their owner hands them. A test binary that
// drives an engine with a fake clock includes this header in exactly one source file: it answers
// gettimeofday from the fake clock while a FakeWallClock is alive, so the libraries see the same
// time pass as the engine does (and the real time otherwise).
#pragma once

#include <sys/time.h>
#include <time.h>

#include <chrono>

#include "util/clock.h"

namespace fakes {

inline const util::TimePoint* gWallClockSource = nullptr;
inline util::Duration gWallClockStep{};  // a step of the system clock against the fake one

// While alive, gettimeofday reads `now` (plus any step set on it).
class FakeWallClock {
 public:
  explicit FakeWallClock(const util::TimePoint& now) { gWallClockSource = &now; }
  ~FakeWallClock() {
    gWallClockSource = nullptr;
    gWallClockStep = {};
  }
  FakeWallClock(const FakeWallClock&) = delete;
  FakeWallClock& operator=(const FakeWallClock&) = delete;
  void step(util::Duration by) { gWallClockStep = by; }
};

}  // namespace fakes

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict /*tz*/) noexcept {
  using namespace std::chrono;
  if (fakes::gWallClockSource != nullptr) {
    const auto micros =
        duration_cast<microseconds>(fakes::gWallClockSource->time_since_epoch() + fakes::gWallClockStep).count();
    tv->tv_sec = static_cast<time_t>(micros / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return 0;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
  return 0;
}
