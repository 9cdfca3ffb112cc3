#include "lk/rtc_session.h"

#include <utility>

#include "lk/local_track.h"
#include "rtc/pc/audio_sender.h"
#include "rtc/turn/turn_server.h"
#include "util/log.h"
#include "util/random.h"

namespace lk {
namespace {

constexpr size_t kCnameLength = 16;
constexpr int kReasonUnknown = 0;       // DisconnectReason UNKNOWN_REASON
constexpr int kReconnectSignal = 1;     // ReconnectReason RR_SIGNAL_DISCONNECTED
constexpr int kReconnectPublisher = 2;  // RR_PUBLISHER_FAILED
constexpr const char* kJoinTimedOut = "could not connect after timeout";
constexpr const char* kConnectionClosed = "InvalidStateError: connection closed";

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
  void onDataChannelClosed(const std::string& label) override { mSession.onDataChannelClosed(mTarget, label); }
  void onDataAcknowledged(uint64_t messagesSent) override { mSession.onDataAcknowledged(mTarget, messagesSent); }
  // Data from other participants is of no use to a publisher.

 private:
  RtcSession& mSession;
  SignalTarget mTarget;
};

RtcSession::RtcSession(SessionEnvironment environment, RoomCallbacks callbacks, std::chrono::seconds statsInterval)
    : mEnv(std::move(environment)),
      mCallbacks(std::move(callbacks)),
      mData([this] { return mEnv.now(); }),
      mStatsInterval(statsInterval) {
  mPublisherEvents = std::make_unique<TransportEvents>(*this, SignalTarget::Publisher);
  mSubscriberEvents = std::make_unique<TransportEvents>(*this, SignalTarget::Subscriber);
}

RtcSession::~RtcSession() {
  mEnv.timer->arm(std::nullopt, nullptr);
  mData.end();
  if (mPublisher) mPublisher->close();
  if (mSubscriber) mSubscriber->close();
  if (mSignal) mSignal->close([signal = mSignal] {});
}

// --- Events and actions ----------------------------------------------------------------------

// Events raised while another is being worked off wait their turn, so every action runs with the
// session's state settled.
void RtcSession::dispatch(SessionEvent event, util::Error error) {
  mEvents.emplace_back(event, std::move(error));
  if (mDispatching) return;
  mDispatching = true;
  while (!mEvents.empty()) {
    auto [next, reason] = std::move(mEvents.front());
    mEvents.pop_front();
    work(next, reason);
  }
  mDispatching = false;
  rearm();
}

void RtcSession::work(SessionEvent event, const util::Error& error) {
  const SessionPhase from = mMachine.phase();
  const RegionPlan::Pick::Kind failover = mRegions.joinFailover();
  mMachine.setJoinFailover(failover == RegionPlan::Pick::Kind::Url, failover == RegionPlan::Pick::Kind::WaitForList);
  const SessionAction action = mMachine.handle(event, mEnv.now());
  if (action == SessionAction::None) return;
  util::logDebug(std::string("session: ") + std::string(toString(from)) + " + " + std::string(toString(event)) +
                 " -> " + std::string(toString(action)) + ", " + std::string(toString(mMachine.phase())));
  switch (action) {
    case SessionAction::None:
      return;
    case SessionAction::StartJoin:
      startAttempt();
      return;
    case SessionAction::CompleteJoin:
      mRegions.settled(mAttemptUrl);
      util::logInfo("joined room '" + mJoinInfo.roomName + "' as '" + mIdentity + "'");
      if (mStatsInterval.count() > 0 && mCallbacks.onStats) mNextStats = mEnv.now() + mStatsInterval;
      completeJoin({});
      reexamine();
      return;
    case SessionAction::NextRegion:
      moveToNextRegion(error);
      return;
    case SessionAction::AwaitRegions:
      util::logWarn("join attempt failed: " + (error ? error.message() : std::string(kJoinTimedOut)));
      retireSignal();
      closeTransports();
      mFailoverError = error ? error : util::fail(kJoinTimedOut);
      return;
    case SessionAction::FailJoin:
      abandon();
      completeJoin(mRegions.joinError(error ? error : util::fail(kJoinTimedOut)));
      return;
    case SessionAction::DisconnectFailJoin:
      abandon();
      if (mCallbacks.onDisconnected) mCallbacks.onDisconnected();
      completeJoin(util::fail(kJoinTimedOut));
      return;
    case SessionAction::BeginResume:
    case SessionAction::BeginRejoin:
      util::logWarn(std::string("room connection lost (") + std::string(toString(event)) + "); recovering by " +
                    (mMachine.kind() == AttemptKind::Resume ? "resume" : "full rejoin"));
      if (mCallbacks.onReconnecting) mCallbacks.onReconnecting();
      mRegions.beginEpisode();
      startAttempt();
      return;
    case SessionAction::NextAttempt:
      util::logWarn("recovery attempt failed: " + (error ? error.message() : std::string(toString(event))));
      startAttempt();
      return;
    case SessionAction::StartAttempt:
      startAttempt();
      return;
    case SessionAction::Pause:
      util::logWarn("recovery attempt failed: " + (error ? error.message() : std::string(toString(event))));
      retireSignal();
      mPublications.dropRepublications();
      return;
    case SessionAction::Recovered:
      mRegions.settled(mAttemptUrl);
      util::logInfo("room connection recovered");
      ++mReconnects;
      if (mCallbacks.onReconnected) mCallbacks.onReconnected();
      reexamine();
      return;
    case SessionAction::EndRoom:
      endRoom();
      return;
    case SessionAction::ArmGrace:
    case SessionAction::ArmRejoinGrace:
    case SessionAction::Settle:
      return;  // the machine keeps the time
    case SessionAction::Close:
      // Our own end (abandon() carries out the rest): what still waits is told.
      if (mJoinDone) completeJoin(util::fail(kConnectionClosed));
      for (const auto& completion : mPublications.failAll(util::fail(kConnectionClosed))) completion();
      return;
    case SessionAction::Drain:
      // Our own leave: no room event from here on, and what still waits is told.
      if (mJoinDone) completeJoin(util::fail(kConnectionClosed));
      for (const auto& completion : mPublications.failAll(util::fail(kConnectionClosed))) completion();
      mNextStats.reset();
      mData.leaving();
      startDrain();
      return;
    case SessionAction::FinishLeave:
      if (event == SessionEvent::DrainTimedOut && !mData.idle()) {
        const ReliableData& reliable = mData.reliable();
        util::logWarn("leaving with " + std::to_string(reliable.waiting() + reliable.inFlight()) +
                      " reliable data messages not acknowledged and " + std::to_string(mData.waitingToBeTaken()) +
                      " not taken");
      }
      finishLeave();
      return;
  }
}

// The attempt the machine says is due: the first join, a resume or a full rejoin.
void RtcSession::startAttempt() {
  mPublications.dropRepublications();
  SignalParams params = mParams;
  if (mMachine.phase() == SessionPhase::Joining) {
    params.url = mAttemptUrl;  // chosen by join() or failOverJoin()
    connectSignal(params);
    return;
  }
  util::logInfo("recovery attempt " + std::to_string(mMachine.attempt()) +
                (mMachine.kind() == AttemptKind::Resume ? " (resume)" : " (full rejoin)"));
  if (mMachine.kind() == AttemptKind::Resume) {
    mAttemptUrl = params.url = mRegions.currentUrl();
    params.reconnect = true;
    params.participantSid = mJoinInfo.participantSid;
    params.reconnectReason = mPublisher && !mPublisher->isConnected() ? kReconnectPublisher : kReconnectSignal;
    connectSignal(params);
    return;
  }
  // A full rejoin: say goodbye on the old connection if it still works, then start afresh. What
  // was accepted and not acknowledged goes again on the new transport, numbered anew.
  if (mSignal && mSignal->isConnected()) sendSignal(encodeLeave(kReasonUnknown, LeaveAction::Disconnect));
  closeTransports();
  if (const size_t again = mData.rejoined(); again > 0) {
    util::logInfo(std::to_string(again) + " reliable data messages wait for the rejoined room");
  }
  fetchRegionsIfDue();
  const RegionPlan::Pick pick = mRegions.nextRejoinUrl();
  if (mRegions.hosted()) {
    util::logDebug("full rejoin through " + (pick.region.empty() ? "the given URL" : "region " + pick.region));
  }
  mAttemptUrl = params.url = pick.url;
  connectSignal(params);
}

// --- Regions ---------------------------------------------------------------------------------

void RtcSession::fetchRegionsIfDue() {
  if (!mEnv.fetchRegions || !mRegions.needsFetch(mEnv.now())) return;
  mRegions.fetchStarted();
  auto onAnswer = [this, token = mToken.watch()](util::Result<RegionsAnswer> answer) {
    if (!token.valid()) return;
    util::logDebug(mRegions.fetched(answer, mEnv.now()));
    dispatch(SessionEvent::RegionsAnswered, mFailoverError);  // a join waiting for it fails with this
  };
  mEnv.fetchRegions(regionsUrl(mParams.url), mParams.token, std::move(onAnswer));
}

// The first join's attempt failed and the machine moves on to the region the plan has left (the
// machine's RegionLeft condition said there is one).
void RtcSession::moveToNextRegion(const util::Error& error) {
  util::logWarn("join attempt failed: " + (error ? error.message() : std::string(kJoinTimedOut)));
  retireSignal();
  closeTransports();
  const RegionPlan::Pick pick = mRegions.nextJoinUrl();
  util::logDebug("joining through region " + pick.region);
  mAttemptUrl = pick.url;
  startAttempt();
}

AttemptProgress RtcSession::attemptProgress() const {
  AttemptProgress progress;
  progress.responded = mResponded;
  progress.primaryConnected = primaryConnected();
  progress.publisherReady = publisherReady();
  progress.tracksRepublished = !mPublications.hasRepublications() && tracksBound();
  return progress;
}

// Runs after every change an attempt may be waiting for.
void RtcSession::checkAttemptDone() {
  if (mMachine.attemptRunning() && attemptGoalMet(mMachine.phase(), attemptProgress())) {
    dispatch(SessionEvent::AttemptSucceeded);
  }
}

// Back in Connected: a loss that arrived while no episode could start is looked at again.
void RtcSession::reexamine() {
  auto look = [this](const std::unique_ptr<rtc::Transport>& transport, SignalTarget target) {
    if (!transport || transport->state() != rtc::PcState::Failed) return;
    dispatch(transportLost(target == SignalTarget::Publisher, transport->iceFailed()));
  };
  look(mPublisher, SignalTarget::Publisher);
  look(mSubscriber, SignalTarget::Subscriber);
  if (!mSignal || (!mSignalConnecting && !mSignal->isConnected())) dispatch(SessionEvent::SignalLost);
}

void RtcSession::completeJoin(util::Error error) {
  Done done = std::move(mJoinDone);
  mJoinDone = nullptr;
  if (error) util::logWarn("join failed: " + error.message());
  if (done) done(std::move(error));
}

// The room has ended for good: transports closed, the track dropped, no recovery ever again.
void RtcSession::endRoom() {
  abandon();
  util::logWarn("room connection ended");
  if (mCallbacks.onDisconnected) mCallbacks.onDisconnected();
  for (const auto& completion : mPublications.failAll(util::fail(kConnectionClosed))) completion();
}

void RtcSession::settlePublications() {
  const auto isBound = [this](const std::string& cid) {
    for (const auto& published : mTracks) {
      if (published.track->trackId() == cid) return published.track->sender()->isBound();
    }
    return false;
  };
  for (const auto& completion : mPublications.settle(mEnv.now(), isBound)) completion();
}

void RtcSession::onTimer() {
  const util::TimePoint now = mEnv.now();
  if (mNextStats && now >= *mNextStats) {
    while (*mNextStats <= now) *mNextStats += mStatsInterval;
    if (mCallbacks.onStats) mCallbacks.onStats(stats());
  }
  // A signalling connection still connecting at an attempt's time limit had its handshake fail and
  // waits for the validation request's verdict.
  while (const std::optional<SessionEvent> event = mMachine.expired(now, mSignalConnecting)) {
    dispatch(*event, *event == SessionEvent::AttemptFailed ? util::fail(kJoinTimedOut) : util::Error{});
  }
  settlePublications();
  rearm();
}

// Runs after every change of the session's state, so it also lets waiting data go on.
void RtcSession::rearm() {
  mData.serve();
  std::optional<util::TimePoint> next;
  auto consider = [&next](std::optional<util::TimePoint> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  consider(mMachine.nextDeadline());
  consider(mNextStats);
  consider(mPublications.nextDeadline());
  consider(mData.deadline());
  mEnv.timer->arm(next, [this] { onTimer(); });
}

// --- Signalling ------------------------------------------------------------------------------

void RtcSession::connectSignal(SignalParams params) {
  retireSignal();
  mResponded = false;
  mSignalConnecting = true;
  const uint64_t generation = ++mGeneration;
  mSignal = mEnv.makeSignal();
  mSignal->setHandlers(
      [this, generation](ServerMessage message) { onSignalMessage(generation, std::move(message)); },
      [this, generation](util::Error reason) { onSignalClosed(generation, std::move(reason)); });
  mSignal->connect(params, kJoinTimeout,
                   [this, generation](util::Error error) { onSignalConnected(generation, std::move(error)); });
}

void RtcSession::onSignalConnected(uint64_t generation, util::Error error) {
  if (generation != mGeneration) return;
  mSignalConnecting = false;
  mRegions.validated(mSignal ? mSignal->validationStatus() : 0, error);  // 401 and 404 end the failover
  if (error) dispatch(SessionEvent::AttemptFailed, std::move(error));
}

void RtcSession::onSignalMessage(uint64_t generation, ServerMessage message) {
  if (generation != mGeneration || mMachine.ended()) return;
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
          util::logInfo("track " + m.cid + " published as " + m.trackSid);
          mPublications.confirmed(m.cid);
        } else if constexpr (std::is_same_v<T, ParticipantUpdateMessage>) {
          handleParticipantUpdate(m);
        } else if constexpr (std::is_same_v<T, RefreshTokenMessage>) {
          mParams.token = m.token;  // for later resumes and rejoins; never logged
        } else if constexpr (std::is_same_v<T, RequestResponseMessage>) {
          if (m.reason == RequestResponseMessage::kQueued) {
            util::logDebug("server queued a request behind an earlier one: " + m.addTrackCid);
          } else if (m.reason != 0) {
            util::logWarn("server refused a request (reason " + std::to_string(m.reason) + "): " + m.message);
            if (!m.addTrackCid.empty()) mPublications.refused(m.addTrackCid);
          }
        } else if constexpr (std::is_same_v<T, MuteMessage>) {
          util::logInfo(std::string("server ") + (m.muted ? "muted" : "unmuted") + " track " + m.trackSid);
        } else if constexpr (std::is_same_v<T, TrackUnpublishedMessage>) {
          util::logWarn("server unpublished track " + m.trackSid);
        }
      },
      message);
  settlePublications();
  checkAttemptDone();
  rearm();
}

