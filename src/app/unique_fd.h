// Sole owner of a socket descriptor: closes it when destroyed or reset. Move-only.
#pragma once

#include <utility>

#include "app/socket_platform.h"

namespace app {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : mFd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.mFd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return mFd; }
  bool valid() const { return mFd >= 0; }
  int release() { return std::exchange(mFd, -1); }

  // Closes the current descriptor (if any) and takes fd.
  void reset(int fd = -1) {
    if (mFd >= 0) closeSocket(mFd);
    mFd = fd;
  }

 private:
  int mFd = -1;
};

}  // namespace app
