#include "lk/rtc_session.h"

#include <boost/asio/post.hpp>

#include "lk/local_track.h"
#include "rtc/pc/audio_sender.h"
#include "util/log.h"
#include "util/random.h"

namespace lk {
namespace {

constexpr const char* kReliableLabel = "_reliable";
constexpr const char* kLossyLabel = "_lossy";
constexpr size_t kCnameLength = 16;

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
    : mLoop(loop), mCallbacks(std::move(callbacks)), mCertificate(std::move(certificate)), mJoinTimer(loop) {
  mPublisherEvents = std::make_unique<TransportEvents>(*this, SignalTarget::Publisher);
  mSubscriberEvents = std::make_unique<TransportEvents>(*this, SignalTarget::Subscriber);
}

RtcSession::~RtcSession() { closeTransports(); }

void RtcSession::join(SignalParams params, Done done) {
  mState = State::Joining;
  mParams = std::move(params);
  mJoinDone = std::move(done);
  mSignal = SignalConnection::create(mLoop);
  std::weak_ptr<RtcSession> weak = weak_from_this();
  mSignal->setHandlers(
      [weak](ServerMessage message) {
        if (auto self = weak.lock()) self->onSignalMessage(std::move(message));
      },
      [weak](util::Error reason) {
        if (auto self = weak.lock()) self->onSignalClosed(std::move(reason));
      });
  mSignal->connect(mParams, kJoinTimeout, [weak](util::Error error) {
    if (auto self = weak.lock()) self->onSignalConnected(std::move(error));
  });
}

void RtcSession::onSignalConnected(util::Error error) {
  if (mState != State::Joining) return;
  if (error) {
    finishJoin(error);
    return;
  }
  mJoinTimer.expires_after(kJoinTimeout);
  std::weak_ptr<RtcSession> weak = weak_from_this();
  mJoinTimer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (self && self->mState == State::Joining) self->finishJoin(util::fail("could not connect after timeout"));
  });
}

void RtcSession::finishJoin(util::Error error) {
  mJoinTimer.cancel();
  Done done = std::move(mJoinDone);
  mJoinDone = nullptr;
  if (error) {
    util::logWarn("join failed: " + error.message());
    abandon();
  } else {
    mState = State::Connected;
    util::logInfo("joined room '" + mJoinInfo.roomName + "' as '" + mIdentity + "' (" + mJoinInfo.participantSid +
                  ")");
  }
  if (done) done(error);
}