void RtcSession::onSignalClosed(uint64_t generation, util::Error reason) {
  if (generation != mGeneration || mMachine.ended()) return;
  util::logWarn("signal connection closed: " + reason.message());
  mSignalConnecting = false;
  dispatch(SessionEvent::SignalLost, std::move(reason));
}

void RtcSession::sendSignal(std::vector<uint8_t> frame) {
  if (!mSignal || !mSignal->isConnected()) return;
  if (auto error = mSignal->send(std::move(frame))) util::logWarn("signal send: " + error.message());
}

// Closes the current signalling connection without a leave. Its callbacks are dropped from here
// on (the generation moves on); the connection keeps itself alive until its close is done.
void RtcSession::retireSignal() {
  ++mGeneration;
  mSignalConnecting = false;
  if (!mSignal) return;
  auto signal = std::move(mSignal);
  mSignal = nullptr;
  signal->close([signal] {});
}

void RtcSession::startKeepAlive() {
  if (mSignal && mJoinInfo.pingInterval.count() > 0 && mJoinInfo.pingTimeout.count() > 0) {
    mSignal->startKeepAlive(mJoinInfo.pingInterval, mJoinInfo.pingTimeout);
  }
}

void RtcSession::handleJoin(const JoinInfo& info) {
  if (mMachine.expectedResponse() != ExpectedResponse::Join || mResponded) return;
  mResponded = true;
  mJoinInfo = info;
  mIdentity = info.identity;
  mOthers = std::set<std::string>(info.otherParticipants.begin(), info.otherParticipants.end());
  mMachine.setResumeDisabled(info.resumeDisabled);
  util::logInfo("join response: server " + info.serverVersion + ", protocol " + std::to_string(info.serverProtocol) +
                ", participant " + info.participantSid + ", subscriber primary " +
                (info.subscriberPrimary ? "yes" : "no"));
  startKeepAlive();
  createPublisher();
  if (mMachine.phase() == SessionPhase::Attempting) {  // a full rejoin
    for (const auto& published : mTracks) {
      addTrackToPublisher(published);
      announceTrack(published);
      mPublications.addRepublication(published.track->trackId());
    }
  }
  negotiate();
}

