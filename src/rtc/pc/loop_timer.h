// One Asio timer per event loop, armed for the earliest deadline of every owner on it (the peer
// connections). Asio moves the loop's system timer only when a wait becomes the earliest of all:
// when one connection's deadline moved later (a busy SCTP tick no longer needed) to an instant
// another connection already waits for (both tick on the shared grid), the system timer stayed at
// the old time and the loop woke for nothing. With one wait for all, a later earliest deadline
// re-arms the system timer.
//
// Threads: the io_context's thread only.
#pragma once

#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared first

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>

#include "net/deadline_timer.h"
#include "util/clock.h"

namespace rtc {

class LoopTimer final : public boost::asio::execution_context::service {
 public:
  class Owner {
   public:
    // The owner's deadline has passed; it is gone now, and the owner sets the next one.
    virtual void onLoopTimer() = 0;

   protected:
    ~Owner() = default;
  };

  using key_type = LoopTimer;
  static boost::asio::execution_context::id id;

  explicit LoopTimer(boost::asio::execution_context& context);

  // The loop's one timer (made on first use).
  static LoopTimer& of(boost::asio::io_context& io) { return boost::asio::use_service<LoopTimer>(io); }

  // `owner`'s deadline (none: nothing due, or the owner goes away). Owners may set, remove or go
  // away while others fire.
  void set(Owner* owner, std::optional<util::TimePoint> at);

 private:
  void shutdown() override;
  void rearm();
  void fireDue();

  net::DeadlineTimer mTimer;
  std::map<Owner*, util::TimePoint> mEntries;  // a few: one per peer connection
  bool mFiring = false;
};

}  // namespace rtc
