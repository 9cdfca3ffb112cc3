// Queue-then-flush (the engines' re-entrancy rule; see rtc/pc/transport.h): an engine queues the
// events a change produces and flushes them when the change is complete. What a listener's call
// back into the engine produces is queued behind the events still waiting and delivered by the
// flush already running, so every event arrives once, in order, and never inside a change.
#pragma once

#include <deque>
#include <utility>

namespace util {

template <typename Event>
class DeferredEvents {
 public:
  void push(Event event) { mEvents.push_back(std::move(event)); }
  // Drops what waits (the engine closed: nothing is reported after that).
  void clear() { mEvents.clear(); }
  bool empty() const { return mEvents.empty(); }
  // A flush is running (the caller is inside deliver).
  bool flushing() const { return mFlushing; }

  // Hands every waiting event to deliver(event), in order. Inside a flush (deliver called back
  // into the engine, which flushes again) it does nothing: the running flush delivers the rest.
  template <typename Deliver>
  void flush(Deliver&& deliver) {
    if (mFlushing) return;
    mFlushing = true;
    while (!mEvents.empty()) {
      Event event = std::move(mEvents.front());
      mEvents.pop_front();
      deliver(event);
    }
    mFlushing = false;
  }

 private:
  std::deque<Event> mEvents;
  bool mFlushing = false;
};

}  // namespace util
