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
// session's state settled; what the actions report to the room's owner goes out after the last.
void RtcSession::dispatch(SessionEvent event, util::Error error) {
  mEvents.push({event, std::move(error)});
  if (mEvents.flushing()) return;
  mEvents.flush([this](PendingEvent& pending) { work(pending.event, pending.error); });
  rearm();
  mReports.flush([](std::function<void()>& call) { call(); });
}

// A room callback or a completion: at once outside a dispatch, else once it is over.
void RtcSession::report(std::function<void()> call) {
  mReports.push(std::move(call));
  if (!mEvents.flushing()) mReports.flush([](std::function<void()>& waiting) { waiting(); });
}

void RtcSession::work(SessionEvent event, const util::Error& error) {
  const SessionPhase from = mMachine.phase();
  const RegionPlan::Pick::Kind failover = mRegions.joinFailover();
  mMachine.setJoinFailover(failover == RegionPlan::Pick::Kind::Url, failover == RegionPlan::Pick::Kind::WaitForList);
  mMachine.setDelivery(!publisherAlive(), mData.idle());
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
      if (mCallbacks.onDisconnected) report(mCallbacks.onDisconnected);
      completeJoin(util::fail(kJoinTimedOut));
      return;
    case SessionAction::BeginResume:
    case SessionAction::BeginRejoin:
      util::logWarn(std::string("room connection lost (") + std::string(toString(event)) + "); recovering by " +
                    (mMachine.kind() == AttemptKind::Resume ? "resume" : "full rejoin"));
      if (mCallbacks.onReconnecting) report(mCallbacks.onReconnecting);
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
      if (mCallbacks.onReconnected) report(mCallbacks.onReconnected);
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
      for (auto& completion : mPublications.failAll(util::fail(kConnectionClosed))) report(std::move(completion));
      return;
    case SessionAction::Drain:
      // Our own leave: no room event from here on, and what still waits is told.
      if (mJoinDone) completeJoin(util::fail(kConnectionClosed));
      for (auto& completion : mPublications.failAll(util::fail(kConnectionClosed))) report(std::move(completion));
      mNextStats.reset();
      mData.leaving();
      if (publisherAlive() && !mData.idle()) {
        const ReliableData& reliable = mData.reliable();
        util::logInfo("waiting for " +
                      std::to_string(mData.waitingToBeTaken() + reliable.waiting() + reliable.inFlight()) +
                      " data messages to be taken and acknowledged");
      }
      dispatch(SessionEvent::DeliveryChanged);  // the rows say whether anything is left to wait for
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
    params.url = mAttemptUrl;  // chosen by join() or moveToNextRegion()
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
    const TransportLoss loss = transport->iceFailed() ? TransportLoss::Ice : TransportLoss::Dtls;
    if (const auto event = transportLost(target == SignalTarget::Publisher, loss)) dispatch(*event);
  };
  look(mPublisher, SignalTarget::Publisher);
  look(mSubscriber, SignalTarget::Subscriber);
  if (!mSignal || (!mSignalConnecting && !mSignal->isConnected())) dispatch(SessionEvent::SignalLost);
}

void RtcSession::completeJoin(util::Error error) {
  Done done = std::move(mJoinDone);
  mJoinDone = nullptr;
  if (error) util::logWarn("join failed: " + error.message());
  if (done) report([done = std::move(done), error = std::move(error)] { done(error); });
}

// The room has ended for good: transports closed, the track dropped, no recovery ever again.
void RtcSession::endRoom() {
  abandon();
  util::logWarn("room connection ended");
  if (mCallbacks.onDisconnected) report(mCallbacks.onDisconnected);
  for (auto& completion : mPublications.failAll(util::fail(kConnectionClosed))) report(std::move(completion));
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

void RtcSession::createSubscriber() { mSubscriber = mEnv.makeTransport("subscriber", relays(), *mSubscriberEvents); }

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
    if (const auto event = transportLost(publisher, ice ? TransportLoss::Ice : TransportLoss::Dtls)) {
      dispatch(*event, util::fail(std::string(targetName(target)) + (ice ? " transport failed" : " DTLS failed")));
    }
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
  const bool publisher = target == SignalTarget::Publisher;
  if (publisher) mData.channelClosed(label);
  if (label != kReliableLabel) return;
  const auto event = transportLost(publisher, TransportLoss::ReliableChannel);
  if (!event) return;
  util::logWarn("publisher data channel " + label + " closed");
  dispatch(*event, util::fail("publisher data channel closed"));
}

void RtcSession::onDataAcknowledged(SignalTarget target, uint64_t messagesSent) {
  if (target != SignalTarget::Publisher) return;
  if (mData.acknowledged(messagesSent)) mMachine.acknowledged(mEnv.now());
  mData.serve();  // room was made: what was held back is taken
  dispatch(SessionEvent::DeliveryChanged);  // counts during our leave only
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

// The publisher may still be opening its channel (data accepted right after the join): our leave
// waits for it as well, unless it has failed or is gone.
bool RtcSession::publisherAlive() const {
  return mPublisher && mPublisher->state() != rtc::PcState::Failed && mPublisher->state() != rtc::PcState::Closed;
}

void RtcSession::finishLeave() {
  mData.end();  // what could not be taken by now is refused
  if (!mLeaveDone) return;
  mNextStats.reset();
  for (auto& published : mTracks) published.track->sender()->closeSender();
  auto signal = std::move(mSignal);
  mSignal = nullptr;
  mSignalToken.reset();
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
  mNextStats.reset();
  dispatch(SessionEvent::Abandon);  // after the end the table looks at nothing
  mData.end();
  retireSignal();
  closeTransports();
}

}  // namespace lk
