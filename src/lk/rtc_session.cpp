#include "lk/rtc_session.h"

#include <boost/asio/post.hpp>

#include "lk/local_track.h"
#include "rtc/pc/audio_sender.h"
#include "rtc/turn/turn_server.h"
#include "util/log.h"
#include "util/random.h"

namespace lk {
namespace {

constexpr const char* kReliableLabel = "_reliable";
constexpr const char* kLossyLabel = "_lossy";
constexpr size_t kCnameLength = 16;
constexpr int kReasonUnknown = 0;          // DisconnectReason UNKNOWN_REASON
constexpr int kReconnectSignal = 1;        // ReconnectReason RR_SIGNAL_DISCONNECTED
constexpr int kReconnectPublisher = 2;     // RR_PUBLISHER_FAILED
constexpr int kReconnectSubscriber = 3;    // RR_SUBSCRIBER_FAILED

const char* targetName(SignalTarget target) {
  return target == SignalTarget::Publisher ? "publisher" : "subscriber";
}

}  // namespace

class RtcSession::TransportEvents final : public rtc::PeerConnectionListener {
 public:
  TransportEvents(RtcSession& session, SignalTarget target) : mSession(session), mTarget(target) {}

  void onLocalCandidate(const std::string& candidateInit) override {
    mSession.onLocalCandidate(mTarget, candidateInit);
  }
  void onStateChange(rtc::PcState state) override { mSession.onTransportState(mTarget, state); }
  void onDataChannelOpen(const std::string& label) override { mSession.onDataChannelOpen(mTarget, label); }
  void onDataMessage(const std::string&, const std::vector<uint8_t>&, bool) override {
    // Data from other participants is of no use to a publisher.
  }

 private:
  RtcSession& mSession;
  SignalTarget mTarget;
};

RtcSession::RtcSession(boost::asio::io_context& loop, RoomCallbacks callbacks,
                       std::shared_ptr<const rtc::DtlsCertificate> certificate)
    : mLoop(loop),
      mCallbacks(std::move(callbacks)),
      mCertificate(std::move(certificate)),
      mAttemptTimer(loop),
      mPauseTimer(loop),
      mDtlsLossTimer(loop) {
  mPublisherEvents = std::make_unique<TransportEvents>(*this, SignalTarget::Publisher);
  mSubscriberEvents = std::make_unique<TransportEvents>(*this, SignalTarget::Subscriber);
}

RtcSession::~RtcSession() {
  if (mPublisher) mPublisher->close();
  if (mSubscriber) mSubscriber->close();
}

// --- Signalling ----------------------------------------------------------------------------

void RtcSession::connectSignal(SignalParams params, Mode mode) {
  retireSignal();
  mMode = mode;
  mResponded = false;
  const uint64_t generation = ++mGeneration;
  mSignal = SignalConnection::create(mLoop);
  std::weak_ptr<RtcSession> weak = weak_from_this();
  mSignal->setHandlers(
      [weak, generation](ServerMessage message) {
        if (auto self = weak.lock()) self->onSignalMessage(generation, std::move(message));
      },
      [weak, generation](util::Error reason) {
        if (auto self = weak.lock()) self->onSignalClosed(generation, std::move(reason));
      });
  mSignal->connect(params, kJoinTimeout, [weak, generation](util::Error error) {
    if (auto self = weak.lock()) self->onSignalConnected(generation, std::move(error));
  });
}

void RtcSession::onSignalConnected(uint64_t generation, util::Error error) {
  if (generation != mGeneration || mPhase == Phase::Closed) return;
  if (error) {
    attemptFailed(error);
    return;
  }
  armAttemptTimer();
}

void RtcSession::armAttemptTimer() {
  mAttemptTimer.expires_after(kJoinTimeout);
  std::weak_ptr<RtcSession> weak = weak_from_this();
  const uint64_t generation = mGeneration;
  mAttemptTimer.async_wait([weak, generation](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || generation != self->mGeneration) return;
    if (self->mPhase == Phase::Joining || self->mPhase == Phase::Reconnecting) {
      self->attemptFailed(util::fail("could not connect after timeout"));
    }
  });
}

