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

}  // namespace app
