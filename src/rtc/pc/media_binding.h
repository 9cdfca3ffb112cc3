// The media side of one peer connection: our audio track's binding to the AudioSender (made once
// the answer accepted the section and DTLS-SRTP is up, remade when the payload type changes), the
// selected pair's route handed to the sender, the RTCP sender-report schedule, and what arrives:
// inbound SRTP and SRTCP, with the summary of the peer's latest receiver report about our audio.
//
// No I/O of its own: the connection hands it packets and the time, and arms the loop's timer at
// nextDeadline(). Sender reports go out through the sender (its SRTP context, its route).
//
// Threads: the io_context's thread only; the AudioSender it binds is shared with the writing thread
// (audio_sender.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/pc/audio_route.h"
#include "rtc/pc/transport.h"
#include "rtc/srtp/srtp_keys.h"
#include "util/clock.h"

namespace rtc {

class AudioSender;
class SrtpSession;

// What arrived as media, for diagnostics and tests. All only grow.
struct MediaStats {
  uint64_t rtpPackets = 0;   // media, ignored unless the connection receives RTP
  uint64_t badRtp = 0;       // SRTP that failed to unprotect (receiving RTP only)
  uint64_t rtcpPackets = 0;  // SRTCP that unprotected and parsed
  uint64_t badRtcp = 0;      // SRTCP that failed to unprotect or to parse
};

class MediaBinding {
 public:
  // RTCP sender reports while audio flows (RFC 3550 6.2 suggests 5 s; 1 s keeps the server's
  // lip-sync and bandwidth estimate fresh, as browsers do for audio).
  static constexpr std::chrono::seconds kSenderReportInterval{1};
  // The largest SRTP/SRTCP packet we unprotect: one Ethernet MTU, more than any sender puts in one.
  static constexpr size_t kMaxMediaPacket = 1500;

  // name: put before log lines; stats: the connection's, outliving this.
  MediaBinding(std::string name, MediaStats& stats);
  ~MediaBinding();
  MediaBinding(const MediaBinding&) = delete;
  MediaBinding& operator=(const MediaBinding&) = delete;

  // Our one audio track and the sender that carries it (checked by the connection).
  void setTrack(const AudioTrackParams& params, std::shared_ptr<AudioSender> sender);
  const std::optional<AudioTrackParams>& track() const { return mTrack; }

  // DTLS-SRTP keys: the inbound context is made from them, and the sender's at the next bind.
  void setKeys(const SrtpKeyMaterial& keys);
  // Binds the sender when `up` (DTLS connected, not failed, the connection open) and the answer
  // took Opus; unbinds it otherwise, and rebinds when the payload type changed (RED or Opus).
  void update(bool up, std::optional<uint8_t> opusPayloadType, std::optional<uint8_t> redPayloadType,
              util::TimePoint now);
  // The selected pair's route (null: none); kept for the next binding too.
  void setRoute(std::shared_ptr<AudioRoute> route);
  // Unbinds the sender (before the paths close) and drops the route. Idempotent.
  void close();

  // SRTCP from the peer; whether it unprotected (the peer holds the keys). Reception reports about
  // our audio update lastReceiverReport().
  bool handleRtcp(std::span<const uint8_t> bytes);
  // SRTP from the peer, unprotected; none when it did not unprotect.
  std::optional<std::vector<uint8_t>> unprotectRtp(std::span<const uint8_t> bytes);

  std::optional<util::TimePoint> nextDeadline() const;
  void handleTimeout(util::TimePoint now);

  const std::optional<ReceiverReportSummary>& lastReceiverReport() const { return mLastReport; }

 private:
  std::string mName;
  MediaStats& mStats;
  std::optional<AudioTrackParams> mTrack;
  std::shared_ptr<AudioSender> mSender;
  std::shared_ptr<AudioRoute> mRoute;
  std::optional<SrtpKeyMaterial> mKeys;
  bool mBound = false;
  uint8_t mBoundPayloadType = 0;
  util::TimePoint mNextSenderReport{};
  std::optional<ReceiverReportSummary> mLastReport;
  std::unique_ptr<SrtpSession> mSrtpIn;  // what arrives; the sender protects with its own context
  std::vector<uint8_t> mMediaBuffer;     // SRTP is unprotected in place, and a datagram is const
};

}  // namespace rtc
