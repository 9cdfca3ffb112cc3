/*
 * Drives one audio binding as a small state machine and unprotects inbound media. A track, a
 * sender and keys must all be set before update() can bind; it then gives the sender its own SRTP
 * context, the last route and a fresh report deadline. Inbound packets go through a separate
 * context and one shared scratch buffer. handleTimeout() acts only while bound and moves the
 * deadline that nextDeadline() reports.
 */
#include "rtc/pc/media_binding.h"

#include "rtc/pc/audio_sender.h"
#include "rtc/rtp/rtcp_parser.h"
#include "rtc/rtp/rtcp_writer.h"
#include "rtc/srtp/srtp_library.h"
#include "rtc/srtp/srtp_session.h"
#include "util/log.h"

namespace rtc {

MediaBinding::MediaBinding(std::string name, MediaStats& stats) : mName(std::move(name)), mStats(stats) {}

MediaBinding::~MediaBinding() { close(); }

void MediaBinding::setTrack(const AudioTrackParams& params, std::shared_ptr<AudioSender> sender) {
  mTrack = params;
  mSender = std::move(sender);
}

void MediaBinding::setKeys(const SrtpKeyMaterial& keys) {
  // Kept even if the inbound session below fails, because update() makes the sender's context from
  // this copy.
  mKeys = keys;
  if (auto error = SrtpLibrary::ensureInitialized()) {
    util::logError(mName + ": srtp: " + error.message());
  } else if (auto session = SrtpSession::create(keys); !session) {
    util::logError(mName + ": srtp: " + session.error().message());
  } else {
    mSrtpIn = std::move(session.value());
  }
}

void MediaBinding::update(bool up, std::optional<uint8_t> opus, std::optional<uint8_t> red, util::TimePoint now) {
  if (!mSender || !mTrack) return;
  const bool wanted = up && opus && mKeys;
  // RED wins when both were negotiated: opus 111 with red 63 binds as 63. If a later answer drops
  // RED, 111 no longer matches the bound 63, so the sender is unbound and bound again with a new
  // SRTP context.
  const uint8_t payloadType = red.value_or(opus.value_or(0));
  if (mBound && (!wanted || payloadType != mBoundPayloadType)) {
    mSender->unbind(this);
    mBound = false;
  }
  // An unchanged binding stops here, so repeated calls neither reset its SRTP context nor move its
  // report deadline.
  if (!wanted || mBound) return;
  auto srtp = SrtpSession::create(*mKeys);
  if (!srtp) {
    util::logError(mName + ": srtp for audio: " + srtp.error().message());
    return;
  }
  AudioSender::Binding binding;
  binding.ssrc = mTrack->ssrc;
  binding.payloadType = payloadType;
  binding.cname = mTrack->cname;
  binding.srtp = std::move(srtp.value());
  // `wanted` already required opus, so it holds a value here.
  if (red) binding.red = rtp::RedFormat{*red, *opus};
  mSender->bind(this, std::move(binding));
  mSender->setRoute(this, mRoute);
  mBound = true;
  mBoundPayloadType = payloadType;
  mNextSenderReport = util::nextGridPoint(now, kSenderReportInterval);
}

void MediaBinding::setRoute(std::shared_ptr<AudioRoute> route) {
  mRoute = std::move(route);
  if (mBound) mSender->setRoute(this, mRoute);
}

void MediaBinding::close() {
  // Before the paths close: the sender must not write to a descriptor that is gone.
  if (mSender) mSender->unbind(this);
  mBound = false;
  mRoute.reset();
}

bool MediaBinding::handleRtcp(std::span<const uint8_t> bytes) {
  // Without an inbound context, as before setKeys(), a packet counts as bad.
  if (!mSrtpIn || bytes.size() > kMaxMediaPacket) {
    ++mStats.badRtcp;
    return false;
  }
  mMediaBuffer.assign(bytes.begin(), bytes.end());
  auto length = mSrtpIn->unprotectRtcp(mMediaBuffer.data(), mMediaBuffer.size());
  if (!length) {
    ++mStats.badRtcp;
    return false;
  }
  // Reports and feedback about our audio: nothing acts on them yet (no retransmission for Opus);
  // the walk only proves the compound well-formed.
  const rtp::RtcpCompound compound = rtp::parseRtcp(mMediaBuffer.data(), *length);
  for (const rtp::RtcpItem& item : compound.items) {
    const auto* report = std::get_if<rtp::ReceptionReport>(&item);
    // Reports about other sources are skipped; if several match our SSRC, the last one stays.
    if (report == nullptr || !mTrack || report->sourceSsrc != mTrack->ssrc) continue;
    ReceiverReportSummary summary;
    summary.cumulativeLost = report->cumulativeLost;
    // Zero means the peer has not yet received a sender report from us, so there is no round trip
    // to compute.
    if (report->lastSenderReport != 0) {
      // RFC 3550 6.4.1: RTT = A - LSR - DLSR, all in the middle 32 bits of NTP time (1/65536 s).
      const uint64_t ntp = rtp::ntpFromUnix(std::chrono::system_clock::now().time_since_epoch());
      const uint32_t arrival = static_cast<uint32_t>(ntp >> 16);
      // Unsigned arithmetic survives the wrap of the 16-bit seconds. Arrival 0x00030000, LSR
      // 0x00010000 and DLSR 0x00018000 leave 0x8000, which is 500 ms. A slightly negative result
      // wraps to 0x80000000 or more and is not stored.
      const uint32_t rtt = arrival - report->lastSenderReport - report->delaySinceLastSenderReport;
      if (rtt < 0x80000000u) summary.rttMs = static_cast<int64_t>(rtt) * 1000 / 65536;
    }
    mLastReport = summary;
  }
  if (compound.malformed) {
    ++mStats.badRtcp;
    return true;  // it unprotected: the peer sent it, however odd its content
  }
  ++mStats.rtcpPackets;
  return true;
}

std::optional<std::vector<uint8_t>> MediaBinding::unprotectRtp(std::span<const uint8_t> bytes) {
  if (!mSrtpIn || bytes.size() > kMaxMediaPacket) {
    ++mStats.badRtp;
    return std::nullopt;
  }
  mMediaBuffer.assign(bytes.begin(), bytes.end());
  auto length = mSrtpIn->unprotectRtp(mMediaBuffer.data(), mMediaBuffer.size());
  if (!length) {
    ++mStats.badRtp;
    return std::nullopt;
  }
  // Copied out because the next packet, RTP or RTCP, overwrites the scratch buffer; only the
  // unprotected length is taken.
  return std::vector<uint8_t>(mMediaBuffer.begin(), mMediaBuffer.begin() + static_cast<std::ptrdiff_t>(*length));
}

std::optional<util::TimePoint> MediaBinding::nextDeadline() const {
  if (!mBound) return std::nullopt;
  return mNextSenderReport;
}

void MediaBinding::handleTimeout(util::TimePoint now) {
  // An early wake changes nothing, so the deadline stands.
  if (!mBound || now < mNextSenderReport) return;
  // A paused stream gets no report; it is looked at again on the quiet grid, so that an idle
  // connection wakes only there.
  const bool sent = mSender->sendSenderReport(this, now, std::chrono::system_clock::now());
  const util::Duration interval = sent ? util::Duration(kSenderReportInterval) : util::Duration(util::kQuietGrid);
  mNextSenderReport = util::nextGridPoint(now, interval);
}

}  // namespace rtc
