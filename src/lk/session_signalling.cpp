// RtcSession's translation of the signalling: the current connection's callbacks, and each server
// message turned into what it means for the session: a table event (a response, a leave, the
// connection's loss or failure), an offer, answer or candidate for a transport, a publication's
// verdict. The table's actions are carried out in session_actions.cpp, the rest in rtc_session.cpp.
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "lk/local_track.h"
#include "lk/rtc_session.h"
#include "util/log.h"

namespace lk {

// The connection's callbacks reach the session only while it is the current one (mSignalToken).
void RtcSession::connectSignal(SignalParams params) {
  retireSignal();
  mSignalConnecting = true;
  mSignalToken.emplace();
  const util::LoopToken::Watch current = mSignalToken->watch();
  mSignal = mEnv.makeSignal();
  mSignal->setHandlers(
      [this, current](ServerMessage message) {
        if (current.valid()) onSignalMessage(std::move(message));
      },
      [this, current](util::Error reason) {
        if (current.valid()) onSignalClosed(std::move(reason));
      });
  mSignal->connect(params, kJoinTimeout, [this, current](util::Error error) {
    if (current.valid()) onSignalConnected(std::move(error));
  });
}

void RtcSession::onSignalConnected(util::Error error) {
  mSignalConnecting = false;
  mRegions.validated(mSignal ? mSignal->validationStatus() : 0, error);  // 401 and 404 end the failover
  if (error) dispatch(SessionEvent::AttemptFailed, std::move(error));
}

void RtcSession::onSignalMessage(ServerMessage message) {
  if (mMachine.ended()) return;
  std::visit(
      [this](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, JoinInfo>) {
          dispatch(SessionEvent::JoinResponse, {}, std::move(m));  // the rows say whether it is due
        } else if constexpr (std::is_same_v<T, ReconnectMessage>) {
          dispatch(SessionEvent::ReconnectResponse, {}, std::move(m));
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

void RtcSession::onSignalClosed(util::Error reason) {
  if (mMachine.ended()) return;
  util::logWarn("signal connection closed: " + reason.message());
  mSignalConnecting = false;
  dispatch(SessionEvent::SignalLost, std::move(reason));
}

void RtcSession::sendSignal(std::vector<uint8_t> frame) {
  if (!mSignal || !mSignal->isConnected()) return;
  if (auto error = mSignal->send(std::move(frame))) util::logWarn("signal send: " + error.message());
}

// Closes the current signalling connection without a leave. Its callbacks are dropped from here
// on (its token is revoked); the connection keeps itself alive until its close is done.
void RtcSession::retireSignal() {
  mSignalToken.reset();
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

void RtcSession::handleOffer(const SdpMessage& offer) {
  if (!mSubscriber) createSubscriber();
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

}  // namespace lk
