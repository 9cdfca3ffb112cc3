// Test helper: points the status lines at a pipe and collects what arrives, line by line.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/status_line.h"

namespace apptest {

// A guard against a hang when the program under test never writes the awaited line; the test then
// fails instead of blocking the suite. Nothing is measured with it.
constexpr std::chrono::seconds kHangGuard{20};

class StatusCapture {
 public:
  StatusCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    mReadFd = fds[0];
    mWriteFd = fds[1];
    mPreviousFd = app::setStatusFd(mWriteFd);
    mReader = std::thread([this] { readLoop(); });
  }
  ~StatusCapture() { finish(); }
  StatusCapture(const StatusCapture&) = delete;
  StatusCapture& operator=(const StatusCapture&) = delete;

  int writeFd() const { return mWriteFd; }

  // Every byte received so far.
  std::string bytes() const {
    std::lock_guard lock(mMutex);
    return mBytes;
  }

  // Complete lines received so far, without their LF.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mMutex);
    return splitLines();
  }

  // Waits until a line starting with prefix has arrived; returns it, or "" after the hang guard.
  std::string waitForLine(const std::string& prefix) const {
    std::unique_lock lock(mMutex);
    std::string found;
    mChanged.wait_for(lock, kHangGuard, [&] {
      for (const std::string& line : splitLines()) {
        if (line.rfind(prefix, 0) == 0) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Restores the previous descriptor and waits until every byte written so far has been read.
  std::vector<std::string> finish() {
    if (mWriteFd >= 0) {
      app::setStatusFd(mPreviousFd);
      ::close(std::exchange(mWriteFd, -1));
      mReader.join();
      ::close(std::exchange(mReadFd, -1));
    }
    return lines();
  }

 private:
  void readLoop() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(mReadFd, buffer, sizeof buffer);
      if (got <= 0) return;
      std::lock_guard lock(mMutex);
      mBytes.append(buffer, static_cast<size_t>(got));
      mChanged.notify_all();
    }
  }

  std::vector<std::string> splitLines() const {
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end; (end = mBytes.find('\n', start)) != std::string::npos; start = end + 1) {
      result.push_back(mBytes.substr(start, end - start));
    }
    return result;
  }

  int mReadFd = -1;
  int mWriteFd = -1;
  int mPreviousFd = -1;
  std::thread mReader;
  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  std::string mBytes;
};

}  // namespace apptest