void RtcSession::handleReconnect(const ReconnectMessage& reconnect) {
  if (mMachine.expectedResponse() != ExpectedResponse::Reconnect || mResponded) return;
  mResponded = true;
  util::logInfo("resumed signalling; server has reliable data up to " + std::to_string(reconnect.lastMessageSeq));
  // Fresh TURN credentials for transports made from now on; the relays of the ones we keep stay
  // allocated (the server lets an allocation refresh past its credentials' expiry).
  if (!reconnect.iceServers.empty()) mJoinInfo.iceServers = reconnect.iceServers;
  mJoinInfo.forceRelay = reconnect.forceRelay;
  startKeepAlive();
  // The answer to an offer sent on the old connection will never come.
  mOfferInFlight = false;
  negotiate(true);
  // A publication still waiting may have lost its add_track with the old connection, or only the
  // answer to it: ask again (the server answers or ignores a repeat; its participant update settles
  // the rest).
  for (const auto& published : mTracks) {
    for (const auto& cid : mPublications.cids()) {
      if (cid == published.track->trackId()) announceTrack(published);
    }
  }
  if (const size_t again = mData.resumed(reconnect.lastMessageSeq); again > 0) {
    util::logInfo("resending " + std::to_string(again) + " reliable data packets");
  }
}

