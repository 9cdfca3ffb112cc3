#include "app/buffered_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
    const bool direct = wanted >= mBuffer.size();
    uint8_t* target = direct ? out.data() + done : mBuffer.data();
    const size_t room = direct ? wanted : mBuffer.size();
    const ssize_t got = ::read(mFd, target, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {ReadOutcome::Failed, errno};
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