void RtcSession::onSignalMessage(uint64_t generation, ServerMessage message) {
  if (generation != mGeneration || mPhase == Phase::Closed) return;
  std::visit(
      [this](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, JoinInfo>) {
          handleJoin(m);
        } else if constexpr (std::is_same_v<T, ReconnectMessage>) {
          handleReconnect(m);
        } else if constexpr (std::is_same_v<T, SdpMessage>) {
          if (m.isOffer) {
            handleOffer(m);
          } else {
            handleAnswer(m);
          }
        } else if constexpr (std::is_same_v<T, TrickleMessage>) {
          handleTrickle(m);
        } else if constexpr (std::is_same_v<T, LeaveMessage>) {
          handleLeave(m);
        } else if constexpr (std::is_same_v<T, TrackPublishedMessage>) {
          handleTrackPublished(m);
        } else if constexpr (std::is_same_v<T, ParticipantUpdateMessage>) {
          handleParticipantUpdate(m);
        } else if constexpr (std::is_same_v<T, RefreshTokenMessage>) {
          mParams.token = m.token;  // for later resumes and rejoins; never logged
        } else if constexpr (std::is_same_v<T, RequestResponseMessage>) {
          if (m.reason != 0) {
            util::logWarn("server refused a request (reason " + std::to_string(m.reason) + "): " + m.message);
          }
        } else if constexpr (std::is_same_v<T, MuteMessage>) {
          util::logInfo(std::string("server ") + (m.muted ? "muted" : "unmuted") + " track " + m.trackSid);
        } else if constexpr (std::is_same_v<T, TrackUnpublishedMessage>) {
          util::logWarn("server unpublished track " + m.trackSid);
        }
      },
      message);
}

void RtcSession::onSignalClosed(uint64_t generation, util::Error reason) {
  if (generation != mGeneration || mPhase == Phase::Closed) return;
  util::logWarn("signal connection closed: " + reason.message());
  switch (mPhase) {
    case Phase::Joining:
      attemptFailed(util::fail("could not connect after timeout"));
      break;
    case Phase::Reconnecting:
      attemptFailed(reason);
      break;
    case Phase::Connected:
      startRecovery(AttemptKind::Resume, kReconnectSignal);
      break;
    default:
      break;
  }
}

void RtcSession::sendSignal(std::vector<uint8_t> frame) {
  if (!mSignal || !mSignal->isConnected()) return;
  if (auto error = mSignal->send(std::move(frame))) util::logWarn("signal send: " + error.message());
}

// Closes the current signalling connection without a leave. It is released from a posted task,
// since this may run inside one of its own callbacks.
void RtcSession::retireSignal() {
  if (!mSignal) return;
  auto signal = std::move(mSignal);
  mSignal = nullptr;
  signal->close([signal] {});
}

// --- Server messages -------------------------------------------------------------------------

void RtcSession::handleJoin(const JoinInfo& info) {
  const bool expected = (mPhase == Phase::Joining && mMode == Mode::Join) ||
                        (mPhase == Phase::Reconnecting && mMode == Mode::Rejoin);
  if (!expected || mResponded) return;
  mResponded = true;
  mJoinInfo = info;
  mIdentity = info.identity;
  mNextSequence = 1;
  util::logInfo("join response: server " + info.serverVersion + ", protocol " + std::to_string(info.serverProtocol) +
                ", participant " + info.participantSid + ", subscriber primary " +
                (info.subscriberPrimary ? "yes" : "no"));
  if (info.pingInterval.count() > 0 && info.pingTimeout.count() > 0) {
    mSignal->startKeepAlive(info.pingInterval, info.pingTimeout);
  }
  createPublisher();
  if (mMode == Mode::Rejoin) {
    for (const auto& published : mTracks) addTrackToPublisher(published, true);
  }
  negotiate();
  checkAttemptDone();
}

