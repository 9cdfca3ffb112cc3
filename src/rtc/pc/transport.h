// A WebRTC transport as its owner (the LiveKit session) drives it: negotiation, candidates, data,
// state, close. PeerConnection is the real one; unit tests of the owner put a fake in its place.
//
// Re-entrancy: two rules, written here once.
//   Between a transport and its owner: a transport reports to its listener only from a task of
//   its own on the event loop, never from inside a call its owner made, and never after close()
//   (the task holds a util::LoopToken watch, revoked at close). So a listener callback runs with no
//   transport code on the stack: it may call any member, close() included, and the owner may
//   release the transport there. The owner keeps the same rule towards its own owner (the
//   session's room callbacks run after the session's state is settled).
//   Inside a transport, between an engine (ICE agent, TURN client, SCTP association) and the
//   transport: queue-then-flush (util::DeferredEvents). The engine queues what a change produces
//   and delivers it once the change is complete, before it returns; a listener may call back into
//   the engine from an event, and what that produces is delivered by the same flush, in order.
//   The DTLS transport is the exception to queue-then-flush: OpenSSL produces its records inside
//   the call that fed it, so DtlsTransport calls its listener from there (sendPacket, onConnected,
//   onApplicationData, onFailed, onClosed). Its listener, the PeerConnection, may call send() or
//   close() from those, hands what it owes its own owner to the first rule (posted), and never
//   feeds a packet back into the transport from sendPacket.
//   Only the owner destroys what it owns, never from inside a callback of the thing destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rtc {

class AudioSender;

// What a LiveKit server's data channel reader takes at most (it reads into a 65535-byte buffer
// and closes the channel on anything larger), whatever its SDP says.
inline constexpr uint64_t kMaxDataMessageSize = 65535;

enum class PcState {
  New,           // nothing negotiated yet
  Connecting,    // a remote description is set; ICE and DTLS are on their way
  Connected,     // ICE has a selected pair and the DTLS handshake is done
  Disconnected,  // ICE heard nothing from the peer for a while; may come back by itself
  Failed,        // ICE failed, or DTLS failed or was closed by the peer
  Closed,        // close() was called
};
std::string_view toString(PcState state);

struct AudioTrackParams {
  std::string trackId;   // "TR_...": the a=msid track id, the cid of LiveKit's add_track
  std::string streamId;  // "ST_...": the a=msid stream id
  uint32_t ssrc = 0;
  std::string cname;  // RTCP CNAME (RFC 3550 6.5.1)
  // Offer redundant audio (RFC 2198) ahead of Opus; used when the answer prefers it.
  bool redundancy = false;
};

// What the peer's latest receiver report said about our audio (RFC 3550 6.4.1).
struct ReceiverReportSummary {
  int32_t cumulativeLost = 0;
  std::optional<int64_t> rttMs;  // from LSR and DLSR; none when the report refers to no SR of ours
};

class PeerConnectionListener {
 public:
  virtual ~PeerConnectionListener() = default;
  // RTCIceCandidateInit JSON of one of our host candidates, for a trickle message: sdpMid is the
  // first mid of our description, sdpMLineIndex 0, usernameFragment our current ufrag. Sent after
  // the first description and again after every ICE restart.
  virtual void onLocalCandidate(const std::string& candidateInitJson) = 0;
  virtual void onStateChange(PcState state) = 0;
  virtual void onDataChannelOpen(const std::string& label) = 0;
  // The channel closed: the peer reset it, or the whole SCTP association went (then once for each
  // open channel; the connection's state does not change with it).
  virtual void onDataChannelClosed(const std::string& /*label*/) {}
  virtual void onDataMessage(const std::string& /*label*/, const std::vector<uint8_t>& /*data*/,
                             bool /*binary*/) {}
  // The peer's SCTP stack acknowledged every data message sendData() accepted, up to the count
  // given (compare dataMessagesSent()).
  virtual void onDataAcknowledged(uint64_t /*messagesSent*/) {}
  // One RTP packet after SRTP, only with PcConfig::receiveRtp.
  virtual void onRtpPacket(std::span<const uint8_t> /*rtp*/) {}
};

class Transport {
 public:
  virtual ~Transport() = default;

  virtual util::Error addDataChannel(const std::string& label, bool ordered,
                                     std::optional<uint32_t> maxRetransmits) = 0;
  virtual util::Error addAudioTrack(const AudioTrackParams& params, std::shared_ptr<AudioSender> sender) = 0;
  virtual util::Result<std::string> createOffer(bool iceRestart) = 0;
  virtual util::Error setRemoteAnswer(const std::string& sdp) = 0;
  virtual util::Result<std::string> acceptOffer(const std::string& sdp) = 0;
  virtual void addRemoteCandidate(const std::string& candidateInitJson) = 0;

  virtual util::Error sendData(const std::string& label, std::span<const uint8_t> data, bool binary = true) = 0;
  virtual uint64_t maxMessageSize() const = 0;
  // Data messages sendData() has accepted on the current SCTP association.
  virtual uint64_t dataMessagesSent() const = 0;
  // Bytes sendData() accepted that the SCTP stack has not taken into its send buffer yet.
  virtual size_t dataBufferedAmount() const = 0;

  // None before the first receiver report about our audio.
  virtual std::optional<ReceiverReportSummary> lastReceiverReport() const = 0;

  virtual PcState state() const = 0;
  bool isConnected() const { return state() == PcState::Connected; }
  // Whether a Failed state comes from ICE (no traffic from the peer) rather than from DTLS.
  virtual bool iceFailed() const = 0;

  // Idempotent; no callback follows.
  virtual void close() = 0;
};

}  // namespace rtc
