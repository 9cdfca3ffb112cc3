// Buffered reads of exact sizes from a stream socket or pipe, with io.ReadFull's distinction
// between an end of stream before the first byte and one in the middle.
//
// Threads: one reader per thread. Does not own the descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace app {

enum class ReadOutcome {
  Complete,       // every byte was read
  EndOfStream,    // the stream ended before the first byte ("EOF")
  UnexpectedEnd,  // the stream ended after some but not all bytes ("unexpected EOF")
  Failed,         // the read failed; see error
};

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Complete;
  int error = 0;  // lastSocketError() when Failed
};

class BufferedReader {
 public:
  BufferedReader(int fd, size_t capacity);

  // Fills out completely, waiting as long as it takes; retries on EINTR. An empty out succeeds
  // without reading. Requests at least as large as the buffer bypass it when it is empty.
  ReadResult readFull(std::span<uint8_t> out);

 private:
  int mFd;
  std::vector<uint8_t> mBuffer;
  size_t mStart = 0;  // first unread byte
  size_t mEnd = 0;    // one past the last buffered byte
};

}  // namespace app