void RtcSession::handleOffer(const SdpMessage& offer) {
  if (!mSubscriber) mSubscriber = mEnv.makeTransport("subscriber", relays(), *mSubscriberEvents);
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
  } else if (mEarlySubscriberCandidates.size() < kMaxEarlySubscriberCandidates) {
    mEarlySubscriberCandidates.push_back(trickle.candidateInit);
  }
}

void RtcSession::handleLeave(const LeaveMessage& leave) {
  util::logInfo("server sent leave (reason " + std::to_string(leave.reason) + ", action " +
                std::to_string(static_cast<int>(leave.action)) + ")");
  if (leave.action != LeaveAction::Disconnect) {
    for (const std::string& line : mRegions.leaveNamed(leave.regions)) util::logDebug(line);
  }
  switch (leave.action) {
    case LeaveAction::Disconnect:
      dispatch(SessionEvent::LeaveDisconnect);
      return;
    case LeaveAction::Resume:
      dispatch(SessionEvent::LeaveResume, util::fail("server asked to resume"));
      return;
    case LeaveAction::Reconnect:
      dispatch(SessionEvent::LeaveReconnect, util::fail("server asked to reconnect"));
      return;
  }
}

// The server lists our own tracks in participant updates, notably right after a resume: that
// settles a publication whose track_published answer was lost with the old connection.
void RtcSession::handleParticipantUpdate(const ParticipantUpdateMessage& update) {
  for (const auto& participant : update.participants) {
    if (participant.sid != mJoinInfo.participantSid) {
      if (participant.disconnected) {
        mOthers.erase(participant.sid);
      } else {
        mOthers.insert(participant.sid);
      }
      continue;
    }
    for (const auto& track : participant.tracks) {
      for (const auto& cid : track.cids) mPublications.confirmed(cid);
    }
  }
}

