// The descriptions our client sends: the publisher offer and the answer to a server offer.
//
// Plain structs in, SDP text out (CRLF line ends). Each builder checks its inputs and fails with
// a message naming the bad field instead of writing a description the server would refuse;
// nothing a caller passes can add a line. No randomness inside: the caller picks the session id,
// SSRC and ICE credentials.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/sdp/session_description.h"
#include "util/error.h"

namespace rtc::sdp {

// The Opus payload type we offer (the dynamic type browsers and pion use for Opus).
inline constexpr uint8_t kOpusPayloadType = 111;
// The RED payload type we offer (RFC 2198): the one Chrome and LiveKit's server use for
// red/48000/2, whose a=fmtp names Opus for both blocks ("111/111").
inline constexpr uint8_t kRedPayloadType = 63;
// RFC 8841 5: the SCTP port we use inside the DTLS association.
inline constexpr uint16_t kSctpPort = 5000;

// What our side puts in every section: one ICE agent and one DTLS certificate for the bundle.
struct LocalTransport {
  IceCredentials ice;       // RFC 8839 5.4: ufrag 4-256, pwd 22-256 ice-chars
  Fingerprint fingerprint;  // {"sha-256", "AB:CD:..."}
};

// The session line values. The id is random per peer connection and stays the same for every
// re-offer; the version goes up by one with each new description (RFC 8829 5.2.1, 5.2.2).
struct SessionOrigin {
  uint64_t sessionId = 0;  // only the low 63 bits are written (RFC 8829 5.2.1)
  uint64_t sessionVersion = 0;
};

struct AudioSender {
  std::string streamId;  // "ST_..."; the a=msid stream
  std::string trackId;   // "TR_..."; the a=msid track, matched by the server to add_track's cid
  uint32_t ssrc = 0;
  std::string cname;  // RTCP CNAME, also in our sender reports
  bool redundancy = false;  // offer RED over Opus ahead of Opus itself
};

struct OfferSection {
  enum class Kind { Data, Audio };
  Kind kind = Kind::Data;
  std::string mid;
  AudioSender audio;                    // Kind::Audio only
  std::vector<std::string> candidates;  // usually none: candidates are trickled
  bool endOfCandidates = false;
};

struct PublisherOfferParams {
  SessionOrigin origin;
  LocalTransport transport;
  uint64_t maxMessageSize = 0;  // what we accept on our data channels; 0: no limit (RFC 8841 6)
  // In the order of the m= lines. A re-offer repeats the earlier sections with the same mids and
  // only appends new ones (RFC 8829 5.2.2).
  std::vector<OfferSection> sections;
};

// The offer for the publisher peer connection: BUNDLE over all sections, a=setup:actpass, Opus
// (payload type 111, minptime=10;useinbandfec=1) then G722, PCMU, PCMA, all sendonly; with
// redundancy, red/48000/2 (payload type 63, a=fmtp:63 111/111) comes before Opus.
// Fails when a field is empty, holds a space or line break, a mid repeats, or the ICE
// credentials break RFC 8839 5.4.
util::Result<std::string> buildPublisherOffer(const PublisherOfferParams& params);

struct AnswerParams {
  SessionOrigin origin;
  LocalTransport transport;
  uint64_t maxMessageSize = 0;
};

// The answer to a server offer (the subscriber peer connection). Every offered section is
// answered in order with its mid:
//  - the first data channel section (UDP/DTLS/SCTP webrtc-datachannel) is accepted;
//  - audio and video sections are accepted as a=inactive with one offered codec (the first that
//    is not RED, RTX or FEC), since we never receive media; they stay in the bundle;
//  - everything else (rejected in the offer, another data section, unknown kinds or transports,
//    sections outside the offer's BUNDLE group) is rejected with port 0 and left out of BUNDLE.
// Our a=setup is active unless the offer says active (then passive), RFC 8842 5.3.
// Fails when a section has no mid, when nothing can be accepted, or when more than one section
// is accepted and the offer has no BUNDLE group (we run one transport).
util::Result<std::string> buildAnswer(const SessionDescription& offer, const AnswerParams& params);

// The a=setup we answer with for an offered role (RFC 8842 5.3): Passive for Active, else Active.
SetupRole answerSetupFor(SetupRole offered);

}  // namespace rtc::sdp
