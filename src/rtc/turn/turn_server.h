// Where a TURN server is and how we reach it: the turn:/turns: URLs of RFC 7065 as LiveKit hands
// them out in its ICE server list, plus the long-term credentials that come with them.
//
// Contract: parseTurnUrl() returns an error value for anything it cannot use (stun: URLs, DTLS
// "turns:...?transport=udp", malformed hosts or ports) and never throws. Pure code, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rtc::turn {

// How we talk to the TURN server. The relay itself always speaks UDP to the peer (RFC 8656 3.1).
enum class TurnTransport { Udp, Tcp, Tls };
const char* toString(TurnTransport transport);

// RFC 7065 3: 3478 for turn:, 5349 for turns:.
inline constexpr uint16_t kDefaultTurnPort = 3478;
inline constexpr uint16_t kDefaultTurnsPort = 5349;

struct TurnServer {
  std::string host;  // an IP literal (IPv6 without brackets) or a DNS name
  uint16_t port = kDefaultTurnPort;
  TurnTransport transport = TurnTransport::Udp;
  std::string username;
  std::string password;

  // "turns:127.0.0.1:443?transport=tcp" style, without the credentials.
  std::string toString() const;
  friend bool operator==(const TurnServer&, const TurnServer&) = default;
};

// "turn:host[:port][?transport=udp|tcp]" or "turns:host[:port][?transport=tcp]". The transport
// defaults to UDP for turn: and TCP for turns: (RFC 7065 3). Fails on other schemes, on
// turns: over UDP (DTLS, which we do not speak), on unknown query parameters and bad ports.
util::Result<TurnServer> parseTurnUrl(std::string_view url);

// The TURN servers among one ICE server entry's URLs (RTCIceServer: urls, username, credential),
// each with the entry's credentials. stun: and unusable URLs are skipped; so is everything when
// the entry has no username (TURN needs credentials).
std::vector<TurnServer> turnServersFrom(const std::vector<std::string>& urls, const std::string& username,
                                        const std::string& credential);

}  // namespace rtc::turn