void RtcSession::handleReconnect(const ReconnectMessage& reconnect) {
  if (mPhase != Phase::Reconnecting || mMode != Mode::Resume || mResponded) return;
  mResponded = true;
  util::logInfo("resumed signalling; server has reliable data up to " + std::to_string(reconnect.lastMessageSeq));
  // Fresh TURN credentials for transports made from now on; the relays of the ones we keep stay
  // allocated (the server lets an allocation refresh past its credentials' expiry).
  if (!reconnect.iceServers.empty()) mJoinInfo.iceServers = reconnect.iceServers;
  mJoinInfo.forceRelay = reconnect.forceRelay;
  if (mJoinInfo.pingInterval.count() > 0 && mJoinInfo.pingTimeout.count() > 0) {
    mSignal->startKeepAlive(mJoinInfo.pingInterval, mJoinInfo.pingTimeout);
  }
  // The answer to an offer sent on the old connection will never come.
  mOfferInFlight = false;
  negotiate(true);
  // A publication still waiting may have lost its add_track with the old connection, or only the
  // answer to it: ask again (the server answers or ignores a repeat; its participant update settles
  // the rest).
  for (const auto& pending : mPendingPublishes) {
    AddTrackParams params;
    params.cid = pending.cid;
    params.name = pending.name;
    sendSignal(encodeAddTrack(params));
  }
  resendAfterResume(reconnect.lastMessageSeq);
  checkAttemptDone();
}

void RtcSession::handleOffer(const SdpMessage& offer) {
  if (!mSubscriber) {
    rtc::PcConfig config;
    config.certificate = mCertificate;
    config.name = "subscriber";
    setRelays(config);
    mSubscriber = std::make_unique<rtc::PeerConnection>(mLoop, config, *mSubscriberEvents);
  }
  auto answer = mSubscriber->acceptOffer(offer.sdp);
  if (!answer) {
    util::logError("subscriber offer: " + answer.error().message());
    return;
  }
  sendSignal(encodeAnswer(*answer, offer.id));
  for (const auto& candidate : mEarlySubscriberCandidates) mSubscriber->addRemoteCandidate(candidate);
  mEarlySubscriberCandidates.clear();
}

void RtcSession::handleAnswer(const SdpMessage& answer) {
  if (!mPublisher) return;
  if (answer.id != 0 && answer.id != mOfferId) {
    util::logWarn("ignoring an answer to an older offer");
    return;
  }
  mOfferInFlight = false;
  if (auto error = mPublisher->setRemoteAnswer(answer.sdp)) {
    util::logError("publisher answer: " + error.message());
    return;
  }
  if (mNeedsNegotiation) negotiate(mNeedsIceRestart);
}

void RtcSession::handleTrickle(const TrickleMessage& trickle) {
  if (trickle.target == SignalTarget::Publisher) {
    if (mPublisher) mPublisher->addRemoteCandidate(trickle.candidateInit);
    return;
  }
  if (mSubscriber) {
    mSubscriber->addRemoteCandidate(trickle.candidateInit);
  } else {
    mEarlySubscriberCandidates.push_back(trickle.candidateInit);
  }
}

void RtcSession::handleLeave(const LeaveMessage& leave) {
  util::logInfo("server sent leave (reason " + std::to_string(leave.reason) + ", action " +
                std::to_string(static_cast<int>(leave.action)) + ")");
  switch (mPhase) {
    case Phase::Joining:
      if (leave.action == LeaveAction::Disconnect && mCallbacks.onDisconnected) mCallbacks.onDisconnected();
      attemptFailed(util::fail("could not connect after timeout"));
      return;
    case Phase::Reconnecting:
      if (leave.action == LeaveAction::Disconnect) {
        endRoom();
      } else {
        attemptFailed(util::fail("server refused the attempt"));
      }
      return;
    case Phase::Connected:
      if (leave.action == LeaveAction::Disconnect) {
        endRoom();
      } else if (leave.action == LeaveAction::Resume) {
        startRecovery(AttemptKind::Resume, kReconnectSignal);
      } else {
        startRecovery(AttemptKind::Rejoin, 0);
      }
      return;
    default:
      return;
  }
}

