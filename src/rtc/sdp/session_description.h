// A small model of an SDP session description (RFC 8866) holding the parts WebRTC offers and
// answers use (RFC 8829), and nothing else: every line the model has no field for is kept raw so
// that a description survives a parse/write round trip.
//
// Pure data, no I/O. Any thread may use a value; values are not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::sdp {

// Media direction attribute (RFC 8866 6.7). None: the section carries no direction attribute,
// which RFC 8866 6.7 reads as sendrecv.
enum class Direction { None, SendRecv, SendOnly, RecvOnly, Inactive };

// a=setup (RFC 4145 4, RFC 8842 5). None: absent.
enum class SetupRole { None, ActPass, Active, Passive };

std::string_view toString(Direction direction);  // "" for None
std::string_view toString(SetupRole role);       // "" for None

// An attribute the model has no field for: "a=<key>" or "a=<key>:<value>".
struct Attribute {
  std::string key;
  std::optional<std::string> value;  // nullopt for a property attribute (no colon)

  bool operator==(const Attribute&) const = default;
};

// a=fingerprint:<algorithm> <value> (RFC 8122 5).
struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // upper-case hex pairs joined by ':'

  bool operator==(const Fingerprint&) const = default;
};

// a=rtpmap:<pt> <name>/<clock>[/<channels>] (RFC 8866 6.6).
struct RtpMap {
  uint8_t payloadType = 0;
  std::string encoding;  // as written, e.g. "opus"
  uint32_t clockRate = 0;
  uint32_t channels = 0;  // 0: not written

  bool operator==(const RtpMap&) const = default;
};

// a=fmtp:<format> <parameters> (RFC 8866 6.15).
struct Fmtp {
  std::string format;  // a payload type as text, e.g. "111"
  std::string parameters;

  bool operator==(const Fmtp&) const = default;
};

// a=rtcp-fb:<format> <feedback> (RFC 4585 4.2). format is a payload type or "*".
struct RtcpFeedback {
  std::string format;
  std::string feedback;  // "nack pli", "transport-cc"

  bool operator==(const RtcpFeedback&) const = default;
};

// a=msid:<stream id> <track id> (RFC 8830 2).
struct Msid {
  std::string streamId;
  std::string trackId;

  bool operator==(const Msid&) const = default;
};

// a=ssrc:<ssrc> <attribute>[:<value>] (RFC 5576 4.1).
struct SsrcAttribute {
  uint32_t ssrc = 0;
  std::string attribute;  // "cname", "msid"
  std::string value;      // text after the colon, "" when there is none

  bool operator==(const SsrcAttribute&) const = default;
};

// a=extmap:<id>[/<direction>] <uri> [<attributes>] (RFC 8285 8).
struct Extmap {
  uint16_t id = 0;
  std::string direction;  // "" when absent
  std::string uri;
  std::string attributes;  // "" when absent

  bool operator==(const Extmap&) const = default;
};

struct IceCredentials {
  std::string ufrag;
  std::string pwd;

  bool operator==(const IceCredentials&) const = default;
};

struct MediaSection {
  std::string kind;   // "audio", "video", "application"
  uint16_t port = 9;  // 0 marks a rejected section (RFC 8829 5.3.1)
  std::string proto;  // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
  std::vector<std::string> formats;  // payload types, or "webrtc-datachannel"
  std::string connection;            // c= value, "IN IP4 0.0.0.0"; "" when absent

  std::string mid;
  Direction direction = Direction::None;
  IceCredentials ice;      // empty when absent here; see SessionDescription::iceCredentials
  std::string iceOptions;  // "trickle"
  std::optional<Fingerprint> fingerprint;
  SetupRole setup = SetupRole::None;
  bool rtcpMux = false;
  std::string rtcp;  // a=rtcp value (RFC 3605), "" when absent
  std::vector<RtpMap> rtpMaps;
  std::vector<Fmtp> fmtps;
  std::vector<RtcpFeedback> rtcpFeedbacks;
  std::optional<Msid> msid;
  std::vector<SsrcAttribute> ssrcs;
  std::vector<std::string> candidates;  // attribute values, each starting "candidate:"
  bool endOfCandidates = false;
  std::optional<uint16_t> sctpPort;
  std::optional<uint64_t> maxMessageSize;
  std::vector<Extmap> extmaps;
  std::vector<Attribute> otherAttributes;
  std::vector<std::string> otherLines;  // non-attribute lines (b=, i=, k=) as written, without CRLF

  bool rejected() const { return port == 0; }
  const RtpMap* rtpMap(uint8_t payloadType) const;  // nullptr when the section has none
  const Fmtp* fmtp(std::string_view format) const;  // nullptr when the section has none

  bool operator==(const MediaSection&) const = default;
};

// o= (RFC 8866 5.2). Session id and version stay text: they are opaque to us.
struct Origin {
  std::string username = "-";
  std::string sessionId = "0";
  std::string sessionVersion = "0";
  std::string netType = "IN";
  std::string addrType = "IP4";
  std::string address = "127.0.0.1";

  bool operator==(const Origin&) const = default;
};

struct SessionDescription {
  Origin origin;
  std::string sessionName = "-";
  std::string timing = "0 0";  // t= value

  std::vector<std::string> bundleMids;  // a=group:BUNDLE (RFC 8843 7.1); empty when absent
  IceCredentials ice;
  std::string iceOptions;
  std::optional<Fingerprint> fingerprint;
  SetupRole setup = SetupRole::None;
  bool iceLite = false;
  bool extmapAllowMixed = false;
  std::vector<Attribute> otherAttributes;  // including a=msid-semantic and other a=group lines
  std::vector<std::string> otherLines;     // session-level c=, b=, i=, ... as written

  std::vector<MediaSection> media;

  // The first section with this mid, or nullptr.
  const MediaSection* findMid(std::string_view mid) const;
  // The first section of this kind that is not rejected, or nullptr.
  const MediaSection* findKind(std::string_view kind) const;

  // Section values, each falling back to the session level when the section has none
  // (RFC 8839 5.4, RFC 8122 5, RFC 4145 4). Empty or None when neither level has it.
  IceCredentials iceCredentials(const MediaSection& section) const;
  std::optional<Fingerprint> fingerprintFor(const MediaSection& section) const;
  SetupRole setupFor(const MediaSection& section) const;

  bool operator==(const SessionDescription&) const = default;
};

}  // namespace rtc::sdp
