/*
 * Turns local wishes and remote SDP into decisions, and records them only on commit. The reading
 * and building methods are const: they start from the last committed remote state, overwrite what
 * the new description settles and return the result. Both directions pass through readTransport(),
 * which holds the peer to the fingerprint and DTLS role committed first. A connection takes one
 * side for good, since offer() refuses once it has answered and readOffer() once it has offered.
 * The session version moves only in commitOffer() and the PendingAnswer form of commitAnswer().
 */
#include "rtc/pc/negotiation.h"

#include <algorithm>

#include "rtc/sdp/sdp_negotiation.h"
#include "rtc/sdp/sdp_text.h"

namespace rtc {

namespace {

// New credentials from a peer we already know: it restarted ICE (RFC 8445 9).
bool newCredentials(const sdp::IceCredentials& described, const ice::IceCredentials& known) {
  // An empty known ufrag means no remote description is committed yet, so the first credentials
  // never count as a restart. A change in either ufrag or password is enough.
  return !known.ufrag.empty() && (described.ufrag != known.ufrag || described.pwd != known.pwd);
}

sdp::LocalTransport localTransport(const ice::IceCredentials& credentials, const LocalSide& local) {
  return {{credentials.ufrag, credentials.pwd}, local.fingerprint};
}

}  // namespace

bool Negotiation::has(OfferSections::Kind kind) const {
  return std::any_of(mSections.list.begin(), mSections.list.end(),
                     [kind](const OfferSections::Section& s) { return s.kind == kind; });
}

// ---------------------------------------------------------------------------------------------
// Offerer side

util::Result<PendingOffer> Negotiation::offer(bool iceRestart, bool haveChannels,
                                              const std::optional<AudioTrackParams>& audio,
                                              const LocalSide& local) const {
  if (mIsAnswerer) return util::fail("this connection answers the server's offers");
  // Sections are appended, never reordered: a mid, once offered, keeps its m= line.
  PendingOffer pending;
  pending.sections = mSections;
  std::vector<OfferSections::Section>& sections = pending.sections.list;
  // Data is considered before audio, so in a first offer with both, data gets mid "0" and audio
  // mid "1".
  if (!has(OfferSections::Kind::Data) && haveChannels && mSections.list.empty()) {
    sections.push_back({OfferSections::Kind::Data, std::to_string(sections.size())});
  }
  if (!has(OfferSections::Kind::Audio) && audio) {
    // The mid is the section's index. Because sections are never removed, the count cannot repeat
    // a mid already in use.
    sections.push_back({OfferSections::Kind::Audio, std::to_string(sections.size())});
  }
  if (sections.empty()) return util::fail("nothing to offer; add a data channel or a track first");

  // A first offer has nothing to restart, so it uses the current credentials even when a restart
  // is requested.
  const bool restart = iceRestart && mIsOfferer;
  const ice::IceCredentials& credentials = restart ? local.fresh : local.current;
  sdp::PublisherOfferParams params;
  // Only commitOffer() stores the increment, so an offer that is dropped leaves its version number
  // to the next one.
  params.origin = {mSessionId, mSessionVersion + 1};
  params.transport = localTransport(credentials, local);
  params.maxMessageSize = local.maxMessageSize;
  for (const OfferSections::Section& section : sections) {
    sdp::OfferSection offered;
    offered.mid = section.mid;
    if (section.kind == OfferSections::Kind::Audio) {
      offered.kind = sdp::OfferSection::Kind::Audio;
      // Sections from earlier offers are written out again from `audio`, so the caller must keep
      // passing the track once an audio section has been offered.
      offered.audio = {audio->streamId, audio->trackId, audio->ssrc, audio->cname, audio->redundancy};
    }
    params.sections.push_back(std::move(offered));
  }
  auto text = sdp::buildPublisherOffer(params);
  if (!text) return text.error();
  pending.sdp = std::move(text.value());
  if (restart) pending.restartWith = credentials;
  return pending;
}

bool Negotiation::commitOffer(PendingOffer offer) {
  const bool firstOffer = !mIsOfferer;
  const bool restart = offer.restartWith.has_value();
  // Set but never cleared here: if a plain offer replaces a restarting one before the answer
  // comes, the answer may still bring new credentials. commitAnswer() clears it.
  if (restart) mOfferIsRestart = true;
  mIsOfferer = true;
  mOfferPending = true;
  ++mSessionVersion;
  mSections = std::move(offer.sections);
  // The list is not empty, because offer() fails when it has no section to send.
  mLocalFirstMid = mSections.list.front().mid;
  return firstOffer || restart;
}

util::Result<RemoteDecision> Negotiation::readAnswer(const std::string& text, bool redundancy) const {
  if (!mOfferPending) return util::fail("no offer is waiting for an answer");
  auto parsed = sdp::parseSdp(text);
  if (!parsed) return parsed.error();
  const sdp::SessionDescription& answer = *parsed;

  const OfferSections::Section* dataSection = nullptr;
  const OfferSections::Section* audioSection = nullptr;
  for (const OfferSections::Section& section : mSections.list) {
    // Every offered mid must appear in the answer, even a rejected one. The lookups by mid further
    // down rely on this and do not check for null.
    if (answer.findMid(section.mid) == nullptr) {
      return util::fail("the answer has no section for mid " + section.mid);
    }
    (section.kind == OfferSections::Kind::Data ? dataSection : audioSection) = &section;
  }
  auto transport = sdp::remoteTransport(answer, mLocalFirstMid);
  if (!transport) return transport.error();
  // RFC 5763 5: the answerer picks; active means it connects, so we serve. RFC 4145 4 reads a
  // missing a=setup as active.
  DtlsRole role = DtlsRole::kServer;
  if (transport->setup == sdp::SetupRole::Passive) role = DtlsRole::kClient;
  if (transport->setup == sdp::SetupRole::ActPass) {
    return util::fail("an answer must not say a=setup:actpass (RFC 5763 5)");
  }
  // Starting from the committed state keeps values this answer does not settle, such as the SCTP
  // port when no data section was offered. Candidates, their drop count and the restart
  // credentials belong to a single description, so they are cleared.
  RemoteDecision decision = mRemote;
  decision.candidates.clear();
  decision.droppedCandidates = 0;
  decision.restartWith.reset();
  if (auto error = readTransport(answer, mLocalFirstMid, *transport, role, decision)) return error;

  if (dataSection != nullptr) {
    decision.dataAccepted = !answer.findMid(dataSection->mid)->rejected();
    decision.sctpPort = sdp::remoteSctpPort(answer);
    decision.maxMessageSize = sdp::remoteMaxMessageSize(answer);
  }
  // Formats are settled anew by each answer; a payload type left from the previous one would keep
  // audio bound to a format the peer no longer takes.
  decision.opusPayloadType.reset();
  decision.redPayloadType.reset();
  if (audioSection != nullptr) decision.opusPayloadType = sdp::opusPayloadType(answer, audioSection->mid);
  decision.audioWithoutOpus = audioSection != nullptr && !decision.opusPayloadType;
  // RED is looked up only together with Opus, since it is matched against the Opus payload type.
  if (decision.opusPayloadType && redundancy) {
    decision.redPayloadType = sdp::redPayloadType(answer, audioSection->mid, *decision.opusPayloadType);
  }
  return decision;
}

// ---------------------------------------------------------------------------------------------
// Answerer side

util::Result<ReadOffer> Negotiation::readOffer(const std::string& text) const {
  if (mIsOfferer) return util::fail("this connection makes its own offers");
  auto parsed = sdp::parseSdp(text);
  if (!parsed) return parsed.error();
  ReadOffer read;
  read.offer = std::move(parsed.value());
  // The first BUNDLE mid carries the transport for the whole group. Without a group, the first
  // section not rejected is used; if all are rejected, the mid stays empty.
  if (!read.offer.bundleMids.empty()) {
    read.mid = read.offer.bundleMids.front();
  } else {
    for (const sdp::MediaSection& section : read.offer.media) {
      if (!section.rejected()) {
        read.mid = section.mid;
        break;
      }
    }
  }
  auto transport = sdp::remoteTransport(read.offer, read.mid);
  if (!transport) return transport.error();
  read.transport = std::move(transport.value());
  // The role follows from the setup value we would answer with: active means we open the DTLS
  // handshake, so we are the client.
  read.role =
      sdp::answerSetupFor(read.transport.setup) == sdp::SetupRole::Active ? DtlsRole::kClient : DtlsRole::kServer;
  return read;
}

util::Result<PendingAnswer> Negotiation::answer(const ReadOffer& read, const LocalSide& local) const {
  // The peer restarted ICE, so do we.
  const bool remoteRestart = newCredentials(read.transport.ice, mRemote.ice);
  const ice::IceCredentials& credentials = remoteRestart ? local.fresh : local.current;

  sdp::AnswerParams params;
  params.origin = {mSessionId, mSessionVersion + 1};
  params.transport = localTransport(credentials, local);
  params.maxMessageSize = local.maxMessageSize;
  auto text = sdp::buildAnswer(read.offer, params);
  if (!text) return text.error();
  // Our own text is parsed back to learn which sections the builder accepted, so that choice is
  // made in one place.
  auto ours = sdp::parseSdp(*text);
  if (!ours) return ours.error().withContext("our answer");

  PendingAnswer pending;
  pending.sdp = std::move(text.value());
  for (const sdp::MediaSection& section : ours->media) {
    if (!section.rejected()) {
      pending.firstMid = section.mid;
      break;
    }
  }
  RemoteDecision& decision = pending.remote;
  decision = mRemote;
  decision.candidates.clear();
  decision.droppedCandidates = 0;
  decision.restartWith.reset();
  if (auto error = readTransport(read.offer, read.mid, read.transport, read.role, decision)) return error;
  // Tells the owner to restart ICE with the same credentials that were just written into the
  // answer.
  if (remoteRestart) decision.restartWith = credentials;
  decision.dataAccepted = ours->findKind("application") != nullptr;
  if (decision.dataAccepted) {
    decision.sctpPort = sdp::remoteSctpPort(read.offer);
    decision.maxMessageSize = sdp::remoteMaxMessageSize(read.offer);
  }
  return pending;
}

// ---------------------------------------------------------------------------------------------
// Both

util::Error Negotiation::readTransport(const sdp::SessionDescription& remote, const std::string& mid,
                                       const sdp::RemoteTransport& transport, DtlsRole role,
                                       RemoteDecision& decision) const {
  // All checks come before the first write to `decision`. Fingerprint and role are compared with
  // committed values only, so the first description sets them and later ones must match.
  auto fingerprint = DtlsFingerprint::parse(transport.fingerprint.algorithm, transport.fingerprint.value);
  if (!fingerprint) return fingerprint.error().withContext("fingerprint");
  if (mRemoteFingerprint && !(*mRemoteFingerprint == *fingerprint)) {
    return util::fail("the remote DTLS fingerprint changed; that needs a new connection");
  }
  if (mDtlsRole && *mDtlsRole != role) return util::fail("the DTLS role changed; that needs a new connection");
  // Applies to the offerer alone: an answerer may meet new credentials in any offer and responds
  // with its own restart.
  if (newCredentials(transport.ice, mRemote.ice) && mIsOfferer && !mOfferIsRestart) {
    return util::fail("the answer changes the ICE credentials of an offer that did not restart ICE");
  }
  decision.ice = {transport.ice.ufrag, transport.ice.pwd};
  decision.fingerprint = *fingerprint;
  decision.role = role;

  // A peer that gathered before writing its description puts the candidates in it (RFC 8839 5.1);
  // with BUNDLE, those of the section that carries the transport count.
  const sdp::MediaSection* section = remote.findMid(mid);
  // A missing section only means there are no inline candidates, not an error.
  if (section == nullptr) return {};
  const std::string ufrag = remote.iceCredentials(*section).ufrag;
  for (const std::string& line : section->candidates) {
    auto candidate = ice::parseIceCandidate(line);
    // Unparsable lines and mDNS names are counted and skipped, so one unusable candidate does not
    // fail the description.
    if (!candidate || candidate->isMdns()) {
      ++decision.droppedCandidates;
      continue;
    }
    // A candidate that names no ufrag takes its section's, which ties it to the right ICE
    // generation.
    if (candidate->ufrag.empty()) candidate->ufrag = ufrag;
    decision.candidates.push_back(std::move(candidate.value()));
  }
  return {};
}

bool Negotiation::commitAnswer(const RemoteDecision& remote) {
  mRemote = remote;
  // Candidates and restart credentials are used once. Left here, they would stay in the state that
  // remote() exposes.
  mRemote.candidates.clear();
  mRemote.restartWith.reset();
  mRemoteFingerprint = remote.fingerprint;
  mDtlsRole = remote.role;
  mHaveRemoteDescription = true;
  if (mIsOfferer) {
    // With the offer closed, a second answer is refused by readAnswer() until another offer is
    // committed.
    mOfferPending = false;
    mOfferIsRestart = false;
  }
  // The offerer's candidates were already released by commitOffer(), so an answer calls for no new
  // announcement.
  return false;
}

bool Negotiation::commitAnswer(const PendingAnswer& answer) {
  commitAnswer(answer.remote);
  const bool firstAnswer = !mIsAnswerer;
  mIsAnswerer = true;
  ++mSessionVersion;
  mLocalFirstMid = answer.firstMid;
  // The restart is read from `answer`, because the stored copy had its restart credentials cleared
  // by the call above.
  return firstAnswer || answer.remote.restartWith.has_value();
}

}  // namespace rtc