void RtcSession::handleTrackPublished(const TrackPublishedMessage& published) {
  trackConfirmed(published.cid, published.trackSid);
}

// The server lists our own tracks in participant updates, notably right after a resume: that
// settles a publication whose track_published answer was lost with the old connection.
void RtcSession::handleParticipantUpdate(const ParticipantUpdateMessage& update) {
  for (const auto& participant : update.participants) {
    if (participant.sid != mJoinInfo.participantSid) continue;
    for (const auto& track : participant.tracks) {
      for (const auto& cid : track.cids) trackConfirmed(cid, track.sid);
    }
  }
}

void RtcSession::trackConfirmed(const std::string& cid, const std::string& trackSid) {
  const bool republished = mRepublishing.erase(cid) > 0;
  for (auto it = mPendingPublishes.begin(); it != mPendingPublishes.end(); ++it) {
    if (it->cid != cid) continue;
    util::logInfo("track " + cid + " published as " + trackSid);
    Done done = std::move(it->done);
    it->timer->cancel();
    mPendingPublishes.erase(it);
    if (done) done(util::Error{});
    break;
  }
  if (republished) {
    util::logInfo("track " + cid + " published again as " + trackSid);
    checkAttemptDone();
  }
}

// --- Transports ------------------------------------------------------------------------------

// The TURN servers of the last join (or reconnect) response, for a transport about to be made.
void RtcSession::setRelays(rtc::PcConfig& config) const {
  for (const IceServerInfo& server : mJoinInfo.iceServers) {
    auto turn = rtc::turn::turnServersFrom(server.urls, server.username, server.credential);
    config.turnServers.insert(config.turnServers.end(), turn.begin(), turn.end());
  }
  config.forceRelay = mJoinInfo.forceRelay;
}

void RtcSession::createPublisher() {
  rtc::PcConfig config;
  config.certificate = mCertificate;
  config.name = "publisher";
  setRelays(config);
  mPublisher = std::make_unique<rtc::PeerConnection>(mLoop, config, *mPublisherEvents);
  for (auto error : {mPublisher->addDataChannel(kReliableLabel, true, std::nullopt),
                     mPublisher->addDataChannel(kLossyLabel, false, uint32_t{0})}) {
    if (error) util::logError("publisher data channel: " + error.message());
  }
  mReliableOpen = false;
  mLossyOpen = false;
}

void RtcSession::addTrackToPublisher(const PublishedTrack& published, bool announce) {
  rtc::AudioTrackParams audio;
  audio.trackId = published.track->trackId();
  audio.streamId = published.track->streamId();
  audio.ssrc = util::randomU32();
  audio.cname = util::randomAlphanumeric(kCnameLength);
  if (auto error = mPublisher->addAudioTrack(audio, published.track->sender())) {
    util::logError("adding the audio track: " + error.message());
    return;
  }
  if (!announce) return;
  AddTrackParams params;
  params.cid = published.track->trackId();
  params.name = published.name;
  mRepublishing.insert(params.cid);
  sendSignal(encodeAddTrack(params));
}

void RtcSession::negotiate(bool iceRestart) {
  if (!mPublisher || mPhase == Phase::Closed) return;
  if (mOfferInFlight) {
    mNeedsNegotiation = true;
    mNeedsIceRestart = mNeedsIceRestart || iceRestart;
    return;
  }
  mNeedsNegotiation = false;
  mNeedsIceRestart = false;
  auto offer = mPublisher->createOffer(iceRestart);
  if (!offer) {
    util::logError("publisher offer: " + offer.error().message());
    return;
  }
  mOfferInFlight = true;
  sendSignal(encodeOffer(*offer, ++mOfferId));
}

