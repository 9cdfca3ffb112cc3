/*
 * Runs one WebRTC peer connection by tying ICE, DTLS, data channels and audio together on the
 * io_context's thread. A packet from PathSet enters onPacket(), which sorts it to the ICE agent,
 * DTLS or media; what the engines send leaves through PathSet again. A description is read by the
 * negotiation, applied to the engines, and only then committed. The remote description, the
 * selected pair and the DTLS keys may arrive in varying order, so each event calls the same start
 * and update functions, which do nothing until their conditions hold. Reports to the owner are
 * posted under a token that close() and the destructor revoke.
 */
#include "rtc/pc/peer_connection.h"

#include <boost/asio/post.hpp>
#include <algorithm>

#include "rtc/pc/local_addresses.h"
#include "rtc/pc/loop_timer.h"
#include "rtc/pc/packet_demux.h"
#include "util/log.h"
#include "util/random.h"

namespace rtc {

namespace ip = boost::asio::ip;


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
    // Data that arrives while there is no channel set is dropped; it carries SCTP, which
    // retransmits what was not acknowledged.
    if (mPc.mChannels && !mPc.mClosed) mPc.mChannels->handlePacket(data, util::Clock::now());
  }
  void onFailed(const util::Error& error) override { mPc.onDtlsEnded(error); }
  // A close by the peer takes the same way as a failure, so the owner sees PcState::Failed, not
  // Closed.
  void onClosed() override { mPc.onDtlsEnded(util::fail("closed by the peer")); }

  // DataChannelSet
  void sendSctpPacket(std::span<const uint8_t> packet) override {
    // Dropped without counting a send failure: outside a live DTLS session there is nothing to
    // carry SCTP.
    if (!mPc.mDtls || !mPc.mDtls->isConnected()) return;
    // An Error converts to true when it holds a failure, so this branch is the failing one, here
    // and in the rest of the code.
    if (auto error = mPc.mDtls->send(packet)) {
      ++mPc.mStats.sendFailures;
      util::logDebug(mPc.mConfig.name + ": sctp over dtls: " + error.message());
    }
  }
  void onChannelOpen(const std::string& label) override {
    // The label is captured by value because the event runs from the loop, after this call has
    // returned.
    mPc.deliver([label](PeerConnectionListener& l) { l.onDataChannelOpen(label); });
  }
  void onChannelMessage(const std::string& label, std::span<const uint8_t> data, bool binary) override {
    // Checked before the copy below, so unwanted messages cost no allocation.
    if (!mPc.mConfig.receiveData) return;
    // The span is only a view of the caller's memory and the event runs later, so the bytes are
    // copied into it.
    mPc.deliver([label, bytes = std::vector<uint8_t>(data.begin(), data.end()), binary](PeerConnectionListener& l) {
      l.onDataMessage(label, bytes, binary);
    });
  }
  void onChannelClosed(const std::string& label) override {
    mPc.deliver([label](PeerConnectionListener& l) { l.onDataChannelClosed(label); });
  }
  void onAssociationLost(const util::Error& reason) override {
    // Only logged: the connection state stays as it is, and mChannels stays set, so
    // startDataChannels() makes no second set.
    util::logWarn(mPc.mConfig.name + ": data channels lost: " + reason.message());
  }
  void onAllAcknowledged(uint64_t messagesAccepted) override {
    mPc.deliver([messagesAccepted](PeerConnectionListener& l) { l.onDataAcknowledged(messagesAccepted); });
  }

 private:
  PeerConnection& mPc;
};

// The ICE agent's callbacks. Its packets name the path they must leave on, unlike those of DTLS,
// which go wherever the selected pair points.
class PeerConnection::IceEvents final : public ice::IceAgentListener {
 public:
  explicit IceEvents(PeerConnection& pc) : mPc(pc) {}
  ~IceEvents() = default;

