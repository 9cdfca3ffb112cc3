// The offer/answer state of one peer connection (RFC 8829), without sockets or engines: the
// sections we offered, what the peer's descriptions said, and what that means for the engines.
//
// Every step comes in two halves. The first reads a description (or builds one) and decides, and
// changes nothing; the owner then hands the decision to its engines (an ICE restart, the DTLS
// transport, the remote credentials), any of which may still refuse; only then does commit() make
// the decision the negotiated state. A description refused at any point leaves everything as it was.
//
// Publisher: offer() then commitOffer(); readAnswer() then commitAnswer(). Subscriber: readOffer(),
// answer(), then commitAnswer(). The caller picks every random value (ICE credentials, session id).
//
// Pure; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/dtls/dtls_fingerprint.h"
#include "rtc/dtls/dtls_role.h"
#include "rtc/ice/ice_candidate.h"
#include "rtc/pc/transport.h"
#include "rtc/sdp/sdp_builder.h"
#include "rtc/sdp/sdp_negotiation.h"
#include "rtc/sdp/session_description.h"
#include "util/error.h"

namespace rtc {

struct OfferSections {
  enum class Kind { Data, Audio };
  struct Section {
    Kind kind = Kind::Data;
    std::string mid;
  };
  std::vector<Section> list;  // in m= order
};

// What our side of a new description looks like.
struct LocalSide {
  ice::IceCredentials current;  // the agent's credentials now
  ice::IceCredentials fresh;    // taken when the description restarts ICE
  sdp::Fingerprint fingerprint;
  uint64_t maxMessageSize = 0;  // what our data channels accept
};

// What the engines take from a remote description.
struct RemoteDecision {
  ice::IceCredentials ice;
  DtlsFingerprint fingerprint;
  DtlsRole role = DtlsRole::kServer;
  // Our ICE restarts with these before the remote credentials are set: an answer we write to a
  // peer that restarted, or the offer we made with a restart.
  std::optional<ice::IceCredentials> restartWith;
  // Candidates written into the description's transport section (RFC 8839 5.1), and how many of
  // its lines we could not use.
  std::vector<ice::IceCandidate> candidates;
  uint64_t droppedCandidates = 0;
  // The data section and the audio formats the description settles.
  bool dataAccepted = false;
  uint16_t sctpPort = 5000;
  uint64_t maxMessageSize = 65535;
  std::optional<uint8_t> opusPayloadType;
  std::optional<uint8_t> redPayloadType;
  bool audioWithoutOpus = false;  // the answer has our audio section but takes no Opus
};

struct PendingOffer {
  std::string sdp;
  std::optional<ice::IceCredentials> restartWith;  // our ICE restarts with these before it goes
  OfferSections sections;
};

struct ReadOffer {
  sdp::SessionDescription offer;
  std::string mid;  // the section that carries the transport
  DtlsRole role = DtlsRole::kServer;
  sdp::RemoteTransport transport;
};

struct PendingAnswer {
  std::string sdp;
  std::string firstMid;  // of our answer: our candidates' sdpMid
  RemoteDecision remote;
};

class Negotiation {
 public:
  explicit Negotiation(uint64_t sessionId) : mSessionId(sessionId) {}

  // Our offer: the sections offered before, a data section the first time there are channels, an
  // audio section once there is a track. Fails when this side answers, or there is nothing to offer.
  util::Result<PendingOffer> offer(bool iceRestart, bool haveChannels, const std::optional<AudioTrackParams>& audio,
                                   const LocalSide& local) const;
  // Returns whether the local candidates go out (again): after the first offer and a restart.
  bool commitOffer(PendingOffer offer);

  // The answer to our outstanding offer. redundancy: we offered RED.
  util::Result<RemoteDecision> readAnswer(const std::string& text, bool redundancy) const;

  util::Result<ReadOffer> readOffer(const std::string& text) const;
  // Our answer to an offer read with readOffer().
  util::Result<PendingAnswer> answer(const ReadOffer& offer, const LocalSide& local) const;

  // A remote description the engines took. Returns whether the local candidates go out (again):
  // after our first answer and after answering a restart.
  bool commitAnswer(const RemoteDecision& remote);
  bool commitAnswer(const PendingAnswer& answer);

  bool isOfferer() const { return mIsOfferer; }
  bool isAnswerer() const { return mIsAnswerer; }
  bool offerPending() const { return mOfferPending; }
  bool haveRemoteDescription() const { return mHaveRemoteDescription; }
  bool hasOfferedData() const { return has(OfferSections::Kind::Data); }
  bool remoteHasDataSection() const { return mRemote.dataAccepted; }
  const RemoteDecision& remote() const { return mRemote; }
  std::optional<DtlsRole> dtlsRole() const { return mDtlsRole; }
  // The sdpMid our candidates are announced under; empty before the first description.
  const std::string& localFirstMid() const { return mLocalFirstMid; }

 private:
  bool has(OfferSections::Kind kind) const;
  // The checks every remote description passes; fills ice, fingerprint and candidates.
  util::Error readTransport(const sdp::SessionDescription& remote, const std::string& mid,
                            const sdp::RemoteTransport& transport, DtlsRole role,
                            RemoteDecision& decision) const;

  uint64_t mSessionId = 0;
  uint64_t mSessionVersion = 0;
  bool mIsOfferer = false;
  bool mIsAnswerer = false;
  bool mOfferPending = false;
  bool mOfferIsRestart = false;
  OfferSections mSections;  // the first offer fixes the first ones
  std::string mLocalFirstMid;
  bool mHaveRemoteDescription = false;
  std::optional<DtlsFingerprint> mRemoteFingerprint;
  std::optional<DtlsRole> mDtlsRole;
  RemoteDecision mRemote;  // the last one committed (its candidates dropped)
};

}  // namespace rtc
