// The room events the parent hears about, as STATE lines.
#pragma once

#include "lk/client.h"

namespace app {

// reconnecting → "STATE RECONNECTING", reconnected → "STATE CONNECTED",
// disconnected → "STATE DISCONNECTED". The callbacks keep no state and only write their line, so
// the client may run them on any thread, at the same time as each other.
lk::RoomCallbacks roomEventCallbacks();

}  // namespace app
