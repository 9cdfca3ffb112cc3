// RtcSession's core: the event loop of the table (each event handed to RecoveryMachine, its action
// carried out by session_actions.cpp), what the machine's conditions are fed, the timer, the
// translation of transport reports into table events, and the calls the room makes. Signalling
// messages are translated in session_signalling.cpp.
#include "lk/rtc_session.h"

#include <utility>

#include "lk/local_track.h"
#include "rtc/pc/audio_sender.h"
#include "util/log.h"

namespace lk {
namespace {

const char* targetName(SignalTarget target) {
  return target == SignalTarget::Publisher ? "publisher" : "subscriber";
}

// How a transport has failed, if it has.
std::optional<TransportLoss> failure(const std::unique_ptr<rtc::Transport>& transport) {
  if (!transport || transport->state() != rtc::PcState::Failed) return std::nullopt;
  return transport->iceFailed() ? TransportLoss::Ice : TransportLoss::Dtls;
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

// --- Events ----------------------------------------------------------------------------------

// Events raised while another is being worked off wait their turn, so every action runs with the
// session's state settled; what the actions report to the room's owner goes out after the last.
void RtcSession::dispatch(SessionEvent event, util::Error error, std::optional<ServerMessage> message) {
  mEvents.push({event, std::move(error), std::move(message)});
  if (mEvents.flushing()) return;
  mEvents.flush([this](PendingEvent& pending) { work(pending); });
  rearm();
  mReports.flush([](std::function<void()>& call) { call(); });
}

// A room callback or a completion: at once outside a dispatch, else once it is over.
void RtcSession::report(std::function<void()> call) {
  mReports.push(std::move(call));
  if (!mEvents.flushing()) mReports.flush([](std::function<void()>& waiting) { waiting(); });
}

// Feeds the machine what the other units know, applies the event's row and has its action carried
// out; a row that changed the phase is followed by Settled, for the rows of the phase reached.
void RtcSession::work(PendingEvent& pending) {
  const SessionPhase from = mMachine.phase();
  const RegionPlan::Pick::Kind failover = mRegions.joinFailover();
  mMachine.setJoinFailover(failover == RegionPlan::Pick::Kind::Url, failover == RegionPlan::Pick::Kind::WaitForList);
  mMachine.setDelivery(!publisherAlive(), mData.idle());
  mMachine.setHealth(health());
  const SessionAction action = mMachine.handle(pending.event, mEnv.now());
  if (action == SessionAction::None) return;
  util::logDebug(std::string("session: ") + std::string(toString(from)) + " + " +
                 std::string(toString(pending.event)) + " -> " + std::string(toString(action)) + ", " +
                 std::string(toString(mMachine.phase())));
  carryOut(action, pending);
  if (mMachine.phase() != from) dispatch(SessionEvent::Settled);
}

// The current transports and signalling connection, not those an attempt replaced.
ConnectionHealth RtcSession::health() const {
  ConnectionHealth health;
  health.publisher = failure(mPublisher);
  health.subscriber = failure(mSubscriber);
  health.signalDown = !mSignal || (!mSignalConnecting && !mSignal->isConnected());
  return health;
}

AttemptProgress RtcSession::attemptProgress() const {
  AttemptProgress progress;
  progress.responded = mMachine.responded();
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

rtc::PeerConnectionListener& RtcSession::reportsOf(SignalTarget target) {
  return target == SignalTarget::Publisher ? *mPublisherEvents : *mSubscriberEvents;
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
    const TransportLoss loss = transport && transport->iceFailed() ? TransportLoss::Ice : TransportLoss::Dtls;
    const bool ice = loss == TransportLoss::Ice;
    if (ice) {
      util::logWarn(std::string(targetName(target)) + " transport failed (ICE)");
    } else {
      util::logWarn(std::string(targetName(target)) + " transport lost its DTLS association");
    }
    if (const auto event = transportLost(publisher, loss)) {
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

// --- Data ------------------------------------------------------------------------------------

void RtcSession::publishData(std::vector<uint8_t> payload, bool reliable, DataPublisher::Admitted admitted, Done done) {
  mData.publish(std::move(payload), reliable, std::move(admitted), std::move(done));
  rearm();
}

// --- The room's calls ---------------------------------------------------------------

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
