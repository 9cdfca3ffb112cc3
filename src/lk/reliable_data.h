// The reliable data messages the program accepted and the room has not confirmed yet: their
// numbering, the messages waiting for the "_reliable" channel, and those handed to it that the
// server's SCTP stack has not acknowledged. Pure bookkeeping; the session moves messages between
// the states and owns the channel.
//
// A message is, in order: waiting (accepted, not handed to a channel) → in flight (handed to the
// channel of the current publisher transport) → gone (acknowledged). After a resume, in-flight
// messages the server says it has not seen go back to waiting with their numbers; after a full
// rejoin every message not acknowledged goes back to waiting, renumbered from 1 in the same order.
// So nothing the program was told is accepted is dropped while the room lives.
//
// Threads: the session's event loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "util/error.h"


namespace lk {

class ReliableData {
 public:
  // What may wait at once, counting what DataPublisher queued ahead: a station sends a message
  // every second or so, so this covers any burst it makes. Beyond it, on a connected transport
  // the next message waits with its sender (back-pressure); during an outage it is refused, so
  // memory stays bounded either way.
  static constexpr size_t kMaxMessages = 1024;
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;

  struct Message {
    uint32_t sequence = 0;         // the DataPacket sequence, from 1 on each join
    std::vector<uint8_t> payload;  // the user's bytes
    uint64_t handedAs = 0;         // in flight: the transport's message count after handing it
  };

  // Whether a message of this size fits within kMaxMessages and kMaxBytes, behind aheadMessages
  // of aheadBytes that are to be accepted first. Nothing kept: any size fits, so a message larger
  // than the byte bound still goes, alone.
  bool hasRoomFor(size_t bytes, size_t aheadMessages = 0, size_t aheadBytes = 0) const;
  // Takes one message, numbered next. Fails, keeping nothing, without room for it.
  util::Error accept(std::vector<uint8_t> payload);

  // The oldest waiting message, or null.
  const Message* nextWaiting() const { return mWaiting.empty() ? nullptr : &mWaiting.front(); }
  // The oldest waiting message went to the channel; handedAs identifies it for acknowledged().
  void handed(uint64_t handedAs);
  // The transport's SCTP stack acknowledged everything up to its message count: those are gone.
  void acknowledged(uint64_t upTo);

  // A resume: the server has every message up to lastSequence. In-flight messages after it wait
  // again (ahead of those already waiting); the rest are gone. Returns how many wait again.
  size_t afterResume(uint32_t lastSequence);
  // A full rejoin: every message not acknowledged waits again, renumbered from 1. Returns how many.
  size_t afterRejoin();

  // Nothing waiting and nothing in flight.
  bool idle() const { return mWaiting.empty() && mInFlight.empty(); }
  size_t waiting() const { return mWaiting.size(); }
  size_t inFlight() const { return mInFlight.size(); }
  uint32_t nextSequence() const { return mNextSequence; }

 private:
  std::deque<Message> mWaiting;
  std::deque<Message> mInFlight;
  size_t mBytes = 0;  // payload bytes waiting or in flight
  uint32_t mNextSequence = 1;
};

}  // namespace lk