bool RtcSession::primaryConnected() const {
  const auto& primary = mJoinInfo.subscriberPrimary ? mSubscriber : mPublisher;
  return primary && primary->isConnected();
}

void RtcSession::onTransportState(SignalTarget target, rtc::PcState state) {
  util::logDebug(std::string(targetName(target)) + " transport " + std::string(rtc::toString(state)));
  if (target == SignalTarget::Publisher) mPublisherConnected.store(state == rtc::PcState::Connected);
  if (state == rtc::PcState::Connected) {
    checkAttemptDone();
    return;
  }
  if (state != rtc::PcState::Failed || mPhase != Phase::Connected) return;
  const int reason = target == SignalTarget::Publisher ? kReconnectPublisher : kReconnectSubscriber;
  const auto& pc = target == SignalTarget::Publisher ? mPublisher : mSubscriber;
  if (pc && pc->iceFailed()) {
    util::logWarn(std::string(targetName(target)) + " transport failed");
    startRecovery(AttemptKind::Resume, reason);
    return;
  }
  // DTLS ended: the server closes it when it removes us, and its leave says what to do next.
  util::logWarn(std::string(targetName(target)) + " transport closed by the server");
  mDtlsLossTimer.expires_after(kDtlsLossGrace);
  std::weak_ptr<RtcSession> weak = weak_from_this();
  mDtlsLossTimer.async_wait([weak, reason](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->startRecovery(AttemptKind::Resume, reason);
  });
}

void RtcSession::onLocalCandidate(SignalTarget target, const std::string& candidateInit) {
  sendSignal(encodeTrickle(candidateInit, target, false));
}

void RtcSession::onDataChannelOpen(SignalTarget target, const std::string& label) {
  if (target != SignalTarget::Publisher) return;
  if (label == kReliableLabel) {
    mReliableOpen = true;
    flushPendingData();
  } else if (label == kLossyLabel) {
    mLossyOpen = true;
  }
}

// Closes both transports. They are released from a posted task: this may run inside one of their
// own callbacks, and a transport must not be destroyed there.
void RtcSession::closeTransports() {
  mPublisherConnected.store(false);
  for (auto& published : mTracks) published.track->sender()->unbind();
  std::shared_ptr<rtc::PeerConnection> publisher(std::move(mPublisher));
  std::shared_ptr<rtc::PeerConnection> subscriber(std::move(mSubscriber));
  if (publisher) publisher->close();
  if (subscriber) subscriber->close();
  if (publisher || subscriber) boost::asio::post(mLoop, [publisher, subscriber] {});
  mReliableOpen = false;
  mLossyOpen = false;
  mOfferInFlight = false;
  mNeedsNegotiation = false;
  mNeedsIceRestart = false;
  mEarlySubscriberCandidates.clear();
}

// --- Data ------------------------------------------------------------------------------------

util::Error RtcSession::sendData(std::vector<uint8_t> payload, bool reliable) {
  if (mPhase == Phase::Closed || !mPublisher || !mPublisherConnected.load()) {
    return util::fail("could not connect after timeout");
  }
  const uint32_t sequence = reliable ? mNextSequence : 0;
  std::vector<uint8_t> packet = encodeUserDataPacket(payload, sequence);
  const uint64_t limit = mPublisher->maxMessageSize();
  if (packet.size() > limit) {
    return util::fail("data packet of " + std::to_string(packet.size()) +
                      " bytes exceeds the data channel's maximum message size of " + std::to_string(limit) +
                      " bytes");
  }
  if (!reliable) {
    if (!mLossyOpen) return util::Error{};  // lossy data may be lost
    return mPublisher->sendData(kLossyLabel, packet);
  }
  if (mReliableOpen) {
    if (auto error = mPublisher->sendData(kReliableLabel, packet)) return error;
  } else {
    mPendingReliable.push_back(packet);
  }
  ++mNextSequence;
  mReplayBytes += packet.size();
  mReplay.push_back({sequence, std::move(packet)});
  while (mReplay.size() > kReplayPackets || mReplayBytes > kReplayBytes) {
    mReplayBytes -= mReplay.front().bytes.size();
    mReplay.pop_front();
  }
  return util::Error{};
}

