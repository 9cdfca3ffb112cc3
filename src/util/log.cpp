/*
 * Formats each diagnostic on the caller's thread and hands it to one detached writer thread, which
 * does the writing to standard error. log() filters by level, builds the whole line and pushes it;
 * the first push starts the writer, which takes everything queued in one swap and writes it with
 * the mutex released. flushLog() waits for that writer to run dry. The level is an atomic, while
 * the queue's state is guarded by one mutex.
 */
#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "util/thread_name.h"

namespace util {
namespace {

LogLevel initialLevel() {
  const char* env = std::getenv("VORNIX_LOG_LEVEL");
  if (env != nullptr && std::string_view(env) == "debug") return LogLevel::Debug;
  return LogLevel::Info;
}

std::atomic<LogLevel>& minimumLevel() {
  static std::atomic<LogLevel> level{initialLevel()};
  return level;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

void writeAll(const std::string& text) {
  size_t offset = 0;
  while (offset < text.size()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data() + offset, text.size() - offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: nothing to tell anyone
    }
    offset += static_cast<size_t>(written);
  }
}

// The queue between the threads that log (the event loop, the program's thread) and the writer.
// A mutex because both sides are plain threads and the work under it is a deque push or swap.
class LogQueue {
 public:
  static LogQueue& instance() {
    // Never destroyed: the detached writer may still be blocked in write() when the process ends.
    static LogQueue* queue = new LogQueue();
    return *queue;
  }

  void push(std::string line) {
    std::lock_guard lock(mMutex);
    if (!mStarted) {
      mStarted = true;
      std::thread([this] {
        nameThisThread("vornix-log");
        run();
      }).detach();
    }
    // Counts only waiting bytes, since run() zeroes the sum when it takes a batch. With 262,100
    // bytes waiting, a 44-byte line still fits at exactly 262,144; a 45-byte line is dropped and
    // counted.
    if (mBytes + line.size() > kMaxQueuedLogBytes) {
      ++mDropped;
      return;
    }
    mBytes += line.size();
    mLines.push_back(std::move(line));
    mWake.notify_one();
  }

  void flush(int timeoutMs) {
    std::unique_lock lock(mMutex);
    // An empty queue is not enough: the writer empties it before it writes, so mWriting must be
    // false too. The wait also ends, without a sign to the caller, when the time is up.
    mIdle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return mLines.empty() && !mWriting; });
  }

 private:
  void run() {
    std::unique_lock lock(mMutex);
    for (;;) {
      mWake.wait(lock, [this] { return !mLines.empty(); });
      // The batch is taken under the lock and written after it is released, so a blocked write()
      // holds up no push().
      std::deque<std::string> lines;
      lines.swap(mLines);
      const unsigned long long dropped = mDropped;
      mDropped = 0;
      mBytes = 0;
      mWriting = true;
      lock.unlock();
      std::string text;
      if (dropped > 0) text = std::to_string(dropped) + " diagnostic lines dropped (standard error not read)\n";
      for (const std::string& line : lines) text += line;
      writeAll(text);
      lock.lock();
      mWriting = false;
      if (mLines.empty()) mIdle.notify_all();
    }
  }

  std::mutex mMutex;
  std::condition_variable mWake;
  std::condition_variable mIdle;
  std::deque<std::string> mLines;
  size_t mBytes = 0;
  unsigned long long mDropped = 0;
  bool mStarted = false;
  bool mWriting = false;
};

}  // namespace

void flushLog(int timeoutMs) { LogQueue::instance().flush(timeoutMs); }


void setLogLevel(LogLevel level) { minimumLevel().store(level); }

void log(LogLevel level, std::string_view text) {
  if (level < minimumLevel().load()) return;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  const size_t stampSize = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &parts);

  std::string line;
  // Room for the stamp, the longest level name (five characters) with its space, the text and the
  // newline.
  line.reserve(stampSize + 8 + text.size() + 1);
  line.append(stamp, stampSize).append(levelName(level)).append(" ");
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  LogQueue::instance().push(std::move(line));
}

}  // namespace util
