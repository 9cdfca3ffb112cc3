// One LiveKit session: the signalling connection and the two WebRTC transports (publisher, where we
// offer; subscriber, where the server offers), the join, track publication, reliable data and leave.
//
// Threads: every member function runs on the client's event loop thread, and so do its completion
// handlers. Only publisherConnected() may be read from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lk/client.h"
#include "lk/signal_connection.h"
#include "lk/signal_messages.h"
#include "rtc/pc/peer_connection.h"

namespace rtc {
class DtlsCertificate;
}

namespace lk {

class LocalTrackImpl;

// Time limits of the session.
inline constexpr std::chrono::seconds kJoinTimeout{5};              // one join attempt, handshake to connected
inline constexpr std::chrono::seconds kPublishTimeout{10};          // add_track to track_published
inline constexpr std::chrono::milliseconds kSignalCloseTimeout{500};  // flushing the leave at the end

class RtcSession : public std::enable_shared_from_this<RtcSession> {
 public:
  using Done = std::function<void(util::Error)>;

  RtcSession(boost::asio::io_context& loop, RoomCallbacks callbacks,
             std::shared_ptr<const rtc::DtlsCertificate> certificate);
  ~RtcSession();

  // Connects the signalling, handles the join response and waits until the primary transport is
  // connected, at most kJoinTimeout after the handshake.
  void join(SignalParams params, Done done);

  // Announces the track, adds it to the publisher transport, renegotiates without waiting for the
  // answer, and completes when the server confirmed the track (kPublishTimeout).
  void publishTrack(std::shared_ptr<LocalTrackImpl> track, std::string name, Done done);

  // Queues one reliable user data packet on "_reliable". The caller has waited for the publisher
  // transport already.
  util::Error sendData(std::vector<uint8_t> payload, bool reliable);

  // Sends a leave, closes the signalling and the transports; done runs once the leave is flushed or
  // kSignalCloseTimeout passed. Raises no room event.
  void leave(int reason, std::function<void()> done);

  // Closes everything without a leave (after a failed join, or when the client goes away).
  void abandon();

  const std::string& identity() const { return mIdentity; }
  bool publisherConnected() const { return mPublisherConnected.load(); }

 private:
  enum class State { Idle, Joining, Connected, Closed };

  class TransportEvents;  // adapts one transport's listener to this session
  struct PendingPublish {
    std::string cid;
    Done done;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };

  void onSignalConnected(util::Error error);
  void onSignalMessage(ServerMessage message);
  void onSignalClosed(util::Error reason);

  void handleJoin(const JoinInfo& info);
  void handleOffer(const SdpMessage& offer);
  void handleAnswer(const SdpMessage& answer);
  void handleTrickle(const TrickleMessage& trickle);
  void handleLeave(const LeaveMessage& leave);
  void handleTrackPublished(const TrackPublishedMessage& published);

  void onTransportState(SignalTarget target, rtc::PcState state);
  void onLocalCandidate(SignalTarget target, const std::string& candidateInit);
  void onDataChannelOpen(SignalTarget target, const std::string& label);

  void createPublisher();
  void negotiate();
  void flushPendingData();
  void finishJoin(util::Error error);
  void closeTransports();
  void sendSignal(std::vector<uint8_t> frame);

  boost::asio::io_context& mLoop;
  RoomCallbacks mCallbacks;
  std::shared_ptr<const rtc::DtlsCertificate> mCertificate;

  State mState = State::Idle;
  SignalParams mParams;
  std::shared_ptr<SignalConnection> mSignal;
  JoinInfo mJoinInfo;
  std::string mIdentity;
  Done mJoinDone;
  boost::asio::steady_timer mJoinTimer;

  std::unique_ptr<TransportEvents> mPublisherEvents;
  std::unique_ptr<TransportEvents> mSubscriberEvents;
  std::unique_ptr<rtc::PeerConnection> mPublisher;
  std::unique_ptr<rtc::PeerConnection> mSubscriber;
  std::vector<std::string> mEarlySubscriberCandidates;  // trickled before the server's offer
  std::atomic<bool> mPublisherConnected{false};

  uint32_t mOfferId = 0;
  bool mOfferInFlight = false;
  bool mNeedsNegotiation = false;

  std::vector<std::shared_ptr<LocalTrackImpl>> mTracks;
  std::vector<PendingPublish> mPendingPublishes;

  bool mReliableOpen = false;
  bool mLossyOpen = false;
  uint32_t mNextSequence = 1;  // reliable data sequence, from 1 at every join
  std::deque<std::vector<uint8_t>> mPendingReliable;  // accepted before "_reliable" opened
};

}  // namespace lk
