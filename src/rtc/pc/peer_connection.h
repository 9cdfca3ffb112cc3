// One WebRTC transport of a LiveKit session: the publisher (we offer) or the subscriber (the server
// offers, we answer). It owns the paths (PathSet: the UDP sockets, one per local address, the
// outgoing ICE-TCP connections and the TURN relays, see below, and the selected pair with its audio
// route), the ICE agent, the DTLS transport, the media binding (MediaBinding: the audio sender's
// binding, sender reports, inbound SRTP and SRTCP), the SCTP association with its data channels,
// and a deadline on the loop's one timer (LoopTimer) at the earliest of all of theirs. Everything is bundled on
// one 5-tuple with rtcp-mux; datagrams are sorted by their first byte (RFC 7983).
//
// ICE-TCP (RFC 6544), the fallback where UDP is blocked. Once the peer offers a passive TCP
// candidate, one active TCP host candidate (port 9, RFC 6544 4.5) per local address joins the
// agent and is announced like the others (browsers do the same; pion ignores remote active
// candidates). Its priority is below every UDP host candidate's (RFC 6544 4.2), so UDP pairs are
// checked and preferred first. The first check the agent sends on such a pair dials a TCP
// connection (TcpConnectionSet, with a time limit); packets on it carry the RFC 4571 length and go
// through the same demultiplexing as datagrams. Connections are closed by close(), and by an ICE
// restart unless they carry the selected pair, which is closed in turn once the restarted ICE
// selects another. Audio on a TCP pair goes through the loop (see audio_route.h), at most
// PathSet::kMaxQueuedAudioPackets waiting.
//
// TURN (RFC 8656), the way in where only a relay gets through (a firewall that lets out nothing
// but HTTPS, say). Every TURN server of PcConfig::turnServers gets an allocation when the
// connection gathers (TurnRelay: UDP, TCP or TLS to the server); each relayed address joins the
// agent as a relay candidate (a path of its own) and is announced by trickle once allocated. Relay candidates rank below host and ICE-TCP ones (type
// preference 0, RFC 8445 5.1.2.2), UDP relays above TCP above TLS, so a direct path wins when
// there is one. Checks, DTLS, SCTP and audio on a relayed pair go through the relay (audio via the
// loop, as for TCP); once such a pair is selected its peer gets a channel (ChannelData, 4 bytes of
// overhead instead of 36). A relay that failed is allocated anew at the next ICE restart. With
// PcConfig::forceRelay only relay candidates are used. close() deallocates.
//
// Roles. LiveKit servers are ICE-lite, so we are the controlling agent on both transports, also
// where we answer (RFC 8445 6.1.1). DTLS: where we offer we write a=setup:actpass and follow the
// answer (active: we are the DTLS server; passive: the client); where we answer we take active
// (the client) unless the offer is active (RFC 8842 5.3).
//
// Use. Publisher: addDataChannel("_reliable", true, nullopt), addDataChannel("_lossy", false, 0),
// then createOffer(false) and setRemoteAnswer(); addAudioTrack() and another createOffer(false) to
// publish; createOffer(true) for an ICE restart (after a signalling resume). Subscriber:
// acceptOffer() for every server offer. Both: addRemoteCandidate() for every trickle (early ones
// are kept), each onLocalCandidate() out as a trickle, close() at the end.
//
// Threads: construct, call and destroy on the io_context's thread; every listener callback runs
// there, from a task of its own (the rule in transport.h): never from inside one of our calls, so
// a callback may call back into the connection, close it, or have its owner release it. Only the
// AudioSender is shared with another thread; see audio_sender.h.
//
// Errors are values; an SDP we cannot use is refused with the reason and leaves the connection as
// it was. Malformed datagrams are dropped and counted in stats().
#pragma once

#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared first

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/dtls/dtls_transport.h"
#include "rtc/ice/ice_agent.h"
#include "rtc/pc/data_channel_set.h"
#include "rtc/pc/loop_timer.h"
#include "rtc/pc/media_binding.h"
#include "rtc/pc/negotiation.h"
#include "rtc/pc/path_set.h"
#include "rtc/pc/transport.h"
#include "rtc/sdp/session_description.h"
#include "rtc/turn/turn_server.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/loop_token.h"

