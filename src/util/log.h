// The client's diagnostics on standard error: one line per entry, "2006/01/02 15:04:05 LEVEL text",
// written with one write call so lines from different threads never mix. Never pass a secret here.
#pragma once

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

}  // namespace util