// --- Transports ------------------------------------------------------------------------------

// The TURN servers of the last join (or reconnect) response, for a transport about to be made.
TransportRelays RtcSession::relays() const {
  TransportRelays relays;
  for (const IceServerInfo& server : mJoinInfo.iceServers) {
    auto turn = rtc::turn::turnServersFrom(server.urls, server.username, server.credential);
    relays.servers.insert(relays.servers.end(), turn.begin(), turn.end());
  }
  relays.forceRelay = mJoinInfo.forceRelay;
  return relays;
}

void RtcSession::createPublisher() {
  mPublisher = mEnv.makeTransport("publisher", relays(), *mPublisherEvents);
  for (auto error : {mPublisher->addDataChannel(kReliableLabel, true, std::nullopt),
                     mPublisher->addDataChannel(kLossyLabel, false, uint32_t{0})}) {
    if (error) util::logError("publisher data channel: " + error.message());
  }
  mData.attach(mPublisher.get());
}

void RtcSession::addTrackToPublisher(const PublishedTrack& published) {
  rtc::AudioTrackParams audio;
  audio.trackId = published.track->trackId();
  audio.streamId = published.track->streamId();
  audio.ssrc = util::randomU32();
  audio.cname = util::randomAlphanumeric(kCnameLength);
  audio.redundancy = published.redundancy;
  if (auto error = mPublisher->addAudioTrack(audio, published.track->sender())) {
    util::logError("adding the audio track: " + error.message());
  }
}

