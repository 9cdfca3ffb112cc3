// The client's diagnostics on standard error: one line per entry, "2006/01/02 15:04:05 LEVEL text",
// written with one write call so lines from different threads never mix. Never pass a secret here.
//
// Logging never blocks the caller: lines go into a bounded queue that a writer thread of their own
// writes out. A parent that does not read standard error therefore cannot stall the event loop;
// once the queue is full, lines are dropped and counted, and the count is written when the
// writer gets going again.
#pragma once

#include <cstddef>
#include <string_view>

namespace util {

enum class LogLevel { Debug, Info, Warn, Error };

void log(LogLevel level, std::string_view text);
inline void logDebug(std::string_view text) { log(LogLevel::Debug, text); }
inline void logInfo(std::string_view text) { log(LogLevel::Info, text); }
inline void logWarn(std::string_view text) { log(LogLevel::Warn, text); }
inline void logError(std::string_view text) { log(LogLevel::Error, text); }

// Entries below this level are dropped. Default Info; VORNIX_LOG_LEVEL=debug lowers it.
void setLogLevel(LogLevel level);

// What the queue holds at most: a burst of a few seconds of debug output.
inline constexpr size_t kMaxQueuedLogBytes = 256 * 1024;

// Waits until the queued lines are written, at most timeoutMs; for the end of the process.
void flushLog(int timeoutMs);

}  // namespace util
