/*
 * Sends queued buffers one at a time: start() or push() begins a write, and each completion
 * removes the front buffer and writes the next. Draining ends when the queue empties, a write
 * fails or the timer fires, whichever comes first.
 */
#include "rtc/pc/stream_writer.h"

namespace rtc {

void StreamWriter::start(AsyncWrite write, std::weak_ptr<void> owner, Handler onFailed) {
  if (mStopped || mStarted) return;
  mStarted = true;
  mWrite = std::move(write);
  mOwner = std::move(owner);
  mOnFailed = std::move(onFailed);
  if (!mQueue.empty() && !mWriting) writeFront();
}

bool StreamWriter::push(std::vector<uint8_t> bytes) {
  // Bytes in flight still count: with a limit of 100 and 60 being written, 40 more fit but 50 are
  // refused.
  if (mStopped || mQueuedBytes + bytes.size() > mMaxQueuedBytes) return false;
  mQueuedBytes += bytes.size();
  mQueue.push_back(std::move(bytes));
  if (mStarted && !mWriting) writeFront();
  return true;
}

void StreamWriter::drainThenShut(std::chrono::milliseconds limit, std::function<void()> shut) {
  if (!mStarted || mStopped || mQueue.empty()) {
    shut();
    return;
  }
  mDraining = true;
  mShut = std::move(shut);
  mTimer.expires_after(limit);
  mTimer.async_wait([this, keep = mOwner.lock()](const boost::system::error_code& ec) {
    if (!ec) finishDrain();
  });
  // With data waiting, no write is in flight only after one failed; its buffer is still at the
  // front and is tried again.
  if (!mWriting) writeFront();
}

void StreamWriter::stop() {
  mStopped = true;
  mDraining = false;
  mShut = nullptr;
  mOnFailed = nullptr;
  mTimer.cancel();
  mQueue.clear();
  mQueuedBytes = 0;
}

void StreamWriter::writeFront() {
  mWriting = true;
  // The front stays queued (and alive) until the write completes.
  mWrite(boost::asio::buffer(mQueue.front()),
         [this, keep = mOwner.lock()](const boost::system::error_code& ec) { onWritten(ec); });
}

void StreamWriter::onWritten(const boost::system::error_code& ec) {
  mWriting = false;
  if (mStopped) return;
  if (ec) {
    if (mDraining) return finishDrain();
    // Called through a copy, since the handler may call stop(), which clears mOnFailed.
    if (auto onFailed = mOnFailed) onFailed(ec);
    return;
  }
  mQueuedBytes -= mQueue.front().size();
  mQueue.pop_front();
  if (!mQueue.empty()) return writeFront();
  if (mDraining) finishDrain();
}

void StreamWriter::finishDrain() {
  // Emptied before the call, so a later timer or write completion finds nothing to run.
  auto shut = std::move(mShut);
  mShut = nullptr;
  mDraining = false;
  if (shut) shut();
}

}  // namespace rtc