void RtcSession::flushPendingData() {
  while (mReliableOpen && !mPendingReliable.empty() && mPublisher) {
    if (auto error = mPublisher->sendData(kReliableLabel, mPendingReliable.front())) {
      util::logWarn("sending queued data: " + error.message());
    }
    mPendingReliable.pop_front();
  }
}

// After a resume the server says which reliable packet it got last; what came after may be lost
// with the old connection, so it goes again, in order and with its own sequence numbers (the
// server drops any it has seen).
void RtcSession::resendAfterResume(uint32_t lastMessageSeq) {
  mPendingReliable.clear();
  size_t count = 0;
  for (const auto& sent : mReplay) {
    if (sent.sequence <= lastMessageSeq) continue;
    mPendingReliable.push_back(sent.bytes);
    ++count;
  }
  if (count > 0) util::logInfo("resending " + std::to_string(count) + " reliable data packets");
  flushPendingData();
}

// --- Join, recovery and the end --------------------------------------------------------------

void RtcSession::join(SignalParams params, Done done) {
  mPhase = Phase::Joining;
  mParams = std::move(params);
  mJoinDone = std::move(done);
  connectSignal(mParams, Mode::Join);
}

void RtcSession::checkAttemptDone() {
  if (!mResponded || !primaryConnected()) return;
  if (mPhase == Phase::Joining) {
    finishJoin(util::Error{});
  } else if (mPhase == Phase::Reconnecting && mRepublishing.empty()) {
    recovered();
  }
}

void RtcSession::attemptFailed(util::Error error) {
  if (mPhase == Phase::Joining) {
    finishJoin(error);
    return;
  }
  if (mPhase != Phase::Reconnecting) return;
  util::logWarn("recovery attempt " + std::to_string(mPolicy.attempt()) + " failed: " + error.message());
  mAttemptTimer.cancel();
  retireSignal();
  mRepublishing.clear();
  const auto next = mPolicy.fail(util::Clock::now());
  if (!next) {
    endRoom();
    return;
  }
  mPauseTimer.expires_at(*next);
  std::weak_ptr<RtcSession> weak = weak_from_this();
  mPauseTimer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->runAttempt();
  });
}

void RtcSession::finishJoin(util::Error error) {
  mAttemptTimer.cancel();
  Done done = std::move(mJoinDone);
  mJoinDone = nullptr;
  if (error) {
    util::logWarn("join failed: " + error.message());
    abandon();
  } else {
    mPhase = Phase::Connected;
    util::logInfo("joined room '" + mJoinInfo.roomName + "' as '" + mIdentity + "'");
  }
  if (done) done(error);
}

void RtcSession::startRecovery(AttemptKind kind, int reconnectReason) {
  if (mPhase != Phase::Connected) return;  // before the first join, after the end, or already running
  mDtlsLossTimer.cancel();
  mPhase = Phase::Reconnecting;
  mReconnectReason = reconnectReason;
  mPolicy.begin(mJoinInfo.resumeDisabled ? AttemptKind::Rejoin : kind, util::Clock::now());
  util::logWarn(std::string("room connection lost; recovering by ") +
                (mPolicy.kind() == AttemptKind::Resume ? "resume" : "full rejoin"));
  if (mCallbacks.onReconnecting) mCallbacks.onReconnecting();
  // The first attempt runs from a posted task, outside the callback that noticed the loss.
  std::weak_ptr<RtcSession> weak = weak_from_this();
  boost::asio::post(mLoop, [weak] {
    if (auto self = weak.lock()) self->runAttempt();
  });
}

