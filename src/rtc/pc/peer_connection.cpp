#include "rtc/pc/peer_connection.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstring>
#include <map>

#include "rtc/ice/rfc4571_framer.h"
#include "rtc/pc/audio_sender.h"
#include "rtc/pc/local_addresses.h"
#include "rtc/pc/loop_timer.h"
#include "rtc/pc/packet_demux.h"
#include "rtc/rtp/rtcp_parser.h"
#include "rtc/rtp/rtcp_writer.h"
#include "rtc/sdp/sdp_builder.h"
#include "rtc/sdp/sdp_negotiation.h"
#include "rtc/sdp/sdp_text.h"
#include "rtc/srtp/srtp_library.h"
#include "rtc/srtp/srtp_session.h"
#include "util/log.h"
#include "util/random.h"

namespace rtc {

namespace ip = boost::asio::ip;

namespace {

// The largest SRTP/SRTCP packet we unprotect: one Ethernet MTU, more than any sender puts in one.
constexpr size_t kMaxMediaPacket = 1500;

}  // namespace


// ---------------------------------------------------------------------------------------------
// Engine listeners

class PeerConnection::Events final : public PathSet::Listener,
                                     public DtlsTransport::Listener,
                                     public DataChannelSet::Listener {
 public:
  explicit Events(PeerConnection& pc) : mPc(pc) {}

  // PathSet
  void onPathPacket(int pathId, const ice::Endpoint& from, std::span<const uint8_t> bytes) override {
    mPc.onPacket(pathId, from, bytes);
  }
  void onLocalCandidateAdded(const ice::IceCandidate& candidate) override { mPc.onLocalCandidateAdded(candidate); }

  // DtlsTransport
  void sendPacket(std::span<const uint8_t> datagram) override { mPc.sendOnSelectedPair(datagram); }
  void onConnected(const SrtpKeyMaterial& keys) override { mPc.onDtlsConnected(keys); }
  void onApplicationData(std::span<const uint8_t> data) override {
    if (mPc.mChannels && !mPc.mClosed) mPc.mChannels->handlePacket(data, util::Clock::now());
  }
  void onFailed(const util::Error& error) override { mPc.onDtlsEnded(error); }
  void onClosed() override { mPc.onDtlsEnded(util::fail("closed by the peer")); }

  // DataChannelSet
  void sendSctpPacket(std::span<const uint8_t> packet) override {
    if (!mPc.mDtls || !mPc.mDtls->isConnected()) return;
    if (auto error = mPc.mDtls->send(packet)) {
      ++mPc.mStats.sendFailures;
      util::logDebug(mPc.mConfig.name + ": sctp over dtls: " + error.message());
    }
  }
  void onChannelOpen(const std::string& label) override {
    mPc.deliver([label](PeerConnectionListener& l) { l.onDataChannelOpen(label); });
  }
  void onChannelMessage(const std::string& label, std::span<const uint8_t> data, bool binary) override {
    mPc.deliver([label, bytes = std::vector<uint8_t>(data.begin(), data.end()), binary](PeerConnectionListener& l) {
      l.onDataMessage(label, bytes, binary);
    });
  }
  void onChannelClosed(const std::string& label) override {
    mPc.deliver([label](PeerConnectionListener& l) { l.onDataChannelClosed(label); });
  }
  void onAssociationLost(const util::Error& reason) override {
    util::logWarn(mPc.mConfig.name + ": data channels lost: " + reason.message());
  }
  void onAllAcknowledged(uint64_t messagesAccepted) override {
    mPc.deliver([messagesAccepted](PeerConnectionListener& l) { l.onDataAcknowledged(messagesAccepted); });
  }

 private:
  PeerConnection& mPc;
};

class PeerConnection::IceEvents final : public ice::IceAgentListener {
 public:
  explicit IceEvents(PeerConnection& pc) : mPc(pc) {}
  ~IceEvents() = default;

  void sendPacket(int socketId, const ice::Endpoint& remote, std::span<const uint8_t> bytes) override {
    mPc.mPaths.sendCheck(socketId, remote, bytes);
  }
  void onStateChange(ice::IceState state) override { mPc.onIceState(state); }
  void onSelectedPairChanged(int socketId, const ice::Endpoint& remote) override {
    mPc.onSelectedPair(socketId, remote);
  }

 private:
  PeerConnection& mPc;
};

// Marks one of our entry points (public call, datagram, timer) on the stack. The outermost one
// finishes the work deferred while engines were mid-call: the teardown after close(), or re-arming
// the timer at the engines' new earliest deadline.
class PeerConnection::EntryGuard {
 public:
  explicit EntryGuard(PeerConnection& pc) : mPc(pc) { ++mPc.mDepth; }
  ~EntryGuard() {
    if (--mPc.mDepth == 0) mPc.afterEntry();
  }
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;