namespace rtc {

class AudioSender;

struct PcConfig {
  std::shared_ptr<const DtlsCertificate> certificate;  // required
  std::string name;                                    // "publisher", "subscriber": put before log lines
  // Where host candidates are gathered; empty: every usable interface address (listLocalAddresses).
  std::vector<boost::asio::ip::address> localAddresses;
  // Our ICE role. True against LiveKit (see above); false only to run two of ours back to back.
  bool iceControlling = true;
  // Unprotect arriving RTP and hand it to onRtpPacket. Off against LiveKit, which sends us no
  // media; on where one of ours receives another's audio (tests, diagnostics).
  bool receiveRtp = false;
  // Hand the peer's data messages to onDataMessage. Off against LiveKit, which sends a publisher
  // nothing we read; on where one of ours talks to another (tests).
  bool receiveData = false;
  // TURN servers to allocate relays on (from the signalling's ICE server list); at most
  // PathSet::kMaxTurnServers are used.
  std::vector<turn::TurnServer> turnServers;
  // Only relay candidates: no host or ICE-TCP ones (the server's client configuration asks for it).
  bool forceRelay = false;
};

// Dropped and counted input, for diagnostics and tests, with what the paths and the media binding
// counted. All only grow.
struct PcStats : PathStats, MediaStats {
  uint64_t unknownPackets = 0;       // first byte in no range we serve, or too short for its range
  uint64_t earlyDtls = 0;            // DTLS before a remote description
  uint64_t untrustedPackets = 0;     // DTLS, SRTP or SRTCP from an endpoint ICE has not verified
  uint64_t droppedCandidates = 0;    // remote candidates that did not parse or could not be used
};

class PeerConnection final : public Transport, private LoopTimer::Owner {
 public:
  // Remote candidates kept until a remote description arrives; a server sends a handful.
  static constexpr size_t kMaxBufferedCandidates = 64;
  static constexpr uint64_t kMaxDataMessageSize = rtc::kMaxDataMessageSize;

  PeerConnection(boost::asio::io_context& io, PcConfig config, PeerConnectionListener& listener);
  ~PeerConnection() override;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // --- Offerer side (publisher) ---
  // A channel we open in-band once SCTP is up. Before the first offer; later only when the
  // negotiated description already has a data section. Fails after close().
  util::Error addDataChannel(const std::string& label, bool ordered, std::optional<uint32_t> maxRetransmits) override;
  // Adds a sendonly Opus section to the next offer (sections are only ever appended, so mids stay
  // stable) and binds the sender once the answer accepts it and DTLS-SRTP is up. One audio track
  // per connection; fails on a second one, on missing fields, or after close().
  util::Error addAudioTrack(const AudioTrackParams& params, std::shared_ptr<AudioSender> sender) override;
  // Our offer. iceRestart: fresh ufrag/pwd (RFC 8445 9). Opens the sockets on the first call; fails
  // when no socket can be opened, the description cannot be built, or after close().
  util::Result<std::string> createOffer(bool iceRestart) override;
  // The answer to our last offer. Fails (and changes nothing) when no offer is outstanding, the
  // text is not SDP, a section of ours is missing, ICE credentials or fingerprint are missing, the
  // fingerprint changed, or a=setup is actpass.
  util::Error setRemoteAnswer(const std::string& sdp) override;

  // --- Answerer side (subscriber) ---
  // Our answer to a server offer: the first one, renegotiations, and ICE restarts (new remote
  // ufrag/pwd: we restart too). Fails as setRemoteAnswer does, or when nothing can be accepted.
  util::Result<std::string> acceptOffer(const std::string& sdp) override;

  // --- Both ---
  // A trickled remote candidate (RTCIceCandidateInit JSON). Kept until the remote description is
  // set. Unparsable and mDNS (.local) candidates are dropped and counted, end-of-candidates is
  // ignored. Candidates written into a remote description (a=candidate) are used as well.
  void addRemoteCandidate(const std::string& candidateInitJson) override;

