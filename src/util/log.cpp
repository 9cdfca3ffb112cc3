#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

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

}  // namespace

void setLogLevel(LogLevel level) { minimumLevel().store(level); }

void log(LogLevel level, std::string_view text) {
  if (level < minimumLevel().load()) return;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  const size_t stampSize = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &parts);

  std::string line;
  line.reserve(stampSize + 8 + text.size() + 1);
  line.append(stamp, stampSize).append(levelName(level)).append(" ");
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace util
