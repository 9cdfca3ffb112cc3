#include "app/status_line.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace app {
namespace {

std::atomic<int> gStatusFd{STDOUT_FILENO};

void emitWithPrefix(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  line += '\n';
  const int fd = gStatusFd.load(std::memory_order_relaxed);
  // One write call per line; nothing was written when it was interrupted, so retry that case only.
  while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace

void emit(std::string_view text) { emitWithPrefix({}, text); }
void emitState(std::string_view text) { emitWithPrefix("STATE ", text); }
void emitLog(std::string_view text) { emitWithPrefix("LOG ", text); }

int setStatusFd(int fd) { return gStatusFd.exchange(fd); }

}  // namespace app