void RtcSession::runAttempt() {
  if (mPhase != Phase::Reconnecting || !mPolicy.running()) return;
  util::logInfo("recovery attempt " + std::to_string(mPolicy.attempt()) +
                (mPolicy.kind() == AttemptKind::Resume ? " (resume)" : " (full rejoin)"));
  if (mPolicy.kind() == AttemptKind::Resume) {
    SignalParams params = mParams;
    params.reconnect = true;
    params.participantSid = mJoinInfo.participantSid;
    params.reconnectReason = mReconnectReason;
    connectSignal(params, Mode::Resume);
    return;
  }
  // A full rejoin: say goodbye on the old connection if it still works, then start afresh.
  if (mSignal && mSignal->isConnected()) sendSignal(encodeLeave(kReasonUnknown, LeaveAction::Disconnect));
  closeTransports();
  mNextSequence = 1;
  mReplay.clear();
  mReplayBytes = 0;
  mPendingReliable.clear();
  connectSignal(mParams, Mode::Rejoin);
}

void RtcSession::recovered() {
  mAttemptTimer.cancel();
  mPolicy.succeed();
  mPhase = Phase::Connected;
  util::logInfo("room connection recovered");
  if (mCallbacks.onReconnected) mCallbacks.onReconnected();
}

// The room has ended for good: transports closed, the track dropped, no recovery ever again.
void RtcSession::endRoom() {
  if (mPhase == Phase::Closed) return;
  abandon();
  util::logWarn("room connection ended");
  if (mCallbacks.onDisconnected) mCallbacks.onDisconnected();
}

void RtcSession::publishTrack(std::shared_ptr<LocalTrackImpl> track, std::string name, Done done) {
  if (!mPublisher) {
    done(util::fail("peer connection not established"));
    return;
  }
  if (mPhase == Phase::Closed || mPublisher->state() == rtc::PcState::Closed) {
    done(util::fail("InvalidStateError: connection closed"));
    return;
  }
  if (!mSignal || !mSignal->isConnected()) {
    done(util::fail("signal transport is not connected"));
    return;
  }

  PublishedTrack published{track, name};
  addTrackToPublisher(published, false);
  mTracks.push_back(published);
  AddTrackParams params;
  params.cid = track->trackId();
  params.name = name;
  sendSignal(encodeAddTrack(params));
  negotiate();

  PendingPublish pending;
  pending.cid = track->trackId();
  pending.name = name;
  pending.done = std::move(done);
  pending.timer = std::make_unique<boost::asio::steady_timer>(mLoop, kPublishTimeout);
  std::weak_ptr<RtcSession> weak = weak_from_this();
  pending.timer->async_wait([weak, cid = pending.cid](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    auto& list = self->mPendingPublishes;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->cid != cid) continue;
      Done timedOut = std::move(it->done);
      list.erase(it);
      if (timedOut) timedOut(util::fail("timed out publishing track"));
      return;
    }
  });
  mPendingPublishes.push_back(std::move(pending));
}

void RtcSession::leave(int reason, std::function<void()> done) {
  if (mPhase == Phase::Closed) {
    done();
    return;
  }
  mPhase = Phase::Closed;
  mPolicy.stop();
  mAttemptTimer.cancel();
  mPauseTimer.cancel();
  mDtlsLossTimer.cancel();
  for (auto& published : mTracks) published.track->sender()->closeSender();
  auto signal = std::move(mSignal);
  mSignal = nullptr;
  if (signal && signal->isConnected()) {
    if (auto error = signal->send(encodeLeave(reason, LeaveAction::Disconnect))) {
      util::logWarn("sending leave: " + error.message());
    }
  }
  closeTransports();
  if (signal) {
    signal->close(std::move(done));
  } else {
    done();
  }
}

void RtcSession::abandon() {
  mPhase = Phase::Closed;
  mPolicy.stop();
  mAttemptTimer.cancel();
  mPauseTimer.cancel();
  mDtlsLossTimer.cancel();
  for (auto& pending : mPendingPublishes) pending.timer->cancel();
  retireSignal();
  closeTransports();
}

}  // namespace lk
