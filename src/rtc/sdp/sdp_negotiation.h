// What we read out of the server's descriptions once they are parsed.
//
// Pure functions over a SessionDescription; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "rtc/sdp/session_description.h"
#include "util/error.h"

namespace rtc::sdp {

// RFC 8841 6: a peer that writes no a=max-message-size accepts 64 KiB - 1.
inline constexpr uint64_t kDefaultMaxMessageSize = 65535;
// RFC 8841 5: an absent a=sctp-port means 5000.
inline constexpr uint16_t kDefaultSctpPort = 5000;

// The payload type the answer chose for Opus in the section with this mid: the first format
// whose rtpmap reads opus/48000/2 (any case). nullopt when the section is missing, rejected or
// has no such format.
std::optional<uint8_t> opusPayloadType(const SessionDescription& answer, std::string_view mid);

// The payload type of RED (RFC 2198) in the section with this mid, when the answer prefers it:
// among the formats that carry Opus, the first listed is red/48000/2 (any case) and its a=fmtp
// names opusPayloadType for every block ("111/111"). A sender uses the answer's first format,
// as browsers do, so a RED listed after Opus is not taken. nullopt otherwise, and when the
// section is missing or rejected.
std::optional<uint8_t> redPayloadType(const SessionDescription& answer, std::string_view mid,
                                      uint8_t opusPayloadType);

// a=max-message-size of the first data section that is not rejected; kDefaultMaxMessageSize
// when absent. 0 is passed through: RFC 8841 6 reads it as "no limit".
uint64_t remoteMaxMessageSize(const SessionDescription& remote);

// a=sctp-port of the first data section that is not rejected; kDefaultSctpPort when absent.
uint16_t remoteSctpPort(const SessionDescription& remote);

// The remote ICE and DTLS parameters for one section, each from the section or else the session
// level.
struct RemoteTransport {
  IceCredentials ice;
  Fingerprint fingerprint;
  SetupRole setup = SetupRole::None;  // None when neither level says
};

// Fails when there is no section with this mid, or the ufrag, pwd or fingerprint is missing.
util::Result<RemoteTransport> remoteTransport(const SessionDescription& remote,
                                              std::string_view mid);

}  // namespace rtc::sdp
