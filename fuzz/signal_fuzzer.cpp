// Binary WebSocket frames from the signalling server (SignalResponse). The decoder must turn any
// bytes into a plain message or an error, never read outside them. What the session then does with
// a decoded message is not run here.
#include <cstdint>
#include <variant>

#include "fuzz_input.h"
#include "lk/signal_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = lk::decodeServerMessage(data, size);
  if (!decoded) return 0;
  // Touch every string so that ASan sees them whole.
  size_t total = 0;
  std::visit(
      [&](const auto& message) {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, lk::JoinInfo>) {
          total += message.roomName.size() + message.identity.size() + message.alternativeUrl.size();
          for (const auto& server : message.iceServers)
            for (const auto& url : server.urls) total += url.size();
        } else if constexpr (std::is_same_v<T, lk::SdpMessage>) {
          total += message.sdp.size();
        } else if constexpr (std::is_same_v<T, lk::TrickleMessage>) {
          total += message.candidateInit.size();
        } else if constexpr (std::is_same_v<T, lk::ParticipantUpdateMessage>) {
          for (const auto& participant : message.participants)
            for (const auto& track : participant.tracks) total += track.sid.size() + track.cids.size();
        }
      },
      *decoded);
  FUZZ_CHECK(total <= size);
  return 0;
}