void RtcSession::onSignalMessage(ServerMessage message) {
  if (mState == State::Closed) return;
  std::visit(
      [this](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, JoinInfo>) {
          handleJoin(m);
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
        } else if constexpr (std::is_same_v<T, RefreshTokenMessage>) {
          mParams.token = m.token;  // kept for later rejoins; never logged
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

void RtcSession::onSignalClosed(util::Error reason) {
  if (mState == State::Closed) return;
  util::logWarn("signal connection closed: " + reason.message());
  if (mState == State::Joining) {
    finishJoin(util::fail("could not connect after timeout"));
  }
}

void RtcSession::handleJoin(const JoinInfo& info) {
  if (mState != State::Joining || !mIdentity.empty()) return;
  mJoinInfo = info;
  mIdentity = info.identity;
  mNextSequence = 1;
  util::logInfo("join response: server " + info.serverVersion + ", protocol " + std::to_string(info.serverProtocol) +
                ", subscriber primary " + (info.subscriberPrimary ? "yes" : "no"));
  if (info.pingInterval.count() > 0 && info.pingTimeout.count() > 0) {
    mSignal->startKeepAlive(info.pingInterval, info.pingTimeout);
  }
  createPublisher();
  negotiate();
}

void RtcSession::createPublisher() {
  rtc::PcConfig config;
  config.certificate = mCertificate;
  config.name = "publisher";
  mPublisher = std::make_unique<rtc::PeerConnection>(mLoop, config, *mPublisherEvents);
  for (auto error : {mPublisher->addDataChannel(kReliableLabel, true, std::nullopt),
                     mPublisher->addDataChannel(kLossyLabel, false, uint32_t{0})}) {
    if (error) util::logError("publisher data channel: " + error.message());
  }
  mReliableOpen = false;
  mLossyOpen = false;
}

void RtcSession::negotiate() {
  if (!mPublisher || mState == State::Closed) return;
  if (mOfferInFlight) {
    mNeedsNegotiation = true;
    return;
  }
  mNeedsNegotiation = false;
  auto offer = mPublisher->createOffer(false);
  if (!offer) {
    util::logError("publisher offer: " + offer.error().message());
    return;
  }
  mOfferInFlight = true;
  sendSignal(encodeOffer(*offer, ++mOfferId));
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
  if (mNeedsNegotiation) negotiate();
}

void RtcSession::handleOffer(const SdpMessage& offer) {
  if (!mSubscriber) {
    rtc::PcConfig config;
    config.certificate = mCertificate;
    config.name = "subscriber";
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
  if (mState == State::Joining) {
    if (leave.action == LeaveAction::Disconnect && mCallbacks.onDisconnected) mCallbacks.onDisconnected();
    finishJoin(util::fail("could not connect after timeout"));
    return;
  }
  if (leave.action == LeaveAction::Disconnect) {
    abandon();
    if (mCallbacks.onDisconnected) mCallbacks.onDisconnected();
  }
}

void RtcSession::handleTrackPublished(const TrackPublishedMessage& published) {
  for (auto it = mPendingPublishes.begin(); it != mPendingPublishes.end(); ++it) {
    if (it->cid != published.cid) continue;
    Done done = std::move(it->done);
    it->timer->cancel();
    mPendingPublishes.erase(it);
    util::logInfo("track " + published.cid + " published as " + published.trackSid);
    if (done) done(util::Error{});
    return;
  }
}

void RtcSession::publishTrack(std::shared_ptr<LocalTrackImpl> track, std::string name, Done done) {
  if (!mPublisher) {
    done(util::fail("peer connection not established"));
    return;
  }
  if (mState == State::Closed || mPublisher->state() == rtc::PcState::Closed) {
    done(util::fail("InvalidStateError: connection closed"));
    return;
  }
  if (!mSignal || !mSignal->isConnected()) {
    done(util::fail("signal transport is not connected"));
    return;
  }

  rtc::AudioTrackParams audio;
  audio.trackId = track->trackId();
  audio.streamId = track->streamId();
  audio.ssrc = util::randomU32();
  audio.cname = util::randomAlphanumeric(kCnameLength);
  if (auto error = mPublisher->addAudioTrack(audio, track->sender())) {
    done(error);
    return;
  }
  mTracks.push_back(track);

  AddTrackParams params;
  params.cid = track->trackId();
  params.name = name;
  sendSignal(encodeAddTrack(params));
  negotiate();

  PendingPublish pending;
  pending.cid = track->trackId();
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

util::Error RtcSession::sendData(std::vector<uint8_t> payload, bool reliable) {
  if (mState == State::Closed || !mPublisher || !mPublisherConnected.load()) {
    return util::fail("could not connect after timeout");
  }
  const uint32_t sequence = reliable ? mNextSequence : 0;
  std::vector<uint8_t> packet = encodeUserDataPacket(payload, sequence);
  const size_t limit = mPublisher->maxMessageSize();
  if (packet.size() > limit) {
    return util::fail("data packet of " + std::to_string(packet.size()) +
                      " bytes exceeds the data channel's maximum message size of " + std::to_string(limit) +
                      " bytes");
  }
  if (!reliable) {
    if (!mLossyOpen) return util::Error{};  // lossy data may be lost
    return mPublisher->sendData(kLossyLabel, packet);
  }
  if (!mReliableOpen) {
    mPendingReliable.push_back(std::move(packet));
    ++mNextSequence;
    return util::Error{};
  }
  if (auto error = mPublisher->sendData(kReliableLabel, packet)) return error;
  ++mNextSequence;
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

void RtcSession::onTransportState(SignalTarget target, rtc::PcState state) {
  util::logDebug(std::string(targetName(target)) + " transport state " + std::to_string(static_cast<int>(state)));
  if (target == SignalTarget::Publisher) mPublisherConnected.store(state == rtc::PcState::Connected);
  const SignalTarget primary = mJoinInfo.subscriberPrimary ? SignalTarget::Subscriber : SignalTarget::Publisher;
  if (mState == State::Joining && target == primary && state == rtc::PcState::Connected) {
    finishJoin(util::Error{});
    return;
  }
  if (mState == State::Connected && (state == rtc::PcState::Failed || state == rtc::PcState::Disconnected)) {
    util::logWarn(std::string(targetName(target)) + " transport " +
                  (state == rtc::PcState::Failed ? "failed" : "disconnected"));
  }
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

void RtcSession::sendSignal(std::vector<uint8_t> frame) {
  if (!mSignal) return;
  if (auto error = mSignal->send(std::move(frame))) util::logWarn("signal send: " + error.message());
}

void RtcSession::leave(int reason, std::function<void()> done) {
  if (mState == State::Closed) {
    done();
    return;
  }
  mState = State::Closed;
  for (auto& track : mTracks) track->sender()->closeSender();
  auto signal = std::move(mSignal);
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
  mState = State::Closed;
  mJoinTimer.cancel();
  for (auto& pending : mPendingPublishes) pending.timer->cancel();
  if (mSignal) {
    auto signal = std::move(mSignal);
    signal->close([signal] {});
  }
  closeTransports();
}

void RtcSession::closeTransports() {
  mPublisherConnected.store(false);
  for (auto& track : mTracks) track->sender()->unbind();
  if (mPublisher) mPublisher->close();
  if (mSubscriber) mSubscriber->close();
}

}  // namespace lk
