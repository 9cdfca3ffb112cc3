// ICE candidates: the SDP "candidate" attribute (RFC 8839 5.1), the trickle form LiveKit carries in
// TrickleRequest.candidateInit (RTCIceCandidateInit as JSON), priorities (RFC 8445 5.1.2, RFC 6544
// 4.2) and local credentials (RFC 8839 5.4).
//
// Contract: parsers return an error value on malformed text and never throw; the rest cannot fail.
// Pure functions, usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/ice/endpoint.h"
#include "util/error.h"

namespace rtc::ice {

enum class IceTransport { Udp, Tcp };
enum class IceCandidateType { Host, ServerReflexive, PeerReflexive, Relay };
// RFC 6544 4.5; None for UDP candidates.
enum class IceTcpType { None, Active, Passive, SimultaneousOpen };

// With rtcp-mux (always, against LiveKit) every candidate is component 1 (RTP).
inline constexpr uint32_t kIceComponentRtp = 1;

struct IceCandidate {
  std::string foundation{};
  uint32_t component = kIceComponentRtp;
  IceTransport transport = IceTransport::Udp;
  uint32_t priority = 0;
  std::string address{};  // an IP literal, or a name (mDNS ".local") exactly as received
  uint16_t port = 0;
  IceCandidateType type = IceCandidateType::Host;
  std::string relatedAddress{};  // "raddr"; empty when absent
  uint16_t relatedPort = 0;    // "rport"
  IceTcpType tcpType = IceTcpType::None;
  std::string ufrag{};  // the "ufrag" extension when present; never written by formatIceCandidate

  // True for an mDNS host name (RFC 8839 / draft-ietf-mmusic-mdns-ice-candidates): the owner
  // drops these, we do not resolve names.
  bool isMdns() const;
  // The transport address when address is an IP literal.
  std::optional<Endpoint> endpoint() const;

  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

// Parses the attribute value, with or without the leading "candidate:". Unknown extensions
// ("generation 0", "network-cost 50", ...) are skipped. Fails on a missing or malformed field, a
// transport other than UDP/TCP, or a TCP candidate without a valid tcptype.
util::Result<IceCandidate> parseIceCandidate(std::string_view text);

// "candidate:<foundation> 1 udp <priority> <address> <port> typ host[ raddr .. rport ..][ tcptype ..]".
std::string formatIceCandidate(const IceCandidate& candidate);

const char* toString(IceCandidateType type);
const char* toString(IceTcpType type);

// RTCIceCandidateInit. A missing or null key reads as nullopt (or an empty candidate).
struct IceCandidateInit {
  std::string candidate;  // empty: end of candidates
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;

  friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};

// {"candidate":"candidate:...","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"abcd"}; absent
// optionals are written as null, as browsers do.
std::string toCandidateInitJson(const IceCandidateInit& init);
// Fails on invalid JSON, a non-object, or a key of the wrong type.
util::Result<IceCandidateInit> parseCandidateInitJson(std::string_view json);

// RFC 8445 5.1.2.1: (2^24)*type preference + (2^8)*local preference + (256 - component).
// Type preferences are the RFC's recommended values (host 126, prflx 110, srflx 100, relay 0).
uint32_t computeCandidatePriority(IceCandidateType type, uint16_t localPreference,
                                  uint32_t component = kIceComponentRtp);
// RFC 6544 4.2: local preference = (2^13)*direction preference + other preference, with direction
// preferences for host candidates active 6, passive 4, so 2. otherPreference is 0..8191.
uint16_t tcpLocalPreference(IceTcpType tcpType, uint16_t otherPreference);

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

// Random credentials from the ice-char set (ALPHA / DIGIT / "+" / "/"), drawn from the CSPRNG:
// 8 characters of ufrag (at least 4, RFC 8839 5.4) and 24 of password (at least 22).
IceCredentials generateIceCredentials();
// A random 64-bit tie-breaker (RFC 8445 7.3.1.1).
uint64_t generateTieBreaker();

}  // namespace rtc::ice
