// The room events the parent hears about, as STATE lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lk/client.h"

namespace app {

// reconnecting → "STATE RECONNECTING", reconnected → "STATE CONNECTED",
// disconnected → "STATE DISCONNECTED". The callbacks keep no state and only write their line, so
// the client may run them on any thread, at the same time as each other.
lk::RoomCallbacks roomEventCallbacks();

// Opt-in: the report a parent gets every VORNIX_STATS_INTERVAL seconds.
inline constexpr const char* kStatsIntervalVariable = "VORNIX_STATS_INTERVAL";
// The variable's value as an interval: a whole number of seconds from 1 to 86400; anything else
// (unset, empty, 0, text) means no report.
std::chrono::seconds parseStatsInterval(const std::optional<std::string>& value);
// "stats listeners=<n> packets=<n> bytes=<n> lost=<n> rtt_ms=<n> reconnects=<n>", for emitLog.
std::string statsText(const lk::RoomStats& stats);

}  // namespace app
