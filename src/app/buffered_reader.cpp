/*
 * Serves reads of an exact size by draining the buffer first and refilling it with a single read
 * once it is empty, so bytes fetched beyond one request wait for the next.
 */
#include "app/buffered_reader.h"

#include <algorithm>
#include <cstring>

#include "app/socket_platform.h"

namespace app {

BufferedReader::BufferedReader(int fd, size_t capacity) : mFd(fd), mBuffer(capacity) {}

ReadResult BufferedReader::readFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (mStart < mEnd) {
      const size_t count = std::min(mEnd - mStart, out.size() - done);
      std::memcpy(out.data() + done, mBuffer.data() + mStart, count);
      mStart += count;
      done += count;
      continue;
    }
    const size_t wanted = out.size() - done;
    // With a 64-byte buffer, a request for 100 bytes that finds 10 buffered copies those, then
    // reads up to 90 straight into out; a request for 20 would refill the buffer instead.
    const bool direct = wanted >= mBuffer.size();
    uint8_t* target = direct ? out.data() + done : mBuffer.data();
    const size_t room = direct ? wanted : mBuffer.size();
    const long got = readSocket(mFd, target, room);
    if (got < 0) {
      const int error = lastSocketError();
      if (readShouldRetry(error)) continue;
      return {ReadOutcome::Failed, error};
    }
    if (got == 0) return {done == 0 ? ReadOutcome::EndOfStream : ReadOutcome::UnexpectedEnd, 0};
    if (direct) {
      done += static_cast<size_t>(got);
    } else {
      mStart = 0;
      mEnd = static_cast<size_t>(got);
    }
  }
  return {};
}

}  // namespace app
