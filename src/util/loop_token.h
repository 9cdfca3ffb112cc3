// How a report posted to the event loop knows that the object it reports for still wants it: the
// object owns a LoopToken; a posted task holds a watch() and runs only while the watch is valid.
// The object revokes the token when it closes (nothing is reported after close) and when it is
// destroyed. Like the tasks themselves, a token and its watches stay on the loop's thread.
//
// This gates reports only. Objects whose memory Asio handlers use while they run (sockets, streams,
// their buffers) keep themselves alive through those handlers instead (shared or weak ownership).
#pragma once

#include <memory>

namespace util {

class LoopToken {
 public:
  class Watch {
   public:
    bool valid() const { return *mValid; }

   private:
    friend class LoopToken;
    explicit Watch(std::shared_ptr<const bool> valid) : mValid(std::move(valid)) {}
    std::shared_ptr<const bool> mValid;
  };

  LoopToken() = default;
  ~LoopToken() { revoke(); }
  LoopToken(const LoopToken&) = delete;
  LoopToken& operator=(const LoopToken&) = delete;

  Watch watch() const { return Watch(mValid); }
  // Every watch is invalid from now on. Idempotent.
  void revoke() { *mValid = false; }

 private:
  std::shared_ptr<bool> mValid = std::make_shared<bool>(true);
};

}  // namespace util
