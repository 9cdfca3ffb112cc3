/*
 * Maps each PcState to a fixed lower-case word; a value outside the enum, possible only through a
 * cast, gives "unknown".
 */
#include "rtc/pc/transport.h"

namespace rtc {

std::string_view toString(PcState state) {
  switch (state) {
    case PcState::New: return "new";
    case PcState::Connecting: return "connecting";
    case PcState::Connected: return "connected";
    case PcState::Disconnected: return "disconnected";
    case PcState::Failed: return "failed";
    case PcState::Closed: return "closed";
  }
  return "unknown";
}

}  // namespace rtc
