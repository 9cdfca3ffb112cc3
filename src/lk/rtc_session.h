// One LiveKit session: the signalling connection and the two WebRTC transports (publisher, where we
// offer; subscriber, where the server offers), the join, track publication, reliable data, recovery
// of a lost connection (resume, then full rejoins) and leave.
//
// Threads: every member function runs on the client's event loop thread, and so do its completion
// handlers and the room callbacks it raises. Only publisherConnected() may be read from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lk/client.h"
#include "lk/recovery_policy.h"
#include "lk/signal_connection.h"
#include "lk/signal_messages.h"
#include "rtc/pc/peer_connection.h"

namespace rtc {
class DtlsCertificate;
}

namespace lk {

class LocalTrackImpl;

// Time limits of the session.
inline constexpr std::chrono::seconds kJoinTimeout{5};                // one join or recovery attempt
inline constexpr std::chrono::seconds kPublishTimeout{10};            // add_track to track_published
inline constexpr std::chrono::milliseconds kSignalCloseTimeout{500};  // flushing the leave at the end
// Reliable packets kept for resending after a resume: what a station sends in a few seconds.
inline constexpr size_t kReplayPackets = 1024;
// A transport whose DTLS the server closed is normally followed by the server's leave, which
// decides what happens; without one, recovery starts after this grace.
inline constexpr std::chrono::seconds kDtlsLossGrace{2};
inline constexpr size_t kReplayBytes = 4 * 1024 * 1024;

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

  // Queues one user data packet ("_reliable" or "_lossy"). The caller has waited for the publisher
  // transport already. Refuses a packet larger than the channel's maximum message size.
  util::Error sendData(std::vector<uint8_t> payload, bool reliable);

  // Sends a leave, closes the signalling and the transports; done runs once the leave is flushed or
  // kSignalCloseTimeout passed. Raises no room event.
  void leave(int reason, std::function<void()> done);

  // Closes everything without a leave and without an event (after a failed join, or when the
  // client goes away).
  void abandon();

  const std::string& identity() const { return mIdentity; }
  bool publisherConnected() const { return mPublisherConnected.load(); }

 private:
  enum class Phase { Idle, Joining, Connected, Reconnecting, Closed };
  enum class Mode { Join, Resume, Rejoin };  // what the current signalling connection is for

  class TransportEvents;  // adapts one transport's listener to this session
  struct PublishedTrack {
    std::shared_ptr<LocalTrackImpl> track;
    std::string name;
  };
  struct PendingPublish {
    std::string cid;
    std::string name;
    Done done;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };
  struct SentPacket {
    uint32_t sequence;
    std::vector<uint8_t> bytes;
  };

  // One signalling connection per attempt; stale callbacks are recognised by the generation.
  void connectSignal(SignalParams params, Mode mode);
  void onSignalConnected(uint64_t generation, util::Error error);
  void onSignalMessage(uint64_t generation, ServerMessage message);
  void onSignalClosed(uint64_t generation, util::Error reason);

  void handleJoin(const JoinInfo& info);
  void handleReconnect(const ReconnectMessage& reconnect);
  void handleOffer(const SdpMessage& offer);
  void handleAnswer(const SdpMessage& answer);
  void handleTrickle(const TrickleMessage& trickle);
  void handleLeave(const LeaveMessage& leave);
  void handleTrackPublished(const TrackPublishedMessage& published);
  void handleParticipantUpdate(const ParticipantUpdateMessage& update);
  void trackConfirmed(const std::string& cid, const std::string& trackSid);

  void onTransportState(SignalTarget target, rtc::PcState state);
  void onLocalCandidate(SignalTarget target, const std::string& candidateInit);
  void onDataChannelOpen(SignalTarget target, const std::string& label);

  // Attempts (the first join, a resume, a full rejoin) and recovery episodes.
  void checkAttemptDone();
  void attemptFailed(util::Error error);
  void finishJoin(util::Error error);
  void startRecovery(AttemptKind kind, int reconnectReason);
  void runAttempt();
  void recovered();
  void endRoom();

  void setRelays(rtc::PcConfig& config) const;
  void createPublisher();
  void addTrackToPublisher(const PublishedTrack& published, bool announce);
  void negotiate(bool iceRestart = false);
  void resendAfterResume(uint32_t lastMessageSeq);
  void flushPendingData();
  bool primaryConnected() const;
  void closeTransports();
  void retireSignal();
  void sendSignal(std::vector<uint8_t> frame);
  void armAttemptTimer();

  boost::asio::io_context& mLoop;
  RoomCallbacks mCallbacks;
  std::shared_ptr<const rtc::DtlsCertificate> mCertificate;

  Phase mPhase = Phase::Idle;
  Mode mMode = Mode::Join;
  SignalParams mParams;  // the newest token the server handed out replaces the first one
  std::shared_ptr<SignalConnection> mSignal;
  uint64_t mGeneration = 0;
  bool mResponded = false;  // the current attempt's join or reconnect response was handled
  JoinInfo mJoinInfo;
  std::string mIdentity;
  Done mJoinDone;
  boost::asio::steady_timer mAttemptTimer;
  boost::asio::steady_timer mPauseTimer;
  boost::asio::steady_timer mDtlsLossTimer;
  RecoveryPolicy mPolicy;
  int mReconnectReason = 0;

  std::unique_ptr<TransportEvents> mPublisherEvents;
  std::unique_ptr<TransportEvents> mSubscriberEvents;
  std::unique_ptr<rtc::PeerConnection> mPublisher;
  std::unique_ptr<rtc::PeerConnection> mSubscriber;
  std::vector<std::string> mEarlySubscriberCandidates;  // trickled before the server's offer
  std::atomic<bool> mPublisherConnected{false};

  uint32_t mOfferId = 0;
  bool mOfferInFlight = false;
  bool mNeedsNegotiation = false;
  bool mNeedsIceRestart = false;

  std::vector<PublishedTrack> mTracks;
  std::vector<PendingPublish> mPendingPublishes;
  std::set<std::string> mRepublishing;  // cids announced again by a full rejoin, not yet confirmed

  bool mReliableOpen = false;
  bool mLossyOpen = false;
  uint32_t mNextSequence = 1;  // reliable data sequence, from 1 at every join
  std::deque<std::vector<uint8_t>> mPendingReliable;  // accepted before "_reliable" opened
  std::deque<SentPacket> mReplay;                     // recent reliable packets, for a resume
  size_t mReplayBytes = 0;
};

}  // namespace lk
