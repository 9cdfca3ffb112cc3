/*
 * Moves user messages from publish() through mQueue into ReliableData or straight onto the lossy
 * channel. An accepted publish() ends in serve(), which picks take() while connected, holdOut()
 * during an outage, and fails the whole queue after end(). Reliable payloads go from ReliableData
 * to the transport in flush(). attach() and setConnected() only record state, so serve() has to
 * follow them.
 */
#include "lk/data_publisher.h"

#include <utility>

#include "lk/signal_messages.h"
#include "rtc/pc/transport.h"
#include "util/log.h"

namespace lk {

// Runs the done callbacks of waiting messages, so whatever they capture must still be alive here.
DataPublisher::~DataPublisher() { end(); }

void DataPublisher::publish(std::vector<uint8_t> payload, bool reliable, Admitted admitted, Done done) {
  if (mEnded || mLeaving) {
    done(util::fail(kDataNotConnected));
    admitted();
    return;
  }
  // The number it will get, unless a rejoin renumbers it (never upwards).
  const uint32_t sequence = reliable ? mReliable.nextSequence() + static_cast<uint32_t>(mQueuedReliable) : 0;
  // The sequence counts towards the encoded size: with nextSequence() at 10 and 3 reliable
  // messages queued, 13 is used.
  const size_t size = userDataPacketSize(payload.size(), sequence);
  const uint64_t limit = mTransport ? mTransport->maxMessageSize() : rtc::kMaxDataMessageSize;
  if (size > limit) {
    done(util::fail("data packet of " + std::to_string(size) +
                    " bytes exceeds the data channel's maximum message size of " + std::to_string(limit) + " bytes"));
    admitted();
    return;
  }
  // Raised only after the sequence above is computed; settle() lowers it again, whether the
  // message is taken or refused.
  if (reliable) ++mQueuedReliable;
  mQueue.push_back(Queued{std::move(payload), reliable, std::move(admitted), std::move(done), {}, {}, false});
  serve();
}

void DataPublisher::serve() {
  if (mEnded) {
    while (!mQueue.empty()) finishFront(util::fail(kDataNotConnected));
  } else if (up()) {
    take();
  } else {
    holdOut();
  }
}

// Connected: what waits is taken in order, as far as ReliableData has room.
void DataPublisher::take() {
  // Connected: every outage clock stands still.
  const util::TimePoint now = mNow();
  // Covers the whole queue, since messages left behind by a full ReliableData must stop their
  // clocks too. One that spent 2 s in this outage has 3 s left for the next.
  for (Queued& queued : mQueue) {
    if (queued.outageSince) {
      queued.outageSpent += now - *queued.outageSince;
      queued.outageSince.reset();
    }
  }
  while (!mQueue.empty()) {
    Queued& front = mQueue.front();
    util::Error error;
    if (front.reliable) {
      if (!mReliable.hasRoomFor(front.payload.size())) {  // acknowledgements make room
        if (!front.heldBack) {
          front.heldBack = true;
          util::logDebug("data waits for room: " + std::to_string(mReliable.waiting() + mReliable.inFlight()) +
                         " messages not yet acknowledged");
        }
        // Stopping here instead of skipping ahead keeps the order; lossy messages behind this one
        // wait as well.
        break;
      }
      error = mReliable.accept(std::move(front.payload));
      flush();
    } else if (mLossyOpen) {
      error = mTransport->sendData(kLossyLabel, encodeUserDataPacket(front.payload, 0));  // lossy may be lost
    }
    // Pops the entry, so the reference front must not be used after this.
    finishFront(std::move(error));
  }
}

// Not connected: every clock runs; what has waited long enough is refused, oldest first, and
// what was held back for room is let go or, with no room, refused, so nobody waits through an
// outage.
void DataPublisher::holdOut() {
  const util::TimePoint now = mNow();
  for (Queued& queued : mQueue) {
    // Only a stopped clock is started, so repeated calls during one outage do not restart the
    // wait.
    if (!queued.outageSince) queued.outageSince = now;
  }
  // Checking the front is enough: a later message cannot have waited longer. With 2 s spent
  // earlier, it is refused once this outage reaches 3 s.
  while (!mQueue.empty() &&
         mQueue.front().outageSpent + (now - *mQueue.front().outageSince) >= kDataConnectTimeout) {
    finishFront(util::fail(kDataNotConnected));
  }
  // Messages ahead in the queue are not in ReliableData yet, so their number and bytes are added
  // when asking whether there is room for the next.
  size_t aheadMessages = 0;
  size_t aheadBytes = 0;
  for (size_t i = 0; i < mQueue.size();) {
    Queued& queued = mQueue[i];
    if (queued.admitted) {
      if (!mReliable.hasRoomFor(queued.payload.size(), aheadMessages, aheadBytes)) {
        // Moved out before the erase, so its callbacks run with the queue already consistent; i
        // stays put because the next message slides into its place.
        Queued refused = std::move(queued);
        mQueue.erase(mQueue.begin() + static_cast<std::ptrdiff_t>(i));
        settle(std::move(refused), util::fail(kDataNotConnected));
        continue;
      }
      // Emptied before the call, so settle() cannot admit the same message twice.
      std::exchange(queued.admitted, nullptr)();
    }
    ++aheadMessages;
    aheadBytes += queued.payload.size();
    ++i;
  }
}

void DataPublisher::finishFront(util::Error error) {
  Queued done = std::move(mQueue.front());
  mQueue.pop_front();
  settle(std::move(done), std::move(error));
}

// The message has left the queue: its verdict, then (if it was still held) its admission.
void DataPublisher::settle(Queued queued, util::Error error) {
  if (queued.reliable) --mQueuedReliable;
  queued.done(std::move(error));
  if (queued.admitted) queued.admitted();
}

std::optional<util::TimePoint> DataPublisher::deadline() const {
  if (mQueue.empty() || !mQueue.front().outageSince) return std::nullopt;
  const Queued& front = mQueue.front();
  // An outage that began at 100 s, for a message with 2 s already spent, gives 103 s.
  return *front.outageSince + (kDataConnectTimeout - front.outageSpent);
}

// Hands waiting reliable messages to the channel, in order, while it takes them.
void DataPublisher::flush() {
  // The backlog is checked before each send, so one message may carry it past the limit.
  while (mTransport && mReliableOpen && mTransport->dataBufferedAmount() < kMaxChannelBacklog) {
    const ReliableData::Message* message = mReliable.nextWaiting();
    if (!message) return;
    // On an error handed() is not called, so the message stays next and a later flush() tries it
    // again.
    if (auto error = mTransport->sendData(kReliableLabel, encodeUserDataPacket(message->payload, message->sequence))) {
      util::logWarn("reliable data waits: " + error.message());
      return;
    }
    mReliable.handed(mTransport->dataMessagesSent());
  }
}

void DataPublisher::attach(rtc::Transport* transport) {
  mTransport = transport;
  // Channels belong to one transport, so a replacement needs its own channelOpened() calls before
  // anything is sent.
  mReliableOpen = false;
  mLossyOpen = false;
  if (!transport) mConnected = false;
}

void DataPublisher::setConnected(bool connected) { mConnected = connected; }

void DataPublisher::channelOpened(const std::string& label) {
  if (label == kReliableLabel) {
    mReliableOpen = true;
    // Messages may have been accepted while the channel was closed, because up() does not look at
    // channels.
    flush();
  } else if (label == kLossyLabel) {
    mLossyOpen = true;
  }
}

void DataPublisher::channelClosed(const std::string& label) {
  if (label == kReliableLabel) mReliableOpen = false;
  if (label == kLossyLabel) mLossyOpen = false;
}

bool DataPublisher::acknowledged(uint64_t messagesSent) {
  const size_t inFlight = mReliable.inFlight();
  mReliable.acknowledged(messagesSent);
  flush();
  return mReliable.inFlight() < inFlight;
}

size_t DataPublisher::resumed(uint32_t lastSequence) {
  const size_t again = mReliable.afterResume(lastSequence);
  flush();
  return again;
}

// No flush here: the messages go out with the next one, such as when the reliable channel opens.
size_t DataPublisher::rejoined() { return mReliable.afterRejoin(); }

void DataPublisher::leaving() { mLeaving = true; }

void DataPublisher::end() {
  // Set before serve(), which then refuses the queue instead of taking from it.
  mEnded = true;
  serve();
}

}  // namespace lk
