// The one owner of usrsctp's process-wide state.
//
// usrsctp is a whole SCTP stack with global state: one init, one timer wheel and one output callback
// shared by every association in the process (the publisher's and the subscriber's). SctpLibrary sets
// it up on first use (usrsctp_init_nothreads, AF_CONN only, no UDP encapsulation, our sysctls) and keeps
// it for the rest of the process (usrsctp cannot be initialised twice). Each association registers
// an Endpoint; usrsctp's output callback dispatches the packets it emits by that endpoint's address.
//
// Threads: every call must come from the owner's event-loop thread. usrsctp_init_nothreads still starts
// one internal "SCTP iterator" thread that waits on a condition variable; it runs none of our callbacks.
// Output and receive callbacks run on the thread that is inside a usrsctp call, which is ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "util/clock.h"

namespace rtc {

class SctpLibrary {
 public:
  // Receives the packets usrsctp emits for one registered address. Called from inside a usrsctp call:
  // the implementation must only queue the bytes and must not call into usrsctp.
  class Endpoint {
   public:
    virtual void onLowerOutput(const uint8_t* data, size_t size) = 0;

   protected:
    ~Endpoint() = default;
  };

  // The process's instance, set up on the first call.
  static std::shared_ptr<SctpLibrary> acquire();

  SctpLibrary(const SctpLibrary&) = delete;
  SctpLibrary& operator=(const SctpLibrary&) = delete;

  // The endpoint's address is what usrsctp_conninput and the AF_CONN sockaddr carry. An endpoint
  // stays registered until it deregisters; deregister before the endpoint goes away.
  void registerEndpoint(Endpoint* endpoint);
  void deregisterEndpoint(Endpoint* endpoint);

  // Runs usrsctp's timers up to `now`. usrsctp 0.9.5 has a single timer wheel and no way to ask for
  // its next deadline, so the owners call this on a short tick; the elapsed time is kept here, once for
  // the whole process, so that several associations ticking do not advance the wheel several times.
  // A time earlier than the last one only restarts the count.
  void advanceTimers(util::TimePoint now);

 private:
  SctpLibrary();
  static int onConnOutput(void* address, void* buffer, size_t length, uint8_t tos, uint8_t setDf);

  std::vector<Endpoint*> mEndpoints;  // a handful at most: a linear search is fine
  std::optional<util::TimePoint> mTimerClock;
  util::Duration mTimerCarry{};  // elapsed time below one millisecond, kept for the next call
};

}  // namespace rtc
