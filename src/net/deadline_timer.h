// One Asio timer kept at an engine's next deadline: arming it again for the deadline it already
// waits for changes nothing (no system call, no new wait); none disarms it.
//
// Threads: the io_context's thread only. A deadline fires once: `fire` runs on the loop, and the
// owner arms the next one. Once the timer is destroyed or re-armed, the handler of the wait it
// replaced touches nothing of it.
#pragma once

#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared first

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "util/clock.h"

namespace net {

class DeadlineTimer {
 public:
  explicit DeadlineTimer(boost::asio::io_context& io) : mTimer(io) {}

  // fire: a handler to run at `at`; whatever it captures keeps this timer's owner alive while it
  // waits, if the owner needs that.
  template <typename Fire>
  void arm(std::optional<util::TimePoint> at, Fire fire) {
    if (at == mArmedAt) return;
    mArmedAt = at;
    if (!at) {
      mTimer.cancel();
      return;
    }
    mTimer.expires_at(*at);  // cancels the wait in flight
    mTimer.async_wait([this, fire = std::move(fire)](const boost::system::error_code& ec) mutable {
      if (ec) return;  // cancelled or destroyed: this timer may be gone, touch nothing
      mArmedAt.reset();
      fire();
    });
  }

  void cancel() {
    mArmedAt.reset();
    mTimer.cancel();
  }

 private:
  boost::asio::steady_timer mTimer;
  std::optional<util::TimePoint> mArmedAt;
};

}  // namespace net
