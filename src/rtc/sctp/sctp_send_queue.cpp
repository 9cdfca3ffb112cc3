/*
 * Keeps a FIFO of messages beside running counts of bytes waiting, handed over and acknowledged. A
 * message leaves the front when its last byte is taken or when it is refused; unless it is DCEP,
 * its end position then waits until the acknowledged count reaches it. Callers must check empty()
 * before taken() or refused().
 */
#include "rtc/sctp/sctp_send_queue.h"

#include <algorithm>
#include <cassert>

namespace rtc {

void SctpSendQueue::push(Message message) {
  // Must come before the move, which empties the vector.
  mBufferedAmount += message.data.size() - message.offset;
  mQueue.push_back(std::move(message));
}

bool SctpSendQueue::hasQueued(uint16_t streamId) const {
  return std::any_of(mQueue.begin(), mQueue.end(), [streamId](const Message& m) { return m.streamId == streamId; });
}

void SctpSendQueue::clear() {
  mQueue.clear();
  mBufferedAmount = 0;
}

void SctpSendQueue::taken(size_t bytes) {
  assert(!mQueue.empty());
  Message& message = mQueue.front();
  assert(bytes <= message.data.size() - message.offset);
  if (bytes == 0) return;
  mDry = false;
  message.offset += bytes;
  mBufferedAmount -= bytes;
  mHandedBytes += bytes;
  if (message.offset == message.data.size()) retireFront();
}

void SctpSendQueue::refused() {
  assert(!mQueue.empty());
  Message& message = mQueue.front();
  mBufferedAmount -= message.data.size() - message.offset;
  retireFront();
}

void SctpSendQueue::retireFront() {
  if (mQueue.front().ppid != Ppid::kDcep) {
    ++mMessagesHanded;
    // A refused message is done once everything handed before it is: it ends where they end.
    if (mHandedBytes > mAcknowledgedBytes) {
      // mHandedBytes never falls, so the ends stay sorted and acknowledgeUpTo can stop at the
      // first one beyond its point.
      mUnacknowledgedEnds.push_back(mHandedBytes);
    }
  }
  mQueue.pop_front();
}

void SctpSendQueue::acknowledgeUpTo(uint64_t bytes) {
  mAcknowledgedBytes = std::max(mAcknowledgedBytes, bytes);
  while (!mUnacknowledgedEnds.empty() && mUnacknowledgedEnds.front() <= mAcknowledgedBytes) {
    mUnacknowledgedEnds.pop_front();
  }
}

void SctpSendQueue::onSendSpace(uint32_t freeBytes, uint64_t handedThen) {
  if (mSendBufferSize == 0) return;
  // The min keeps the subtraction from wrapping. Size 1000 with 700 free holds 300; with 900
  // handed and 100 abandoned, bytes up to 500 are acknowledged.
  const uint64_t held = mSendBufferSize - std::min(freeBytes, mSendBufferSize);
  // More held than handed: usrsctp counts something of its own; nothing to learn.
  if (held + mAbandonedSinceDry > handedThen) return;
  acknowledgeUpTo(handedThen - held - mAbandonedSinceDry);
}

void SctpSendQueue::onAbandoned(uint64_t bytes) { mAbandonedSinceDry += bytes; }

void SctpSendQueue::onSenderDry(uint64_t handedThen) {
  acknowledgeUpTo(handedThen);
  mAbandonedSinceDry = 0;
  // Bytes handed over since that report keep the queue waiting.
  mDry = handedThen == mHandedBytes;
}

}  // namespace rtc
