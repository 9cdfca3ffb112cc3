// The user data a session sends: the admission of each message, the queue of those not taken
// yet, how long each has waited without a connected publishing transport, their reliable
// numbering and acknowledgement (ReliableData), and the channels they go out on.
//
// A caller is never held by an outage. A message is, in order:
//   admitted — publish() returns control through `admitted`. At once, unless the queue is full
//     while the transport is connected: then it waits for acknowledgements to make room
//     (back-pressure for a burst), for as long as that takes;
//   taken — numbered into ReliableData (or, lossy, sent); `done` runs with success. This happens
//     as soon as the transport is connected;
//   or refused — `done` runs with the reason: at once when it is too large, when the queue is full
//     while the transport is down, when our leave has begun or the room has ended; later when it
//     has waited kDataConnectTimeout of outage in all (outages add up, connected time does not
//     count), or when the room ends or our leave finishes before it was taken.
// Taken messages are ReliableData's: kept until acknowledged, sent again after a resume or a
// rejoin. So nothing admitted is lost silently while the room lives.
//
// The session tells the publisher what becomes of the transport; serve() then takes what can go
// and refuses what has run out of time, and deadline() says when it next has to look.
//
// Threads: the session's event loop only. Completions run from inside the calls that settle
// them, after the message has left the queue; they must not call back into the publisher.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lk/reliable_data.h"
#include "util/clock.h"
#include "util/error.h"

namespace rtc {
class Transport;
}

namespace lk {

// How long, in all, a message waits for a connected publishing transport before it is refused.
inline constexpr std::chrono::seconds kDataConnectTimeout{5};
// Reliable data handed to the channel and not yet taken by the SCTP stack (which buffers 256 KiB of
// its own); beyond it messages wait in ReliableData.
inline constexpr size_t kMaxChannelBacklog = 256 * 1024;
// The words a message that found no connected transport is refused with.
inline constexpr const char* kDataNotConnected = "could not connect after timeout";

inline constexpr const char* kReliableLabel = "_reliable";
inline constexpr const char* kLossyLabel = "_lossy";

class DataPublisher {
 public:
  using Done = std::function<void(util::Error)>;
  using Admitted = std::function<void()>;

  explicit DataPublisher(std::function<util::TimePoint()> now) : mNow(std::move(now)) {}
  ~DataPublisher();  // refuses what still waits
  DataPublisher(const DataPublisher&) = delete;
  DataPublisher& operator=(const DataPublisher&) = delete;

  // One user message. admitted runs once (see above); done runs once with the verdict, before
  // admitted when both are due together.
  void publish(std::vector<uint8_t> payload, bool reliable, Admitted admitted, Done done);

  // --- What the session reports --------------------------------------------------------------
  // The publishing transport, or none (its channels are then closed and it is not connected).
  void attach(rtc::Transport* transport);
  void setConnected(bool connected);
  void channelOpened(const std::string& label);
  void channelClosed(const std::string& label);
  // The transport's SCTP stack acknowledged up to its message count; true when that settled
  // messages in flight.
  bool acknowledged(uint64_t messagesSent);
  // A resume: the server has every message up to lastSequence. Returns how many go again.
  size_t resumed(uint32_t lastSequence);
  // A full rejoin: what was not acknowledged goes again, renumbered. Returns how many.
  size_t rejoined();
  // Our leave has begun: new messages are refused; those waiting may still be taken.
  void leaving();
  // The room has ended, or our leave is done: what waits is refused, and so is every new message.
  void end();

  // Takes what can go and refuses what has waited too long; run after every change.
  void serve();
  // When serve() has to run next, if a message waits with its outage clock running.
  std::optional<util::TimePoint> deadline() const;

  bool reliableOpen() const { return mReliableOpen; }
  // Nothing waits to be taken and everything taken is acknowledged.
  bool idle() const { return mQueue.empty() && mReliable.idle(); }
  size_t waitingToBeTaken() const { return mQueue.size(); }
  const ReliableData& reliable() const { return mReliable; }

 private:
  struct Queued {
    std::vector<uint8_t> payload;
    bool reliable = false;
    Admitted admitted;  // empty once run
    Done done;
    util::Duration outageSpent{0};               // waited so far without a connected transport
    std::optional<util::TimePoint> outageSince;  // waiting without one since
    bool heldBack = false;                       // waited for ReliableData to make room
  };

  bool up() const { return mConnected && mTransport != nullptr && !mEnded; }
  void take();
  void holdOut();
  void finishFront(util::Error error);
  void settle(Queued queued, util::Error error);
  void flush();

  std::function<util::TimePoint()> mNow;
  ReliableData mReliable;
  std::deque<Queued> mQueue;  // admitted or held back, not taken yet; oldest first
  size_t mQueuedReliable = 0;  // reliable ones among them
  rtc::Transport* mTransport = nullptr;
  bool mConnected = false;
  bool mReliableOpen = false;
  bool mLossyOpen = false;
  bool mLeaving = false;
  bool mEnded = false;
};

}  // namespace lk