  void sendPacket(int socketId, const ice::Endpoint& remote, std::span<const uint8_t> bytes) override {
    // sendCheck() counts and logs its own failures, so sendFailures is not touched here.
    mPc.mPaths.sendCheck(socketId, remote, bytes);
  }
  void onStateChange(ice::IceState state) override { mPc.onIceState(state); }
  void onSelectedPairChanged(int socketId, const ice::Endpoint& remote) override {
    mPc.onSelectedPair(socketId, remote);
  }

 private:
  PeerConnection& mPc;
};

// Marks one of our entry points (public call, packet, timer) on the stack. The outermost one
// re-arms the timer at the engines' new earliest deadline once they returned. Nothing can close
// the connection while one is on the stack: every report to the owner is posted (see transport.h),
// so the owner never runs inside our calls; close() asserts it.
class PeerConnection::EntryGuard {
 public:
  explicit EntryGuard(PeerConnection& pc) : mPc(pc) { ++mPc.mDepth; }
  ~EntryGuard() {
    // A guard nested in another takes mDepth from 1 to 2 and back to 1, which schedules nothing;
    // only the fall from 1 to 0 re-arms the timer, when all engines have settled their deadlines.
    if (--mPc.mDepth == 0 && !mPc.mClosed) mPc.scheduleTimer();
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
      mPaths(io, PathConfig{mConfig.name, mConfig.turnServers, mConfig.forceRelay}, *mEvents, mStats),
      mNegotiation(util::randomU32() | (static_cast<uint64_t>(util::randomU32() & 0x7fffffffu) << 32)),
      mMedia(mConfig.name, mStats),
      mLoopTimer(LoopTimer::of(io)) {
  // localSide() dereferences the certificate and the DTLS transport is created from it, so a
  // connection cannot work without one.
  assert(mConfig.certificate);
}

// Repeats the steps of close() without asking whether it ran: mTornDown keeps the engines from
// being closed twice, while mMedia.close() is called again and has to allow that.
PeerConnection::~PeerConnection() {
  assert(mDepth == 0);
  mToken.revoke();
  mClosed = true;
  mState = PcState::Closed;
  mMedia.close();
  teardown();
}

void PeerConnection::close() {
  if (mClosed) return;
  assert(mDepth == 0 && "closed from inside one of its own calls");
  mToken.revoke();
  // Set before teardown(), so events the engines raise while closing stop at the mClosed checks
  // and deliver() posts nothing more. sendOnSelectedPair() and sendSctpPacket() do not look at
  // mClosed, which lets the engines' last packets through.
  mClosed = true;
  mState = PcState::Closed;
  mMedia.close();  // before the sockets close: the sender must not write to a descriptor that is gone
  teardown();
}

void PeerConnection::teardown() {
  // A flag of its own, since both callers have set mClosed by the time they get here.
  if (mTornDown) return;
  mTornDown = true;
  // The engines' last packets (ABORT, close_notify) still go out before the sockets close.
  if (mChannels) mChannels->close();
  // After the channels, whose last packet travels inside DTLS, and before the paths, which carry
  // the packets of DTLS.
  if (mDtls) mDtls->close();
  if (mIce) mIce->close();
  mPaths.close();  // relays deallocate
  // The timer entry is keyed by this object's address, so it must be gone before the object is;
  // scheduleTimer() adds none once mClosed is set.
  mLoopTimer.set(this, std::nullopt);
}

void PeerConnection::deliver(std::function<void(PeerConnectionListener&)> event) {
  if (mClosed) return;
  // The handler holds a bare this pointer, so the token is tested before any member is touched:
  // once revoked, the object may already be destroyed.
  boost::asio::post(mIo, [this, token = mToken.watch(), event = std::move(event)] {
    if (!token.valid()) return;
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
  // mIce doubles as the mark that gathering is done: it is set only after gather() succeeded, so a
  // non-null agent already has its paths.
  if (mIce) return {};
  std::vector<ip::address> addresses = mConfig.localAddresses;
  // Configured addresses replace the system's list altogether; the two are not merged.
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
  // Settles which side gives way when both claim the same ICE role.
  iceConfig.tieBreaker = ice::generateTieBreaker();
  auto agent = std::make_unique<ice::IceAgent>(std::move(iceConfig), *mIceEvents);
  if (auto error = mPaths.gather(addresses, *agent)) return error;
  mIce = std::move(agent);
  return {};
}

// One active TCP host candidate per local address, once the peer offers something to connect to.
void PeerConnection::addTcpCandidates() {
  // Runs for each passive TCP candidate of the peer, but the path set adds ours only the first
  // time; later calls return an empty list and announce nothing.
  const std::vector<ice::IceCandidate> added = mPaths.addTcpCandidates();
  // Before the first description there is no mid to announce them under; announceCandidates()
  // sends them with the rest.
  if (!added.empty() && !mNegotiation.localFirstMid().empty()) announce(added);
}

// A relay's candidate, once allocated.
void PeerConnection::onLocalCandidateAdded(const ice::IceCandidate& candidate) {
  EntryGuard guard(*this);
  if (mClosed) return;
  // Before the first description the candidate goes out with the rest (announceCandidates()).
  if (!mNegotiation.localFirstMid().empty()) announce({candidate});
}

// Sends the full list, including candidates announced before: after an ICE restart the peer needs
// them again under the new ufrag.
void PeerConnection::announceCandidates() { announce(mPaths.localCandidates()); }

void PeerConnection::announce(const std::vector<ice::IceCandidate>& candidates) {
  // Posted: the caller sends the description first, then the candidates that refer to it.
  std::vector<std::string> inits;
  for (const ice::IceCandidate& candidate : candidates) {
    ice::IceCandidateInit init;
    init.candidate = ice::formatIceCandidate(candidate);
    // One ICE agent serves the whole connection, so every candidate goes under the first media
    // section, whatever else was negotiated.
    init.sdpMid = mNegotiation.localFirstMid();
    init.sdpMLineIndex = 0;
    // Read now and not in the posted handler, so a restart in between cannot put a new ufrag on
    // candidates meant for the old one. mIce is set here because a local description needs
    // ensureGathered() first.
    init.usernameFragment = mIce->localUfrag();
    inits.push_back(ice::toCandidateInitJson(init));
  }
  boost::asio::post(mIo, [this, token = mToken.watch(), inits = std::move(inits)] {
    for (const std::string& init : inits) {
      // Tested before each candidate, not once: the listener may close or release the connection
      // from inside onLocalCandidate(). The strings belong to the handler, so the loop itself
      // stays valid.
      if (!token.valid()) return;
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
  // Once this side has offered or answered, a channel needs the data section that was negotiated.
  // While it has done neither, the test passes, and createOffer() later asks for a data section
  // because mChannelSpecs is not empty.
  if ((mNegotiation.isOfferer() && !mNegotiation.hasOfferedData()) ||
      (mNegotiation.isAnswerer() && !mNegotiation.remoteHasDataSection())) {
    return util::fail("addDataChannel: the negotiated description has no data section");
  }
  DataChannelSpec wanted{label, ordered, maxRetransmits};
  // With a channel set running, the channel opens at once; otherwise the spec waits for
  // startDataChannels().
  if (mChannels) {
    if (auto error = mChannels->open(wanted)) return error;
  }
  // Kept only after a successful open, so a refused channel leaves no trace. Specs are not removed
  // later, which keeps the data section in further offers.
  mChannelSpecs.push_back(std::move(wanted));
  return {};
}

util::Error PeerConnection::addAudioTrack(const AudioTrackParams& params, std::shared_ptr<AudioSender> sender) {
  EntryGuard guard(*this);
  if (mClosed) return closedError("addAudioTrack");
  if (mNegotiation.isAnswerer()) return util::fail("addAudioTrack: this connection answers the server's offers");
  if (mMedia.track()) return util::fail("addAudioTrack: the connection already has an audio track");
  if (!sender || params.trackId.empty() || params.streamId.empty() || params.cname.empty()) {
    return util::fail("addAudioTrack: track id, stream id, cname and sender are required");
  }
  // Only the track and its sender are stored here; whether audio may flow, and with which payload
  // types, is passed on by updateSenderBinding().
  mMedia.setTrack(params, std::move(sender));
  return {};
}

util::Result<std::string> PeerConnection::createOffer(bool iceRestart) {
  EntryGuard guard(*this);
  if (mClosed) return closedError("createOffer");
  if (mNegotiation.isAnswerer()) return util::fail("createOffer: this connection answers the server's offers");
  // Must come before localSide(), which reads the credentials from mIce.
  if (auto error = ensureGathered()) return error.withContext("createOffer");
  auto offer = mNegotiation.offer(iceRestart, !mChannelSpecs.empty(), mMedia.track(), localSide());
  if (!offer) return offer.error().withContext("createOffer");
  if (offer->restartWith) {
    // Done before commitOffer(): if the agent refuses the restart, the negotiation does not record
    // an offer with credentials the agent lacks.
    if (auto error = mIce->restart(offer->restartWith->ufrag, offer->restartWith->pwd)) {
      return error.withContext("createOffer");
    }
    mPaths.restart();
  }
  // Copied out first, because the offer is moved into commitOffer() on the next line.
  std::string text = offer->sdp;
  if (mNegotiation.commitOffer(std::move(offer.value()))) announceCandidates();
  return text;
}

util::Error PeerConnection::setRemoteAnswer(const std::string& text) {
  EntryGuard guard(*this);
  if (mClosed) return closedError("setRemoteAnswer");
  // RED counts as agreed only if our own track asked for it, so the reader has to know that.
  const bool redundancy = mMedia.track() && mMedia.track()->redundancy;
  auto answer = mNegotiation.readAnswer(text, redundancy);
  if (!answer) return answer.error().withContext("setRemoteAnswer");
  if (auto error = applyRemoteTransport(*answer)) return error.withContext("setRemoteAnswer");
  // Committed only after the engines took the answer; on an error above, the negotiation still
  // holds what it had before.
  mNegotiation.commitAnswer(*answer);

  if (answer->audioWithoutOpus) util::logWarn(mConfig.name + ": the answer does not accept Opus; audio stays unbound");
  if (answer->opusPayloadType && redundancy) {
    util::logInfo(mConfig.name + (answer->redPayloadType ? ": audio with redundancy (RED)"
                                                         : ": audio as plain Opus; the answer does not take RED"));
  }
  // On a renegotiation the first two calls find DTLS and the channels running and return, while
  // updateSenderBinding() still passes on payload types that may have changed.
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
  // Read before gathering, so an offer that cannot be parsed opens no sockets and starts no
  // relays.
  auto offer = mNegotiation.readOffer(text);
  if (!offer) return offer.error().withContext("acceptOffer");
  if (auto error = ensureGathered()) return error.withContext("acceptOffer");
  auto answer = mNegotiation.answer(*offer, localSide());
  if (!answer) return answer.error().withContext("acceptOffer");
  // Applied before the commit. On a first offer there is no local mid yet, so TCP candidates added
  // in here are not announced at once but go out with announceCandidates() below.
  if (auto error = applyRemoteTransport(answer->remote)) return error.withContext("acceptOffer");
  if (mNegotiation.commitAnswer(*answer)) announceCandidates();

  startDtlsIfReady();
  startDataChannels();
  updateState();
  return std::move(answer->sdp);
}

// Precondition: ensureGathered() succeeded, since mIce is dereferenced.
LocalSide PeerConnection::localSide() const {
  LocalSide local;
  local.current = {mIce->localUfrag(), mIce->localPwd()};
  // A new pair on each call, there in case the negotiation wants a restart. The agent's own
  // credentials change only through mIce->restart().
  local.fresh = ice::generateIceCredentials();
  local.fingerprint = {std::string(mConfig.certificate->fingerprint().algorithmName()),
                       mConfig.certificate->fingerprint().value()};
  local.maxMessageSize = DataChannelSet::localMaxMessageSize();
  return local;
}

// The engines take a remote description: the DTLS transport made on the first one, our ICE
// restarted when the description asks for it, the peer's credentials set, then the candidates
// that waited for them. On failure nothing has changed but a restart of our ICE.
util::Error PeerConnection::applyRemoteTransport(const RemoteDecision& remote) {
  // Held in a local until ICE has accepted the description. If a later step fails it is destroyed
  // and mDtls stays null, so the next description creates the transport with its own role and
  // fingerprint.
  std::unique_ptr<DtlsTransport> dtls;
  if (!mDtls) {
    auto created = DtlsTransport::create(mConfig.certificate, remote.role, remote.fingerprint, *mEvents);
    if (!created) return created.error().withContext("dtls");
    dtls = std::move(created.value());
  }
  // Before setRemoteCredentials(), because the credentials in this description belong to the
  // restarted generation. The paths follow the agent, closing connections the new generation may
  // dial again.
  if (remote.restartWith) {
    if (auto error = mIce->restart(remote.restartWith->ufrag, remote.restartWith->pwd)) return error.withContext("ice");
    mPaths.restart();
  }
  if (auto error = mIce->setRemoteCredentials(remote.ice.ufrag, remote.ice.pwd, util::Clock::now())) {
    return error.withContext("ice");
  }
  if (dtls) mDtls = std::move(dtls);
  // Only after the credentials are set, as checks towards a candidate are signed with the peer's
  // password. Earlier arrivals go first, then those in the description itself.
  flushBufferedCandidates();
  mStats.droppedCandidates += remote.droppedCandidates;
  for (const ice::IceCandidate& candidate : remote.candidates) giveCandidateToIce(candidate);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Remote candidates

void PeerConnection::addRemoteCandidate(const std::string& candidateInitJson) {
  EntryGuard guard(*this);
  if (mClosed) return;
  // A malformed candidate is counted and logged but not reported to the caller; the others can
  // still make a path.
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
  // The candidate line's own ufrag wins; the JSON field only fills in when the line has none.
  if (candidate->ufrag.empty() && init->usernameFragment) candidate->ufrag = *init->usernameFragment;
  // Without a remote description the agent has no peer credentials, so candidates wait here. At
  // the limit the newest is dropped and those already waiting are kept.
  if (!mNegotiation.haveRemoteDescription()) {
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
  // Swapped out first, so the member is already empty while the candidates are handed over and
  // none can be given twice.
  std::vector<ice::IceCandidate> buffered;
  buffered.swap(mBufferedCandidates);
  for (const ice::IceCandidate& candidate : buffered) giveCandidateToIce(candidate);
}

void PeerConnection::giveCandidateToIce(const ice::IceCandidate& candidate) {
  // A passive TCP candidate waits to be connected to, so it needs active ones on our side. They
  // are added before it reaches the agent. With two local addresses, the peer's first passive
  // candidate adds up to two of ours, its second none.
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
  return mChannels->send(label, data, binary, util::Clock::now());  // checks the size (maxMessageSize())
}

size_t PeerConnection::dataBufferedAmount() const { return mChannels ? mChannels->bufferedAmount() : 0; }

uint64_t PeerConnection::dataMessagesSent() const { return mChannels ? mChannels->messagesAccepted() : 0; }

uint64_t PeerConnection::maxMessageSize() const {
  // RFC 8841 6: 0 means the peer sets no limit; the server's reader still has one.
  const uint64_t remote = mNegotiation.remote().maxMessageSize;
  if (remote == 0) return kMaxDataMessageSize;
  // The smaller limit holds: if the peer allows 16384 bytes and our cap is higher, the result is
  // 16384; if the peer allows more than our cap, the cap is the result.
  return std::min(remote, kMaxDataMessageSize);
}

// ---------------------------------------------------------------------------------------------
// Packets

// Every packet from the peer, on any path, sorted by its first byte (RFC 7983 7).
void PeerConnection::onPacket(int socketId, const ice::Endpoint& from, std::span<const uint8_t> bytes) {
  EntryGuard guard(*this);
  if (mClosed || !mIce) return;
  const util::TimePoint now = util::Clock::now();
  const PacketKind kind = classifyPacket(bytes);
  // Handled before the trust check below, because answered STUN checks are what earns a remote
  // that trust.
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
      mPaths.noteEarlyDtls(socketId, from);
      // handlePacket() does not say whether the datagram was genuine, so the record counter is
      // compared. With 7 before, one valid record makes it 8 and the packet counts as
      // authenticated; a forged one leaves 7 and does not.
      const uint64_t before = mDtls->stats().authenticatedRecords;
      mDtls->handlePacket(bytes, now);
      authenticated = mDtls && mDtls->stats().authenticatedRecords != before;
      break;
    }
    case PacketKind::kRtcp:
      authenticated = mMedia.handleRtcp(bytes);
      break;
    case PacketKind::kRtp:
      authenticated = onRtp(bytes);
      break;
    default:
      break;
  }
  // Only what proved the peer's keys keeps the path alive; garbage from the right address does not.
  if (authenticated && !mClosed && mPaths.isSelected(socketId, from)) mIce->noteTraffic(now);
}

bool PeerConnection::onRtp(std::span<const uint8_t> bytes) {
  // Counts trusted RTP on arrival, so packets that are unwanted or fail to decrypt are included.
  ++mStats.rtpPackets;
  // With receiving off nothing is decrypted, so RTP proves nothing and does not count as traffic
  // for the ICE agent.
  if (!mConfig.receiveRtp) return false;
  auto packet = mMedia.unprotectRtp(bytes);
  if (!packet) return false;
  // The decrypted packet moves into the event, which owns it until the listener has run.
  deliver([packet = std::move(*packet)](PeerConnectionListener& l) { l.onRtpPacket(packet); });
  return true;
}

void PeerConnection::sendOnSelectedPair(std::span<const uint8_t> bytes) {
  if (mPaths.sendSelected(bytes)) ++mStats.sendFailures;  // before any path: DTLS retransmits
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
  util::logDebug(mConfig.name + ": selected pair " + mPaths.describe(pathId) + " -> " + remote.toString());
  if (mClosed) return;
  // select() builds the route for this pair, so it has to run before selectedRoute() is read;
  // otherwise the sender would keep writing to the old path.
  mPaths.select(pathId, remote);
  mMedia.setRoute(mPaths.selectedRoute());
  startDtlsIfReady();
}

void PeerConnection::startDtlsIfReady() {
  // Once ICE has a path: a client sends its ClientHello, a server starts listening (or has started
  // already, on the peer's first ClientHello).
  if (mClosed || !mDtls || mDtlsStarted || !mPaths.selected()) return;
  // Set before start(), so a callback from inside it that leads back here does not start DTLS
  // again. The flag stays set, so a later pair or an ICE restart carries on with the same session.
  mDtlsStarted = true;
  mDtls->start(util::Clock::now());
}

void PeerConnection::onDtlsConnected(const SrtpKeyMaterial& keys) {
  if (mClosed) return;
  // The flag comes first because startDataChannels() and updateSenderBinding() test it, and the
  // keys are set before the sender is told it may run.
  mDtlsConnected = true;
  mMedia.setKeys(keys);
  startDataChannels();
  updateSenderBinding();
  updateState();
}

void PeerConnection::onDtlsEnded(const util::Error& reason) {
  util::logWarn(mConfig.name + ": dtls: " + reason.message());
  // Nothing here clears this flag, so updateState() yields Failed from now on, even if ICE
  // connects again.
  mDtlsFailed = true;
  mDtlsConnected = false;
  if (mClosed) return;
  updateSenderBinding();
  updateState();
}

void PeerConnection::startDataChannels() {
  const std::optional<DtlsRole> role = mNegotiation.dtlsRole();
  // Called after each description and after the handshake; whichever comes last finds all
  // conditions met. A set that exists is kept.
  if (mClosed || mChannels || !mNegotiation.remoteHasDataSection() || !mDtlsConnected || !role) return;
  DataChannelParams params;
  // The DTLS role decides the stream ids: the client opens even ones and the server odd ones (RFC
  // 8832), so channels opened from both ends cannot collide.
  params.dtlsClient = *role == DtlsRole::kClient;
  params.remotePort = mNegotiation.remote().sctpPort;
  params.maxMessageSize = maxMessageSize();
  auto channels = DataChannelSet::create(params, *mEvents);
  // mChannels stays null after a failure here, so the next description tries again.
  if (!channels) {
    util::logError(mConfig.name + ": " + channels.error().message());
    return;
  }
  mChannels = std::move(channels.value());
  // Opens the channels asked for so far; from here on addDataChannel() opens new ones directly on
  // the set.
  if (auto error = mChannels->start(mChannelSpecs, util::Clock::now())) {
    util::logError(mConfig.name + ": " + error.message());
  }
}

// ---------------------------------------------------------------------------------------------
// State, sender, timer

void PeerConnection::updateState() {
  if (mClosed) return;
  PcState next = PcState::New;
  // The order sets the priority: a failure hides everything else, then a lost ICE path. With ICE
  // connected and the handshake still running, the result is Connecting, since Connected needs
  // both.
  if (mDtlsFailed || mIceState == ice::IceState::Failed) {
    next = PcState::Failed;
  } else if (mIceState == ice::IceState::Disconnected) {
    next = PcState::Disconnected;
  } else if (mIceState == ice::IceState::Connected && mDtlsConnected) {
    next = PcState::Connected;
  } else if (mNegotiation.haveRemoteDescription()) {
    next = PcState::Connecting;
  }
  // Several events may lead to the same state; the listener hears only of changes.
  if (next == mState) return;
  mState = next;
  util::logDebug(mConfig.name + ": state " + std::string(toString(next)));
  deliver([next](PeerConnectionListener& l) { l.onStateChange(next); });
}

// Hands over the complete current conditions each time, so it may be called after any change. Once
// DTLS has ended, the first argument is false.
void PeerConnection::updateSenderBinding() {
  mMedia.update(!mClosed && mDtlsConnected && !mDtlsFailed, mNegotiation.remote().opusPayloadType,
                mNegotiation.remote().redPayloadType, util::Clock::now());
}

void PeerConnection::scheduleTimer() {
  if (mClosed) return;
  std::optional<util::TimePoint> next;
  // Keeps the earliest deadline and skips engines that have none: ICE in 50 ms, DTLS none and
  // channels in 20 ms give 20 ms.
  auto consider = [&next](std::optional<util::TimePoint> deadline) {
    if (deadline && (!next || *deadline < *next)) next = deadline;
  };
  if (mIce) consider(mIce->nextDeadline());
  if (mDtls) consider(mDtls->nextDeadline());
  if (mChannels) consider(mChannels->nextDeadline());
  consider(mMedia.nextDeadline());

  // Called even when no engine has a deadline: next is then empty, as in teardown(), where that
  // clears the timer.
  mLoopTimer.set(this, next);
}

void PeerConnection::onLoopTimer() {
  // On return this guard arms the timer again, so the handlers below need not.
  EntryGuard guard(*this);
  if (mClosed) return;
  const util::TimePoint now = util::Clock::now();
  auto due = [now](std::optional<util::TimePoint> deadline) { return deadline && *deadline <= now; };
  // Each deadline is read just before its engine runs, not collected up front, because an engine
  // handled earlier may have caused events that moved it.
  if (mIce && due(mIce->nextDeadline())) mIce->handleTimeout(now);
  if (!mClosed && mDtls && due(mDtls->nextDeadline())) mDtls->handleTimeout(now);
  if (!mClosed && mChannels && due(mChannels->nextDeadline())) mChannels->handleTimeout(now);
  // Called without a deadline test, so it also runs when only another engine was due.
  if (!mClosed) mMedia.handleTimeout(now);
}

}  // namespace rtc
