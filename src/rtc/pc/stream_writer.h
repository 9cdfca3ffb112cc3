// The writing side of one stream (an ICE-TCP connection, a TURN server's TCP or TLS connection):
// one write in flight, what waits behind it bounded in bytes, and the end of the stream: what waits
// is written out (the engines' last words: DTLS close_notify, SCTP ABORT, a TURN Deallocate) for at
// most a time limit, then the owner shuts the stream.
//
// The writer is a member of the object that owns the stream; that object is shared with the
// handlers in flight (a weak reference given to start() is locked for each write and for the
// drain's timer), so a handler completing after the owner let go finds the writer and the stream
// alive.
//
// Threads: the io_context's thread only.
#pragma once

#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared first

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace rtc {

class StreamWriter {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;
  // Starts writing the whole buffer on the stream (boost::asio::async_write) and calls done once.
  using AsyncWrite = std::function<void(boost::asio::const_buffer bytes, Handler done)>;

  StreamWriter(boost::asio::io_context& io, size_t maxQueuedBytes) : mTimer(io), mMaxQueuedBytes(maxQueuedBytes) {}

  // The stream is up: what waits starts going out. owner: the object holding this writer and the
  // stream. onFailed: a write failed (never after stop() or during the drain).
  void start(AsyncWrite write, std::weak_ptr<void> owner, Handler onFailed);
  // Queues bytes behind the write in flight; false (nothing queued) when they would take the queue
  // above maxQueuedBytes.
  bool push(std::vector<uint8_t> bytes);
  bool empty() const { return mQueue.empty(); }
  bool draining() const { return mDraining; }

  // Writes out what waits, for at most `limit`, then calls shut once; at once when the writer never
  // started, was stopped, or nothing waits. shut runs from a handler that keeps the owner alive, so
  // it must not hold the owner itself (a raw pointer will do).
  void drainThenShut(std::chrono::milliseconds limit, std::function<void()> shut);
  // Drops what waits and reports nothing more; call after closing the stream (so that the write in
  // flight no longer reads the queue's front). Idempotent.
  void stop();

 private:
  void writeFront();
  void onWritten(const boost::system::error_code& ec);
  void finishDrain();

  boost::asio::steady_timer mTimer;  // the drain's limit
  size_t mMaxQueuedBytes;
  std::deque<std::vector<uint8_t>> mQueue;  // the front one is being written
  size_t mQueuedBytes = 0;
  bool mStarted = false;
  bool mWriting = false;
  bool mDraining = false;
  bool mStopped = false;
  AsyncWrite mWrite;
  std::weak_ptr<void> mOwner;
  Handler mOnFailed;
  std::function<void()> mShut;
};

}  // namespace rtc