void RtcSession::announceTrack(const PublishedTrack& published) {
  AddTrackParams params;
  params.cid = published.track->trackId();
  params.name = published.name;
  params.disableRed = !published.redundancy;
  sendSignal(encodeAddTrack(params));
}

void RtcSession::negotiate(bool iceRestart) {
  if (!mPublisher || mMachine.ended()) return;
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

bool RtcSession::publisherReady() const { return mPublisher && mPublisher->isConnected() && mData.reliableOpen(); }

bool RtcSession::tracksBound() const {
  for (const auto& published : mTracks) {
    if (!published.track->sender()->isBound()) return false;
  }
  return true;
}

void RtcSession::onTransportState(SignalTarget target, rtc::PcState state) {
  util::logDebug(std::string(targetName(target)) + " transport " + std::string(rtc::toString(state)));
  const bool publisher = target == SignalTarget::Publisher;
  if (publisher) mData.setConnected(state == rtc::PcState::Connected);
  if (state == rtc::PcState::Failed) {
    const auto& transport = publisher ? mPublisher : mSubscriber;
    const bool ice = transport && transport->iceFailed();
    if (ice) {
      util::logWarn(std::string(targetName(target)) + " transport failed (ICE)");
    } else {
      util::logWarn(std::string(targetName(target)) + " transport lost its DTLS association");
    }
    dispatch(transportLost(publisher, ice),
             util::fail(std::string(targetName(target)) + (ice ? " transport failed" : " DTLS failed")));
  }
  settlePublications();
  checkAttemptDone();
  rearm();
}

void RtcSession::onLocalCandidate(SignalTarget target, const std::string& candidateInit) {
  sendSignal(encodeTrickle(candidateInit, target, false));
}

void RtcSession::onDataChannelOpen(SignalTarget target, const std::string& label) {
  if (target != SignalTarget::Publisher) return;
  mData.channelOpened(label);
  checkAttemptDone();
  rearm();
}

void RtcSession::onDataChannelClosed(SignalTarget target, const std::string& label) {
  if (target != SignalTarget::Publisher) return;
  mData.channelClosed(label);
  if (label != kReliableLabel) return;
  util::logWarn("publisher data channel " + label + " closed");
  dispatch(SessionEvent::PublisherLost, util::fail("publisher data channel closed"));
}

void RtcSession::onDataAcknowledged(SignalTarget target, uint64_t messagesSent) {
  if (target != SignalTarget::Publisher) return;
  if (mData.acknowledged(messagesSent)) mMachine.acknowledged(mEnv.now());
  mData.serve();  // room was made: what was held back is taken
  if (mMachine.phase() == SessionPhase::Draining && mData.idle()) dispatch(SessionEvent::Delivered);
  rearm();
}

// Closes both transports; what they still hold is dropped. The tracks' senders are unbound.
void RtcSession::closeTransports() {
  mData.attach(nullptr);
  for (auto& published : mTracks) published.track->sender()->unbind();
  if (mPublisher) mPublisher->close();
  if (mSubscriber) mSubscriber->close();
  mPublisher.reset();
  mSubscriber.reset();
  mOfferInFlight = false;
  mNeedsNegotiation = false;
  mNeedsIceRestart = false;
  mEarlySubscriberCandidates.clear();
}

// --- Data ------------------------------------------------------------------------------------

void RtcSession::publishData(std::vector<uint8_t> payload, bool reliable, DataPublisher::Admitted admitted, Done done) {
  mData.publish(std::move(payload), reliable, std::move(admitted), std::move(done));
  rearm();
}

// --- Join, publish and the end ---------------------------------------------------------------

void RtcSession::join(SignalParams params, Done done) {
  mParams = std::move(params);
  mJoinDone = std::move(done);
  mRegions.start(mParams.url);
  mAttemptUrl = mRegions.firstJoinUrl();
  fetchRegionsIfDue();  // alongside the first attempt, for the failover
  dispatch(SessionEvent::Join);
}

void RtcSession::publishTrack(std::shared_ptr<LocalTrackImpl> track, std::string name, bool redundancy, Done done) {
  if (!mPublisher) {
    done(util::fail("peer connection not established"));
    return;
  }
  if (mMachine.ended() || mPublisher->state() == rtc::PcState::Closed) {
    done(util::fail(kConnectionClosed));
    return;
  }
  if (!mSignal || !mSignal->isConnected()) {
    done(util::fail("signal transport is not connected"));
    return;
  }
  PublishedTrack published{std::move(track), std::move(name), redundancy};
  addTrackToPublisher(published);
  announceTrack(published);
  mTracks.push_back(published);
  negotiate();
  mPublications.add(published.track->trackId(), std::move(done), mEnv.now());
  settlePublications();
  rearm();
}

void RtcSession::leave(int reason, std::function<void()> done) {
  if (mMachine.ended()) {
    done();
    return;
  }
  mLeaveReason = reason;
  mLeaveDone = std::move(done);
  dispatch(SessionEvent::Leave);
}

// Our leave has begun: tells the machine at once when there is nothing to wait for. The publisher
// may still be opening its channel (data accepted right after the join): that is waited for as
// well, unless the publisher is gone.
void RtcSession::startDrain() {
  const bool publisherAlive = mPublisher && mPublisher->state() != rtc::PcState::Failed &&
                              mPublisher->state() != rtc::PcState::Closed;
  if (!publisherAlive) {
    dispatch(SessionEvent::PublisherLost);
  } else if (mData.idle()) {
    dispatch(SessionEvent::Delivered);
  } else {
    const ReliableData& reliable = mData.reliable();
    util::logInfo("waiting for " + std::to_string(mData.waitingToBeTaken() + reliable.waiting() + reliable.inFlight()) +
                  " data messages to be taken and acknowledged");
  }
}

void RtcSession::finishLeave() {
  mData.end();  // what could not be taken by now is refused
  if (!mLeaveDone) return;
  mNextStats.reset();
  for (auto& published : mTracks) published.track->sender()->closeSender();
  auto signal = std::move(mSignal);
  mSignal = nullptr;
  ++mGeneration;
  if (signal && signal->isConnected()) {
    if (auto error = signal->send(encodeLeave(mLeaveReason, LeaveAction::Disconnect))) {
      util::logWarn("sending leave: " + error.message());
    }
  }
  closeTransports();
  rearm();
  auto done = std::move(mLeaveDone);
  mLeaveDone = nullptr;
  if (signal) {
    signal->close(std::move(done));
  } else {
    done();
  }
}

RoomStats RtcSession::stats() const {
  RoomStats stats;
  stats.listeners = mOthers.size();
  for (const auto& published : mTracks) {
    const rtc::AudioSenderStats sender = published.track->sender()->stats();
    stats.packetsSent += sender.packetsSent;
    stats.bytesSent += sender.bytesSent;
  }
  if (mPublisher) {
    if (const auto report = mPublisher->lastReceiverReport()) {
      stats.lost = report->cumulativeLost;
      stats.rttMs = report->rttMs.value_or(0);
    }
  }
  stats.reconnects = mReconnects;
  return stats;
}

void RtcSession::abandon() {
  if (mMachine.phase() != SessionPhase::Closed && mMachine.phase() != SessionPhase::Left) {
    dispatch(SessionEvent::Abandon);
  }
  mNextStats.reset();
  mData.end();
  retireSignal();
  closeTransports();
}

}  // namespace lk
