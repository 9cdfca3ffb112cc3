// The messages of one SCTP association waiting for usrsctp to take them, and which of the messages
// handed over the peer has acknowledged. Pure bookkeeping: no usrsctp, no clock; the association
// feeds it what usrsctp did and said.
//
// How acknowledgements are known. usrsctp has no per-message acknowledgement; what it says is
//  - after every SACK, the free space of its send buffer (the send callback): its size less the
//    user bytes it still holds, queued or sent and not acknowledged;
//  - SCTP_SEND_FAILED_EVENT for every piece of a message it abandons (partial reliability,
//    RFC 3758) with the piece's user bytes;
//  - SCTP_SENDER_DRY_EVENT once it holds nothing at all.
// The bytes handed to usrsctp are numbered in the order handed over; a message is acknowledged
// once the peer has acknowledged every byte up to its end. The count is exact at sender-dry, and
// in between it never runs ahead of the peer, because
//  1. usrsctp gives a DATA chunk's bytes back only when the cumulative TSN ack passes it (NR-SACK
//     is off) or when it abandons the chunk;
//  2. TSNs are given in the order the bytes were handed over: the association runs usrsctp's
//     first-come-first-served stream scheduler, and a message handed over in pieces (explicit
//     EOR) holds the scheduler until its last piece;
// so "handed − held" is the cumulative ack point plus the abandoned bytes beyond it, and taking
// off every byte abandoned since the last sender-dry leaves a point at or before the cumulative
// ack point. Abandoned bytes before it only make the count lag, until the sender runs dry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "rtc/sctp/dcep_message.h"

namespace rtc {

class SctpSendQueue {
 public:
  // A message waiting for usrsctp to take it, possibly partly taken already.
  struct Message {
    uint16_t streamId = 0;
    Ppid ppid = Ppid::kBinary;
    bool unordered = false;
    std::optional<uint32_t> maxRetransmits;
    std::optional<uint32_t> maxLifetimeMs;
    std::vector<uint8_t> data;
    size_t offset = 0;  // bytes usrsctp has taken
  };

  // sendBufferSize: usrsctp's SO_SNDBUF; 0 if unknown, and then only sender-dry acknowledges.
  explicit SctpSendQueue(uint32_t sendBufferSize = 0) : mSendBufferSize(sendBufferSize) {}

  // Queues a message. User messages (every PPID but DCEP's) are the ones acknowledgements count.
  void push(Message message);
  bool empty() const { return mQueue.empty(); }
  size_t size() const { return mQueue.size(); }
  // The oldest message; only while !empty().
  Message& front() { return mQueue.front(); }
  bool hasQueued(uint16_t streamId) const;
  // Bytes queued and not yet taken by usrsctp.
  size_t bufferedAmount() const { return mBufferedAmount; }
  // Drops everything queued (the association ended); what was handed over stays counted.
  void clear();

  // usrsctp took `bytes` more of the front message; it leaves the queue once taken whole.
  void taken(size_t bytes);
  // usrsctp refused the rest of the front message for good: it leaves the queue, and counts as
  // acknowledged with the bytes handed before it.
  void refused();

  // Every byte handed over so far (the numbering of the acknowledgement accounting).
  uint64_t handedBytes() const { return mHandedBytes; }
  // usrsctp's free send-buffer space after a SACK, and handedBytes() when usrsctp said so.
  void onSendSpace(uint32_t freeBytes, uint64_t handedThen);
  // usrsctp abandoned `bytes` user bytes of a message handed over.
  void onAbandoned(uint64_t bytes);
  // usrsctp held nothing when handedBytes() was `handedThen`.
  void onSenderDry(uint64_t handedThen);

  // User messages handed over (whole, or refused) so far, and of those, how many from the first
  // on the peer has acknowledged.
  uint64_t messagesHanded() const { return mMessagesHanded; }
  uint64_t messagesAcknowledged() const { return mMessagesHanded - mUnacknowledgedEnds.size(); }
  // Something handed over is not acknowledged yet, as far as usrsctp has said.
  bool awaitingAcknowledgement() const { return !mDry; }

 private:
  void acknowledgeUpTo(uint64_t bytes);
  void retireFront();

  uint32_t mSendBufferSize;
  std::deque<Message> mQueue;
  size_t mBufferedAmount = 0;
  uint64_t mHandedBytes = 0;
  uint64_t mMessagesHanded = 0;
  // Where each user message handed over whole and not yet acknowledged ends, oldest first.
  std::deque<uint64_t> mUnacknowledgedEnds;
  uint64_t mAcknowledgedBytes = 0;
  uint64_t mAbandonedSinceDry = 0;
  bool mDry = true;
};

}  // namespace rtc
