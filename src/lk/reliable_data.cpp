/*
 * Messages move between two queues, both oldest first, and one byte count covers both, so it
 * changes only when a message is accepted or dropped for good.
 */
#include "lk/reliable_data.h"

#include <string>

namespace lk {

bool ReliableData::hasRoomFor(size_t bytes, size_t aheadMessages, size_t aheadBytes) const {
  if (idle() && aheadMessages == 0) return true;
  return mWaiting.size() + mInFlight.size() + aheadMessages < kMaxMessages &&
         mBytes + aheadBytes + bytes <= kMaxBytes;
}

util::Error ReliableData::accept(std::vector<uint8_t> payload) {
  if (!hasRoomFor(payload.size())) {
    return util::fail("reliable data queue full (" + std::to_string(mWaiting.size() + mInFlight.size()) +
                      " messages, " + std::to_string(mBytes) + " bytes)");
  }
  // Counted before the move below, which leaves payload empty.
  mBytes += payload.size();
  mWaiting.push_back(Message{mNextSequence++, std::move(payload), 0});
  return {};
}

void ReliableData::handed(uint64_t handedAs) {
  if (mWaiting.empty()) return;
  Message message = std::move(mWaiting.front());
  mWaiting.pop_front();
  message.handedAs = handedAs;
  mInFlight.push_back(std::move(message));
}

void ReliableData::acknowledged(uint64_t upTo) {
  // Relies on handedAs rising along the queue: with 3, 4, 6 in flight, upTo 4 drops two and stops
  // at 6.
  while (!mInFlight.empty() && mInFlight.front().handedAs <= upTo) {
    mBytes -= mInFlight.front().payload.size();
    mInFlight.pop_front();
  }
}

size_t ReliableData::afterResume(uint32_t lastSequence) {
  size_t again = 0;
  while (!mInFlight.empty()) {
    // Taken from the back and pushed to the front, so in flight 5, 6 and waiting 7 become 5, 6, 7.
    Message message = std::move(mInFlight.back());
    mInFlight.pop_back();
    if (message.sequence <= lastSequence) {
      mBytes -= message.payload.size();
      continue;
    }
    message.handedAs = 0;
    mWaiting.push_front(std::move(message));
    ++again;
  }
  return again;
}

size_t ReliableData::afterRejoin() {
  while (!mInFlight.empty()) {
    mWaiting.push_front(std::move(mInFlight.back()));
    mInFlight.pop_back();
  }
  // With three messages kept they become 1 to 3, and the next accepted gets 4.
  mNextSequence = 1;
  for (Message& message : mWaiting) {
    message.sequence = mNextSequence++;
    message.handedAs = 0;
  }
  return mWaiting.size();
}

}  // namespace lk
