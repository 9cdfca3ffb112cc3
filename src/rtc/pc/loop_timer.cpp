/*
 * Serves many owners' deadlines from one timer, armed for the earliest entry in the map. Each
 * change through set() re-arms it, and a firing calls the owners that are due.
 */
#include "rtc/pc/loop_timer.h"

#include <vector>

namespace rtc {

boost::asio::execution_context::id LoopTimer::id;

LoopTimer::LoopTimer(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context), mTimer(static_cast<boost::asio::io_context&>(context)) {}

void LoopTimer::set(Owner* owner, std::optional<util::TimePoint> at) {
  auto it = mEntries.find(owner);
  if (!at) {
    if (it == mEntries.end()) return;
    mEntries.erase(it);
  } else if (it == mEntries.end()) {
    mEntries.emplace(owner, *at);
  } else if (it->second == *at) {
    return;
  } else {
    it->second = *at;
  }
  rearm();
}

void LoopTimer::shutdown() {
  mEntries.clear();
  mTimer.cancel();
}

void LoopTimer::rearm() {
  if (mFiring) return;  // fireDue re-arms once, after all
  std::optional<util::TimePoint> next;
  for (const auto& [owner, at] : mEntries) {
    if (!next || at < *next) next = at;
  }
  mTimer.arm(next, [this] { fireDue(); });
}

// A deadline fires once; its owner sets the next one.
void LoopTimer::fireDue() {
  const util::TimePoint now = util::Clock::now();
  std::vector<Owner*> due;
  mFiring = true;
  for (const auto& [owner, at] : mEntries) {
    // Gathered first, because the callbacks may change mEntries through set().
    if (at <= now) due.push_back(owner);
  }
  for (Owner* owner : due) {
    auto it = mEntries.find(owner);
    // An earlier callback may have removed or postponed this owner, so its entry is checked again
    // before the pointer is used.
    if (it == mEntries.end() || it->second > now) continue;
    // Erased before the call; erasing afterwards would delete a deadline the owner sets inside it.
    mEntries.erase(it);
    owner->onLoopTimer();
  }
  mFiring = false;
  rearm();
}

}  // namespace rtc