 private:
  PeerConnection& mPc;
};

// ---------------------------------------------------------------------------------------------
// Construction and teardown

PeerConnection::PeerConnection(boost::asio::io_context& io, PcConfig config, PeerConnectionListener& listener)
    : mIo(io),
      mConfig(std::move(config)),
      mListener(listener),
      mEvents(std::make_unique<Events>(*this)),
      mIceEvents(std::make_unique<IceEvents>(*this)),
      mAlive(std::make_shared<bool>(true)),
      mPaths(io, PathConfig{mConfig.name, mConfig.turnServers, mConfig.forceRelay}, *mEvents, mStats),
      mSessionId(util::randomU32() | (static_cast<uint64_t>(util::randomU32() & 0x7fffffffu) << 32)),
      mAudioInFlight(std::make_shared<std::atomic<size_t>>(0)),
      mLoopTimer(LoopTimer::of(io)) {
  assert(mConfig.certificate);
}

PeerConnection::~PeerConnection() {
  *mAlive = false;
  mClosed = true;
  mState = PcState::Closed;
  if (mAudioSender) mAudioSender->unbind(this);
  teardown();
}

void PeerConnection::close() {
  if (mClosed) return;
  mClosed = true;
  mState = PcState::Closed;
  // Before the sockets close: the sender must not write to a descriptor that is gone.
  if (mAudioSender) mAudioSender->unbind(this);
  mSenderBound = false;
  if (mDepth == 0) teardown();  // else the outermost entry point does it, once the engines returned
}

void PeerConnection::afterEntry() {
  if (mClosed) {
    teardown();
  } else {
    scheduleTimer();
  }
}

void PeerConnection::teardown() {
  if (mTornDown) return;
  mTornDown = true;
  // The engines' last packets (ABORT, close_notify) still go out before the sockets close.
  if (mChannels) mChannels->close();
  if (mDtls) mDtls->close();
  if (mIce) mIce->close();
  mPaths.close();  // relays deallocate
  mLoopTimer.set(this, std::nullopt);
}

void PeerConnection::deliver(std::function<void(PeerConnectionListener&)> event) {
  if (mClosed) return;
  boost::asio::post(mIo, [this, alive = mAlive, event = std::move(event)] {
    if (!*alive || mClosed) return;
    // Nothing of ours runs after the listener: it may have released this connection.
    event(mListener);
  });
}

util::Error PeerConnection::closedError(std::string_view step) const {
  return util::fail(std::string(step) + ": peer connection closed");
}

// ---------------------------------------------------------------------------------------------
// Local side

util::Error PeerConnection::ensureGathered() {
  if (mIce) return {};
  std::vector<ip::address> addresses = mConfig.localAddresses;
  if (addresses.empty()) {
    auto listed = listLocalAddresses();
    if (!listed) return listed.error().withContext("list local addresses");
    addresses = std::move(listed.value());
  }
  const ice::IceCredentials credentials = ice::generateIceCredentials();
  ice::IceAgentConfig iceConfig;
  iceConfig.role = mConfig.iceControlling ? ice::IceRole::Controlling : ice::IceRole::Controlled;
  iceConfig.localUfrag = credentials.ufrag;
  iceConfig.localPwd = credentials.pwd;
  iceConfig.tieBreaker = ice::generateTieBreaker();
  auto agent = std::make_unique<ice::IceAgent>(std::move(iceConfig), *mIceEvents);
  if (auto error = mPaths.gather(addresses, *agent)) return error;
  mIce = std::move(agent);
  return {};
}

// One active TCP host candidate per local address, once the peer offers something to connect to.
void PeerConnection::addTcpCandidates() {
  const std::vector<ice::IceCandidate> added = mPaths.addTcpCandidates();
  // Before the first description there is no mid to announce them under; announceCandidates()
  // sends them with the rest.
  if (!added.empty() && !mLocalFirstMid.empty()) announce(added);
}

// A relay's candidate, once allocated.
void PeerConnection::onLocalCandidateAdded(const ice::IceCandidate& candidate) {
  EntryGuard guard(*this);
  if (mClosed) return;
  // Before the first description the candidate goes out with the rest (announceCandidates()).
  if (!mLocalFirstMid.empty()) announce({candidate});
}

void PeerConnection::announceCandidates() { announce(mPaths.localCandidates()); }

void PeerConnection::announce(const std::vector<ice::IceCandidate>& candidates) {
  // Posted: the caller sends the description first, then the candidates that refer to it.
  std::vector<std::string> inits;
  for (const ice::IceCandidate& candidate : candidates) {
    ice::IceCandidateInit init;
    init.candidate = ice::formatIceCandidate(candidate);
    init.sdpMid = mLocalFirstMid;
    init.sdpMLineIndex = 0;
    init.usernameFragment = mIce->localUfrag();
    inits.push_back(ice::toCandidateInitJson(init));
  }
  boost::asio::post(mIo, [this, alive = mAlive, inits = std::move(inits)] {
    for (const std::string& init : inits) {
      if (!*alive || mClosed) return;
      mListener.onLocalCandidate(init);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Offerer side

util::Error PeerConnection::addDataChannel(const std::string& label, bool ordered,
                                           std::optional<uint32_t> maxRetransmits) {
  EntryGuard guard(*this);
  if (mClosed) return closedError("addDataChannel");
  if (label.empty()) return util::fail("addDataChannel: empty label");
  const bool offeredData = std::any_of(mSections.begin(), mSections.end(),
                                       [](const Section& s) { return s.kind == Section::Kind::Data; });
  if ((mIsOfferer && !offeredData) || (mIsAnswerer && !mRemoteHasDataSection)) {
    return util::fail("addDataChannel: the negotiated description has no data section");
  }
  DataChannelSpec wanted{label, ordered, maxRetransmits};
  if (mChannels) {
    if (auto error = mChannels->open(wanted)) return error;
  }
  mChannelSpecs.push_back(std::move(wanted));
  return {};
}

util::Error PeerConnection::addAudioTrack(const AudioTrackParams& params, std::shared_ptr<AudioSender> sender) {
  EntryGuard guard(*this);
  if (mClosed) return closedError("addAudioTrack");
  if (mIsAnswerer) return util::fail("addAudioTrack: this connection answers the server's offers");
  if (mAudioParams) return util::fail("addAudioTrack: the connection already has an audio track");
  if (!sender || params.trackId.empty() || params.streamId.empty() || params.cname.empty()) {
    return util::fail("addAudioTrack: track id, stream id, cname and sender are required");
  }
  mAudioParams = params;
  mAudioSender = std::move(sender);
  return {};
}

util::Result<std::string> PeerConnection::createOffer(bool iceRestart) {
  EntryGuard guard(*this);
  if (mClosed) return closedError("createOffer");
  if (mIsAnswerer) return util::fail("createOffer: this connection answers the server's offers");
  if (auto error = ensureGathered()) return error.withContext("createOffer");

  // Sections are appended, never reordered: a mid, once offered, keeps its m= line.
  const bool haveData = std::any_of(mSections.begin(), mSections.end(),
                                    [](const Section& s) { return s.kind == Section::Kind::Data; });
  const bool haveAudio = std::any_of(mSections.begin(), mSections.end(),
                                     [](const Section& s) { return s.kind == Section::Kind::Audio; });
  std::vector<Section> sections = mSections;
  if (!haveData && !mChannelSpecs.empty() && mSections.empty()) {
    sections.push_back({Section::Kind::Data, std::to_string(sections.size())});
  }
  if (!haveAudio && mAudioParams) sections.push_back({Section::Kind::Audio, std::to_string(sections.size())});
  if (sections.empty()) return util::fail("createOffer: nothing to offer; add a data channel or a track first");

  const bool restart = iceRestart && mIsOfferer;
  ice::IceCredentials credentials{mIce->localUfrag(), mIce->localPwd()};
  if (restart) credentials = ice::generateIceCredentials();

  sdp::PublisherOfferParams params;
  params.origin = {mSessionId, mSessionVersion + 1};
  params.transport.ice = {credentials.ufrag, credentials.pwd};
  params.transport.fingerprint = {std::string(mConfig.certificate->fingerprint().algorithmName()),
                                  mConfig.certificate->fingerprint().value()};
  params.maxMessageSize = DataChannelSet::localMaxMessageSize();
  for (const Section& section : sections) {
    sdp::OfferSection offered;
    offered.mid = section.mid;
    if (section.kind == Section::Kind::Audio) {
      offered.kind = sdp::OfferSection::Kind::Audio;
      offered.audio = {mAudioParams->streamId, mAudioParams->trackId, mAudioParams->ssrc, mAudioParams->cname,
                       mAudioParams->redundancy};
    }
    params.sections.push_back(std::move(offered));
  }
  auto offer = sdp::buildPublisherOffer(params);
  if (!offer) return offer.error().withContext("createOffer");

  if (restart) {
    if (auto error = mIce->restart(credentials.ufrag, credentials.pwd)) return error.withContext("createOffer");
    mOfferIsRestart = true;
    mPaths.restart(mSelectedSocket, mSelectedRemote);
  }
  const bool firstOffer = !mIsOfferer;
  mIsOfferer = true;
  mOfferPending = true;
  ++mSessionVersion;
  mSections = std::move(sections);
  mLocalFirstMid = mSections.front().mid;
  if (firstOffer || restart) announceCandidates();
  return std::move(offer.value());
}

util::Error PeerConnection::setRemoteAnswer(const std::string& text) {
  EntryGuard guard(*this);
  if (mClosed) return closedError("setRemoteAnswer");
  if (!mOfferPending) return util::fail("setRemoteAnswer: no offer is waiting for an answer");
  auto parsed = sdp::parseSdp(text);
  if (!parsed) return parsed.error().withContext("setRemoteAnswer");
  const sdp::SessionDescription& answer = *parsed;

  const Section* dataSection = nullptr;
  const Section* audioSection = nullptr;
  for (const Section& section : mSections) {
    if (answer.findMid(section.mid) == nullptr) {
      return util::fail("setRemoteAnswer: the answer has no section for mid " + section.mid);
    }
    (section.kind == Section::Kind::Data ? dataSection : audioSection) = &section;
  }
  auto transport = sdp::remoteTransport(answer, mLocalFirstMid);
  if (!transport) return transport.error().withContext("setRemoteAnswer");

  // RFC 5763 5: the answerer picks; active means it connects, so we serve. RFC 4145 4 reads a
  // missing a=setup as active.
  DtlsRole role = DtlsRole::kServer;
  if (transport->setup == sdp::SetupRole::Passive) role = DtlsRole::kClient;
  if (transport->setup == sdp::SetupRole::ActPass) {
    return util::fail("setRemoteAnswer: an answer must not say a=setup:actpass (RFC 5763 5)");
  }
  if (auto error = applyRemoteTransport(answer, mLocalFirstMid, role, std::nullopt)) {
    return error.withContext("setRemoteAnswer");
  }

  if (dataSection != nullptr) {
    const sdp::MediaSection* remote = answer.findMid(dataSection->mid);
    mRemoteHasDataSection = !remote->rejected();
    mRemoteSctpPort = sdp::remoteSctpPort(answer);
    mRemoteMaxMessageSize = sdp::remoteMaxMessageSize(answer);
  }
  mOpusPayloadType.reset();
  mRedPayloadType.reset();
  if (audioSection != nullptr) mOpusPayloadType = sdp::opusPayloadType(answer, audioSection->mid);
  if (audioSection != nullptr && !mOpusPayloadType) {
    util::logWarn(mConfig.name + ": the answer does not accept Opus; audio stays unbound");
  }
  if (mOpusPayloadType && mAudioParams && mAudioParams->redundancy) {
    mRedPayloadType = sdp::redPayloadType(answer, audioSection->mid, *mOpusPayloadType);
    util::logInfo(mConfig.name + (mRedPayloadType ? ": audio with redundancy (RED)"
                                                   : ": audio as plain Opus; the answer does not take RED"));
  }
  mOfferPending = false;
  mOfferIsRestart = false;

  startDtlsIfReady();
  startDataChannels();
  updateSenderBinding();
  updateState();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Answerer side

util::Result<std::string> PeerConnection::acceptOffer(const std::string& text) {
  EntryGuard guard(*this);
  if (mClosed) return closedError("acceptOffer");
  if (mIsOfferer) return util::fail("acceptOffer: this connection makes its own offers");
  auto parsed = sdp::parseSdp(text);
  if (!parsed) return parsed.error().withContext("acceptOffer");
  const sdp::SessionDescription& offer = *parsed;

  std::string mid;
  if (!offer.bundleMids.empty()) {
    mid = offer.bundleMids.front();
  } else {
    for (const sdp::MediaSection& section : offer.media) {
      if (!section.rejected()) {
        mid = section.mid;
        break;
      }
    }
  }
  auto transport = sdp::remoteTransport(offer, mid);
  if (!transport) return transport.error().withContext("acceptOffer");
  const DtlsRole role =
      sdp::answerSetupFor(transport->setup) == sdp::SetupRole::Active ? DtlsRole::kClient : DtlsRole::kServer;

  if (auto error = ensureGathered()) return error.withContext("acceptOffer");
  // New remote credentials on a known peer: it restarted ICE, so do we (RFC 8445 9).
  const bool remoteRestart =
      !mRemoteUfrag.empty() && (transport->ice.ufrag != mRemoteUfrag || transport->ice.pwd != mRemotePwd);
  ice::IceCredentials credentials{mIce->localUfrag(), mIce->localPwd()};
  if (remoteRestart) credentials = ice::generateIceCredentials();

  sdp::AnswerParams params;
  params.origin = {mSessionId, mSessionVersion + 1};
  params.transport.ice = {credentials.ufrag, credentials.pwd};
  params.transport.fingerprint = {std::string(mConfig.certificate->fingerprint().algorithmName()),
                                  mConfig.certificate->fingerprint().value()};
  params.maxMessageSize = DataChannelSet::localMaxMessageSize();
  auto answer = sdp::buildAnswer(offer, params);
  if (!answer) return answer.error().withContext("acceptOffer");
  auto ours = sdp::parseSdp(*answer);
  if (!ours) return ours.error().withContext("acceptOffer: our answer");
  std::string firstMid;
  for (const sdp::MediaSection& section : ours->media) {
    if (!section.rejected()) {
      firstMid = section.mid;
      break;
    }
  }

  std::optional<ice::IceCredentials> restartWith;
  if (remoteRestart) restartWith = credentials;
  if (auto error = applyRemoteTransport(offer, mid, role, restartWith)) return error.withContext("acceptOffer");

  const sdp::MediaSection* data = ours->findKind("application");
  mRemoteHasDataSection = data != nullptr;
  if (mRemoteHasDataSection) {
    mRemoteSctpPort = sdp::remoteSctpPort(offer);
    mRemoteMaxMessageSize = sdp::remoteMaxMessageSize(offer);
  }
  const bool firstAnswer = !mIsAnswerer;
  mIsAnswerer = true;
  ++mSessionVersion;
  mLocalFirstMid = firstMid;
  if (firstAnswer || remoteRestart) announceCandidates();

  startDtlsIfReady();
  startDataChannels();
  updateState();
  return std::move(answer.value());
}

util::Error PeerConnection::applyRemoteTransport(const sdp::SessionDescription& remote, const std::string& mid,
                                                 DtlsRole role,
                                                 const std::optional<ice::IceCredentials>& restartWith) {
  auto transport = sdp::remoteTransport(remote, mid);
  if (!transport) return transport.error();
  auto fingerprint = DtlsFingerprint::parse(transport->fingerprint.algorithm, transport->fingerprint.value);
  if (!fingerprint) return fingerprint.error().withContext("fingerprint");
  if (mRemoteFingerprint && !(*mRemoteFingerprint == *fingerprint)) {
    return util::fail("the remote DTLS fingerprint changed; that needs a new connection");
  }
  if (mDtlsRole && *mDtlsRole != role) return util::fail("the DTLS role changed; that needs a new connection");
  const bool newCredentials =
      !mRemoteUfrag.empty() && (transport->ice.ufrag != mRemoteUfrag || transport->ice.pwd != mRemotePwd);
  if (newCredentials && mIsOfferer && !mOfferIsRestart) {
    return util::fail("the answer changes the ICE credentials of an offer that did not restart ICE");
  }

  std::unique_ptr<DtlsTransport> dtls;
  if (!mDtls) {
    auto created = DtlsTransport::create(mConfig.certificate, role, *fingerprint, *mEvents);
    if (!created) return created.error().withContext("dtls");
    dtls = std::move(created.value());
  }
  if (restartWith) {
    if (auto error = mIce->restart(restartWith->ufrag, restartWith->pwd)) return error.withContext("ice");
    mPaths.restart(mSelectedSocket, mSelectedRemote);
  }
  if (auto error = mIce->setRemoteCredentials(transport->ice.ufrag, transport->ice.pwd, util::Clock::now())) {
    return error.withContext("ice");
  }
  if (dtls) mDtls = std::move(dtls);
  mRemoteUfrag = transport->ice.ufrag;
  mRemotePwd = transport->ice.pwd;
  mRemoteFingerprint = *fingerprint;
  mDtlsRole = role;
  mHaveRemoteDescription = true;
  flushBufferedCandidates();
  addDescriptionCandidates(remote, mid);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Remote candidates

void PeerConnection::addRemoteCandidate(const std::string& candidateInitJson) {
  EntryGuard guard(*this);
  if (mClosed) return;
  auto init = ice::parseCandidateInitJson(candidateInitJson);
  if (!init) {
    ++mStats.droppedCandidates;
    util::logDebug(mConfig.name + ": remote candidate: " + init.error().message());
    return;
  }
  if (init->candidate.empty()) return;  // end of candidates: nothing to do for a full agent
  auto candidate = ice::parseIceCandidate(init->candidate);
  if (!candidate) {
    ++mStats.droppedCandidates;
    util::logDebug(mConfig.name + ": remote candidate: " + candidate.error().message());
    return;
  }
  if (candidate->isMdns()) {
    ++mStats.droppedCandidates;  // we resolve no names
    return;
  }
  if (candidate->ufrag.empty() && init->usernameFragment) candidate->ufrag = *init->usernameFragment;
  if (!mHaveRemoteDescription) {
    if (mBufferedCandidates.size() >= kMaxBufferedCandidates) {
      ++mStats.droppedCandidates;
      return;
    }
    mBufferedCandidates.push_back(std::move(candidate.value()));
    return;
  }
  giveCandidateToIce(*candidate);
}

void PeerConnection::flushBufferedCandidates() {
  std::vector<ice::IceCandidate> buffered;
  buffered.swap(mBufferedCandidates);
  for (const ice::IceCandidate& candidate : buffered) giveCandidateToIce(candidate);
}

// A peer that gathered before writing its description puts the candidates in it (RFC 8839 5.1);
// with BUNDLE, those of the section that carries the transport count.
void PeerConnection::addDescriptionCandidates(const sdp::SessionDescription& remote, const std::string& mid) {
  const sdp::MediaSection* section = remote.findMid(mid);
  if (section == nullptr) return;
  const std::string ufrag = remote.iceCredentials(*section).ufrag;
  for (const std::string& line : section->candidates) {
    auto candidate = ice::parseIceCandidate(line);
    if (!candidate || candidate->isMdns()) {
      ++mStats.droppedCandidates;
      continue;
    }
    if (candidate->ufrag.empty()) candidate->ufrag = ufrag;
    giveCandidateToIce(*candidate);
  }
}

void PeerConnection::giveCandidateToIce(const ice::IceCandidate& candidate) {
  if (candidate.transport == ice::IceTransport::Tcp && candidate.tcpType == ice::IceTcpType::Passive) {
    addTcpCandidates();
  }
  if (auto error = mIce->addRemoteCandidate(candidate)) {
    ++mStats.droppedCandidates;
    util::logDebug(mConfig.name + ": remote candidate " + candidate.address + ": " + error.message());
  }
}

// ---------------------------------------------------------------------------------------------
// Data

util::Error PeerConnection::sendData(const std::string& label, std::span<const uint8_t> data, bool binary) {
  EntryGuard guard(*this);
  if (mClosed) return closedError("sendData");
  if (!mChannels || !mChannels->isOpen(label)) return util::fail("data channel " + label + " is not open");
  const uint64_t limit = maxMessageSize();
  if (data.size() > limit) {
    return util::fail("message of " + std::to_string(data.size()) + " bytes exceeds the maximum message size of " +
                      std::to_string(limit) + " bytes");
  }
  return mChannels->send(label, data, binary, util::Clock::now());
}

size_t PeerConnection::dataBufferedAmount() const { return mChannels ? mChannels->bufferedAmount() : 0; }

uint64_t PeerConnection::dataMessagesSent() const { return mChannels ? mChannels->messagesAccepted() : 0; }

uint64_t PeerConnection::maxMessageSize() const {
  // RFC 8841 6: 0 means the peer sets no limit; the server's reader still has one.
  if (mRemoteMaxMessageSize == 0) return kMaxDataMessageSize;
  return std::min(mRemoteMaxMessageSize, kMaxDataMessageSize);
}

// ---------------------------------------------------------------------------------------------
// Packets

// Every packet from the peer, on any path, sorted by its first byte (RFC 7983 7).
void PeerConnection::onPacket(int socketId, const ice::Endpoint& from, std::span<const uint8_t> bytes) {
  EntryGuard guard(*this);
  if (mClosed || !mIce) return;
  const util::TimePoint now = util::Clock::now();
  const PacketKind kind = classifyPacket(bytes);
  if (kind == PacketKind::kStun) {
    mIce->handlePacket(socketId, from, bytes, now);
    return;  // the agent notes its own traffic
  }
  if (kind == PacketKind::kOther) {
    ++mStats.unknownPackets;
    return;
  }
  // Trust follows ICE: DTLS and media only from the selected pair's remote, or before selection
  // from a remote that answered one of our checks. Anything else never reaches the engines, so it
  // can neither start, steer nor fail the handshake, nor become the path our handshake goes to.
  if (!mIce->isTrusted(socketId, from)) {
    ++mStats.untrustedPackets;
    return;
  }
  bool authenticated = false;
  switch (kind) {
    case PacketKind::kDtls: {
      if (!mDtls) {
        ++mStats.earlyDtls;  // no remote description yet; the peer retransmits
        break;
      }
      // The peer may see the ICE path up before we do and open the handshake (we are its server):
      // answer it where it came from until a pair is selected.
      if (!mSelectedSocket) mDtlsFallback = std::make_pair(socketId, from);
      const uint64_t before = mDtls->stats().authenticatedRecords;
      mDtls->handlePacket(bytes, now);
      authenticated = mDtls && mDtls->stats().authenticatedRecords != before;
      break;
    }
    case PacketKind::kRtcp:
      authenticated = onRtcp(bytes);
      break;
    case PacketKind::kRtp:
      authenticated = onRtp(bytes);
      break;
    default:
      break;
  }
  // Only what proved the peer's keys keeps the path alive; garbage from the right address does not.
  if (authenticated && !mClosed && mSelectedSocket == socketId && mSelectedRemote == from) mIce->noteTraffic(now);
}

bool PeerConnection::onRtcp(std::span<const uint8_t> bytes) {
  if (!mSrtpIn || bytes.size() > kMaxMediaPacket) {
    ++mStats.badRtcp;
    return false;
  }
  mMediaBuffer.assign(bytes.begin(), bytes.end());
  auto length = mSrtpIn->unprotectRtcp(mMediaBuffer.data(), mMediaBuffer.size());
  if (!length) {
    ++mStats.badRtcp;
    return false;
  }
  // Reports and feedback about our audio: nothing acts on them yet (no retransmission for Opus);
  // the walk only proves the compound well-formed.
  const rtp::RtcpCompound compound = rtp::parseRtcp(mMediaBuffer.data(), *length);
  for (const rtp::RtcpItem& item : compound.items) {
    const auto* report = std::get_if<rtp::ReceptionReport>(&item);
    if (report == nullptr || !mAudioParams || report->sourceSsrc != mAudioParams->ssrc) continue;
    ReceiverReportSummary summary;
    summary.cumulativeLost = report->cumulativeLost;
    if (report->lastSenderReport != 0) {
      // RFC 3550 6.4.1: RTT = A - LSR - DLSR, all in the middle 32 bits of NTP time (1/65536 s).
      const uint64_t ntp = rtp::ntpFromUnix(std::chrono::system_clock::now().time_since_epoch());
      const uint32_t arrival = static_cast<uint32_t>(ntp >> 16);
      const uint32_t rtt = arrival - report->lastSenderReport - report->delaySinceLastSenderReport;
      if (rtt < 0x80000000u) summary.rttMs = static_cast<int64_t>(rtt) * 1000 / 65536;
    }
    mLastReport = summary;
  }
  if (compound.malformed) {
    ++mStats.badRtcp;
    return true;  // it unprotected: the peer sent it, however odd its content
  }
  ++mStats.rtcpPackets;
  return true;
}

bool PeerConnection::onRtp(std::span<const uint8_t> bytes) {
  ++mStats.rtpPackets;
  if (!mConfig.receiveRtp) return false;
  if (!mSrtpIn || bytes.size() > kMaxMediaPacket) {
    ++mStats.badRtp;
    return false;
  }
  mMediaBuffer.assign(bytes.begin(), bytes.end());
  auto length = mSrtpIn->unprotectRtp(mMediaBuffer.data(), mMediaBuffer.size());
  if (!length) {
    ++mStats.badRtp;
    return false;
  }
  deliver([packet = std::vector<uint8_t>(mMediaBuffer.begin(), mMediaBuffer.begin() + static_cast<std::ptrdiff_t>(*length))](
              PeerConnectionListener& l) { l.onRtpPacket(packet); });
  return true;
}

void PeerConnection::sendOnSelectedPair(std::span<const uint8_t> bytes) {
  util::Error error;
  if (mSelectedSocket && mSelectedRemote) {
    error = mPaths.send(*mSelectedSocket, *mSelectedRemote, bytes);
  } else if (mDtlsFallback) {
    error = mPaths.send(mDtlsFallback->first, mDtlsFallback->second, bytes);
  } else {
    error = util::fail("no path yet");  // DTLS retransmits
  }
  if (error) ++mStats.sendFailures;
}

// An audio packet the sender's forwarder posted (RFC 4571 framed), on the loop. It goes where the
// selected pair is now, which may have moved back to UDP since it was posted.
void PeerConnection::sendForwardedAudio(std::vector<uint8_t> framed) {
  if (mClosed || !mSelectedSocket || !mSelectedRemote) return;
  if (mPaths.sendForwarded(*mSelectedSocket, *mSelectedRemote, std::move(framed))) ++mStats.sendFailures;
}

// ---------------------------------------------------------------------------------------------
// Engine events

void PeerConnection::onIceState(ice::IceState state) {
  util::logDebug(mConfig.name + ": ice " + ice::toString(state));
  mIceState = state;
  if (mClosed) return;
  startDtlsIfReady();
  updateState();
}

void PeerConnection::onSelectedPair(int pathId, const ice::Endpoint& remote) {
  mSelectedSocket = pathId;
  mSelectedRemote = remote;
  util::logDebug(mConfig.name + ": selected pair " + mPaths.describe(pathId) + " -> " + remote.toString());
  if (mClosed) return;
  mPaths.select(pathId, remote);
  updateSenderRoute();
  startDtlsIfReady();
}

void PeerConnection::startDtlsIfReady() {
  // Once ICE has a path: a client sends its ClientHello, a server starts listening (or has started
  // already, on the peer's first ClientHello).
  if (mClosed || !mDtls || mDtlsStarted || !mSelectedSocket) return;
  mDtlsStarted = true;
  mDtls->start(util::Clock::now());
}

void PeerConnection::onDtlsConnected(const SrtpKeyMaterial& keys) {
  if (mClosed) return;
  mDtlsConnected = true;
  mSrtpKeys = keys;
  if (auto error = SrtpLibrary::ensureInitialized()) {
    util::logError(mConfig.name + ": srtp: " + error.message());
  } else if (auto session = SrtpSession::create(keys); !session) {
    util::logError(mConfig.name + ": srtp: " + session.error().message());
  } else {
    mSrtpIn = std::move(session.value());
  }
  startDataChannels();
  updateSenderBinding();
  updateState();
}

void PeerConnection::onDtlsEnded(const util::Error& reason) {
  util::logWarn(mConfig.name + ": dtls: " + reason.message());
  mDtlsFailed = true;
  mDtlsConnected = false;
  if (mClosed) return;
  updateSenderBinding();
  updateState();
}

void PeerConnection::startDataChannels() {
  if (mClosed || mChannels || !mRemoteHasDataSection || !mDtlsConnected || !mDtlsRole) return;
  DataChannelParams params;
  params.dtlsClient = *mDtlsRole == DtlsRole::kClient;
  params.remotePort = mRemoteSctpPort;
  params.remoteMaxMessageSize = mRemoteMaxMessageSize;
  auto channels = DataChannelSet::create(params, *mEvents);
  if (!channels) {
    util::logError(mConfig.name + ": " + channels.error().message());
    return;
  }
  mChannels = std::move(channels.value());
  if (auto error = mChannels->start(mChannelSpecs, util::Clock::now())) {
    util::logError(mConfig.name + ": " + error.message());
  }
}

// ---------------------------------------------------------------------------------------------
// State, sender, timer

void PeerConnection::updateState() {
  if (mClosed) return;
  PcState next = PcState::New;
  if (mDtlsFailed || mIceState == ice::IceState::Failed) {
    next = PcState::Failed;
  } else if (mIceState == ice::IceState::Disconnected) {
    next = PcState::Disconnected;
  } else if (mIceState == ice::IceState::Connected && mDtlsConnected) {
    next = PcState::Connected;
  } else if (mHaveRemoteDescription) {
    next = PcState::Connecting;
  }
  if (next == mState) return;
  mState = next;
  util::logDebug(mConfig.name + ": state " + std::string(toString(next)));
  deliver([next](PeerConnectionListener& l) { l.onStateChange(next); });
}

void PeerConnection::updateSenderBinding() {
  if (!mAudioSender || !mAudioParams) return;
  const bool wanted = !mClosed && mOpusPayloadType && mSrtpKeys && mDtlsConnected && !mDtlsFailed;
  const uint8_t payloadType = mRedPayloadType.value_or(mOpusPayloadType.value_or(0));
  if (mSenderBound && (!wanted || payloadType != mBoundPayloadType)) {
    mAudioSender->unbind(this);
    mSenderBound = false;
  }
  if (!wanted || mSenderBound) return;
  auto srtp = SrtpSession::create(*mSrtpKeys);
  if (!srtp) {
    util::logError(mConfig.name + ": srtp for audio: " + srtp.error().message());
    return;
  }
  AudioSender::Binding binding;
  binding.ssrc = mAudioParams->ssrc;
  binding.payloadType = payloadType;
  binding.cname = mAudioParams->cname;
  binding.srtp = std::move(srtp.value());
  if (mRedPayloadType) binding.red = rtp::RedFormat{*mRedPayloadType, *mOpusPayloadType};
  mAudioSender->bind(this, std::move(binding));
  mSenderBound = true;
  mBoundPayloadType = payloadType;
  mNextSenderReport = util::nextGridPoint(util::Clock::now(), kSenderReportInterval);
  updateSenderRoute();
}

void PeerConnection::updateSenderRoute() {
  if (!mSenderBound) return;
  if (!mSelectedSocket || !mSelectedRemote) {
    mAudioSender->setRoute(this, -1, nullptr, 0);
    return;
  }
  if (auto direct = mPaths.directRoute(*mSelectedSocket, *mSelectedRemote)) {
    mAudioSender->setRoute(this, direct->descriptor, direct->to.data(), static_cast<socklen_t>(direct->to.size()));
    return;
  }
  // The fallback path: the writing thread frames a copy and posts it; the loop writes it.
  // The PeerConnection outlives the route: unbind() withdraws it, under the sender's mutex,
  // before the connection goes.
  mAudioSender->setForwardRoute(this, [this, alive = mAlive, inFlight = mAudioInFlight](std::span<const uint8_t> packet) {
    if (inFlight->fetch_add(1) >= kMaxQueuedAudioPackets) {
      inFlight->fetch_sub(1);
      return false;
    }
    auto framed = ice::Rfc4571Framer::frame(packet);
    if (!framed) {
      inFlight->fetch_sub(1);
      return false;
    }
    boost::asio::post(mIo, [this, alive, inFlight, framed = std::move(framed.value())]() mutable {
      inFlight->fetch_sub(1);
      if (*alive) sendForwardedAudio(std::move(framed));
    });
    return true;
  });
}

void PeerConnection::scheduleTimer() {
  if (mClosed) return;
  std::optional<util::TimePoint> next;
  auto consider = [&next](std::optional<util::TimePoint> deadline) {
    if (deadline && (!next || *deadline < *next)) next = deadline;
  };
  if (mIce) consider(mIce->nextDeadline());
  if (mDtls) consider(mDtls->nextDeadline());
  if (mChannels) consider(mChannels->nextDeadline());
  if (mSenderBound) consider(mNextSenderReport);

  mLoopTimer.set(this, next);
}

void PeerConnection::onLoopTimer() {
  EntryGuard guard(*this);
  if (mClosed) return;
  const util::TimePoint now = util::Clock::now();
  auto due = [now](std::optional<util::TimePoint> deadline) { return deadline && *deadline <= now; };
  if (mIce && due(mIce->nextDeadline())) mIce->handleTimeout(now);
  if (!mClosed && mDtls && due(mDtls->nextDeadline())) mDtls->handleTimeout(now);
  if (!mClosed && mChannels && due(mChannels->nextDeadline())) mChannels->handleTimeout(now);
  if (!mClosed && mSenderBound && now >= mNextSenderReport) {
    // A paused stream gets no report; it is looked at again on the quiet grid, so that an idle
    // connection wakes only there.
    const bool sent = mAudioSender->sendSenderReport(this, now, std::chrono::system_clock::now());
    const util::Duration interval = sent ? util::Duration(kSenderReportInterval) : util::Duration(util::kQuietGrid);
    mNextSenderReport = util::nextGridPoint(now, interval);
  }
}

}  // namespace rtc
