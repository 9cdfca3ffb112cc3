// RtcSession's action executor: what each action of the recovery table does to the signalling, the
// transports, the publications, the data and the room's owner. Which action is due is the table's
// to say (recovery_machine.cpp); the events come from the translators (session_signalling.cpp for
// the signalling, rtc_session.cpp for the transports, the timer and the calls).
#include <string>
#include <utility>

#include "lk/local_track.h"
#include "lk/rtc_session.h"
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

// What a loss found once the phase settled (no event named it) is called in the log.
std::string lossName(SessionEvent event, const ConnectionHealth& health) {
  if (event != SessionEvent::Settled) return std::string(toString(event));
  if (health.publisher) return health.publisher == TransportLoss::Ice ? "publisher ice failed" : "publisher lost";
  if (health.subscriber) return health.subscriber == TransportLoss::Ice ? "subscriber ice failed" : "subscriber lost";
  return "signal lost";
}

// Why an attempt failed, for the log: the error it ended with, else the event that ended it.
std::string failureText(SessionEvent event, const util::Error& error) {
  return error ? error.message() : std::string(toString(event));
}

}  // namespace

// What still waits on the session (the join, the publications) is told the connection closed.
void RtcSession::failWaiting() {
  if (mJoinDone) completeJoin(util::fail(kConnectionClosed));
  for (auto& completion : mPublications.failAll(util::fail(kConnectionClosed))) report(std::move(completion));
}

void RtcSession::carryOut(SessionAction action, PendingEvent& pending) {
  const SessionEvent event = pending.event;
  const util::Error& error = pending.error;
  switch (action) {
    case SessionAction::None:
      return;
    case SessionAction::StartJoin:
      startJoinAttempt();
      return;
    case SessionAction::AcceptJoin:
    case SessionAction::AcceptRejoin:
      if (const auto* info = pending.message ? std::get_if<JoinInfo>(&*pending.message) : nullptr) {
        acceptJoin(*info, action == SessionAction::AcceptRejoin);
      }
      return;
    case SessionAction::AcceptResume:
      if (const auto* reconnect = pending.message ? std::get_if<ReconnectMessage>(&*pending.message) : nullptr) {
        acceptResume(*reconnect);
      }
      return;
    case SessionAction::CompleteJoin:
      mRegions.settled(mAttemptUrl);
      util::logInfo("joined room '" + mJoinInfo.roomName + "' as '" + mIdentity + "'");
      if (mStatsInterval.count() > 0 && mCallbacks.onStats) mNextStats = mEnv.now() + mStatsInterval;
      completeJoin({});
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
      util::logWarn("room connection lost (" + lossName(event, health()) + "); recovering by " +
                    (mMachine.kind() == AttemptKind::Resume ? "resume" : "full rejoin"));
      if (mCallbacks.onReconnecting) report(mCallbacks.onReconnecting);
      mRegions.beginEpisode();
      startRecoveryAttempt();
      return;
    case SessionAction::NextAttempt:
      util::logWarn("recovery attempt failed: " + failureText(event, error));
      startRecoveryAttempt();
      return;
    case SessionAction::StartAttempt:
      startRecoveryAttempt();
      return;
    case SessionAction::Pause:
      util::logWarn("recovery attempt failed: " + failureText(event, error));
      retireSignal();
      mPublications.dropRepublications();
      return;
    case SessionAction::Recovered:
      mRegions.settled(mAttemptUrl);
      util::logInfo("room connection recovered");
      ++mReconnects;
      if (mCallbacks.onReconnected) report(mCallbacks.onReconnected);
      return;
    case SessionAction::EndRoom:
      endRoom();
      return;
    case SessionAction::ArmGrace:
    case SessionAction::ArmRejoinGrace:
    case SessionAction::Settle:
      return;  // the machine keeps the time
    case SessionAction::Close:
      // Our own end (abandon() carries out the rest).
      failWaiting();
      return;
    case SessionAction::Drain:
      // Our own leave: no room event from here on.
      failWaiting();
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

// --- Attempts --------------------------------------------------------------------------------

// The first join's attempt, on the URL join() or moveToNextRegion() chose.
void RtcSession::startJoinAttempt() {
  mPublications.dropRepublications();
  SignalParams params = mParams;
  params.url = mAttemptUrl;
  connectSignal(params);
}

// The recovery attempt the machine says is due: a resume or a full rejoin.
void RtcSession::startRecoveryAttempt() {
  mPublications.dropRepublications();
  SignalParams params = mParams;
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

// The join response of the first join or of a full rejoin (the machine accepts one per attempt).
void RtcSession::acceptJoin(const JoinInfo& info, bool rejoin) {
  mJoinInfo = info;
  mIdentity = info.identity;
  mOthers = std::set<std::string>(info.otherParticipants.begin(), info.otherParticipants.end());
  mMachine.setResumeDisabled(info.resumeDisabled);
  util::logInfo("join response: server " + info.serverVersion + ", protocol " + std::to_string(info.serverProtocol) +
                ", participant " + info.participantSid + ", subscriber primary " +
                (info.subscriberPrimary ? "yes" : "no"));
  startKeepAlive();
  createPublisher();
  if (rejoin) {
    for (const auto& published : mTracks) {
      addTrackToPublisher(published);
      announceTrack(published);
      mPublications.addRepublication(published.track->trackId());
    }
  }
  negotiate();
}

// A resume's reconnect response.
void RtcSession::acceptResume(const ReconnectMessage& reconnect) {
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
  startJoinAttempt();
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
  mPublisher = mEnv.makeTransport("publisher", relays(), reportsOf(SignalTarget::Publisher));
  for (auto error : {mPublisher->addDataChannel(kReliableLabel, true, std::nullopt),
                     mPublisher->addDataChannel(kLossyLabel, false, uint32_t{0})}) {
    if (error) util::logError("publisher data channel: " + error.message());
  }
  mData.attach(mPublisher.get());
}

void RtcSession::createSubscriber() { mSubscriber = mEnv.makeTransport("subscriber", relays(), reportsOf(SignalTarget::Subscriber)); }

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

// --- The end ---------------------------------------------------------------------------------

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

}  // namespace lk
