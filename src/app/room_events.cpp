/*
 * Turns client events and statistics into the text the parent reads, and the interval setting into
 * seconds.
 */
#include "app/room_events.h"

#include "app/status_line.h"

namespace app {

lk::RoomCallbacks roomEventCallbacks() {
  lk::RoomCallbacks callbacks;
  callbacks.onReconnecting = [] { emitState("RECONNECTING"); };
  callbacks.onReconnected = [] { emitState("CONNECTED"); };
  callbacks.onDisconnected = [] { emitState("DISCONNECTED"); };
  return callbacks;
}

std::chrono::seconds parseStatsInterval(const std::optional<std::string>& value) {
  constexpr long kMaxSeconds = 86400;
  // Five characters are enough for 86400, and the limit keeps the sum below at 99999 or less, so
  // it cannot overflow.
  if (!value || value->empty() || value->size() > 5) return std::chrono::seconds(0);
  long seconds = 0;
  for (char c : *value) {
    // One wrong character rejects the whole value: "10s" gives 0, not 10.
    if (c < '0' || c > '9') return std::chrono::seconds(0);
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds > kMaxSeconds) return std::chrono::seconds(0);
  return std::chrono::seconds(seconds);
}

std::string statsText(const lk::RoomStats& stats) {
  return "stats listeners=" + std::to_string(stats.listeners) + " packets=" + std::to_string(stats.packetsSent) +
         " bytes=" + std::to_string(stats.bytesSent) + " lost=" + std::to_string(stats.lost) +
         " rtt_ms=" + std::to_string(stats.rttMs) + " reconnects=" + std::to_string(stats.reconnects);
}

}  // namespace app