  // Queues one message on the open channel with this label. Fails after close(), when no such
  // channel is open, or when the message is larger than maxMessageSize() (the association checks).
  util::Error sendData(const std::string& label, std::span<const uint8_t> data, bool binary = true) override;
  uint64_t dataMessagesSent() const override;
  size_t dataBufferedAmount() const override;
  // min(the peer's a=max-message-size, 65535 when absent or 0, kMaxDataMessageSize).
  uint64_t maxMessageSize() const override;

  PcState state() const override { return mState; }
  std::optional<ReceiverReportSummary> lastReceiverReport() const override { return mMedia.lastReceiverReport(); }
  // Whether a Failed state comes from ICE (no traffic from the peer) rather than from DTLS.
  bool iceFailed() const override { return mIceState == ice::IceState::Failed; }
  const PcStats& stats() const { return mStats; }
  // ICE-TCP connections connecting or open, for diagnostics and tests.
  size_t openTcpConnections() const { return mPaths.openTcpConnections(); }
  // The selected pair runs through a TURN relay.
  bool selectedPairRelayed() const { return mPaths.selected() && mPaths.isRelay(mPaths.selected()->pathId); }

  // DTLS close_notify, SCTP abort, sockets closed, the audio sender unbound. No callback follows.
  // Idempotent.
  void close() override;

 private:
  class Events;     // listener of the sockets, DTLS and the data channels
  class IceEvents;  // listener of the ICE agent (its sendPacket differs from DTLS's)
  class EntryGuard;

  // Gathering and candidates.
  util::Error ensureGathered();
  void addTcpCandidates();
  void onLocalCandidateAdded(const ice::IceCandidate& candidate);
  void announceCandidates();
  void announce(const std::vector<ice::IceCandidate>& candidates);

  // Descriptions.
  LocalSide localSide() const;
  util::Error applyRemoteTransport(const RemoteDecision& remote);
  void flushBufferedCandidates();
  void giveCandidateToIce(const ice::IceCandidate& candidate);

  // Packets.
  void onPacket(int pathId, const ice::Endpoint& from, std::span<const uint8_t> bytes);
  bool onRtp(std::span<const uint8_t> bytes);
  void sendOnSelectedPair(std::span<const uint8_t> bytes);

  // Engine events.
  void onIceState(ice::IceState state);
  void onSelectedPair(int pathId, const ice::Endpoint& remote);
  void onDtlsConnected(const SrtpKeyMaterial& keys);
  void onDtlsEnded(const util::Error& reason);
  void startDtlsIfReady();
  void startDataChannels();

  // State, sender, timer, teardown.
  void updateState();
  void updateSenderBinding();
  void scheduleTimer();
  void onLoopTimer() override;
  void teardown();
  util::Error closedError(std::string_view step) const;
  // Runs a listener call from a task of its own (see transport.h); dropped once closed.
  void deliver(std::function<void(PeerConnectionListener&)> event);

  boost::asio::io_context& mIo;
  PcConfig mConfig;
  PeerConnectionListener& mListener;
  std::unique_ptr<Events> mEvents;
  std::unique_ptr<IceEvents> mIceEvents;
  util::LoopToken mToken;  // what is posted to the loop runs only while it holds

  PcState mState = PcState::New;
  bool mClosed = false;
  bool mTornDown = false;
  int mDepth = 0;  // how many of our entry points are on the stack (see close())
  PcStats mStats;

  // Local side: the paths (sockets, ICE-TCP connections, relays) and the agent that checks them.
  PathSet mPaths;
  std::unique_ptr<ice::IceAgent> mIce;
  ice::IceState mIceState = ice::IceState::New;

  // Negotiation.
  Negotiation mNegotiation;
  std::vector<ice::IceCandidate> mBufferedCandidates;  // until the first remote description

  // Data channels.
  std::vector<DataChannelSpec> mChannelSpecs;
  std::unique_ptr<DataChannelSet> mChannels;

  // DTLS.
  std::unique_ptr<DtlsTransport> mDtls;
  bool mDtlsStarted = false;
  bool mDtlsConnected = false;
  bool mDtlsFailed = false;

  // Media: the audio sender's binding, sender reports, inbound SRTP and SRTCP.
  MediaBinding mMedia;

  // Timer: the earliest deadline of the engines, on the loop's one timer for all connections.
  LoopTimer& mLoopTimer;
};

}  // namespace rtc
