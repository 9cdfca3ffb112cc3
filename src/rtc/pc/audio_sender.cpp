#include "rtc/pc/audio_sender.h"

#include "rtc/rtp/rtcp_writer.h"
#include "util/random.h"

namespace rtc {

namespace {

static_assert(rtp::RtpPacketizer::kMaxPacketBytes + kSrtpMaxTrailer <= rtp::RtpPacketizer::kBufferBytes,
              "a packet is protected in the packetizer's buffer");

constexpr uint32_t kOpusClockRate = 48000;  // RFC 7587 4.1: the RTP clock of Opus

// The RTP timestamp `elapsed` after the instant that carried `timestamp`.
uint32_t advanceTimestamp(uint32_t timestamp, util::Duration elapsed) {
  if (elapsed.count() < 0) return timestamp;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const auto ticks = static_cast<uint64_t>(micros) * kOpusClockRate / 1000000;
  return timestamp + static_cast<uint32_t>(ticks);
}

}  // namespace

util::Error AudioSender::writeSample(const uint8_t* data, size_t len) {
  std::lock_guard lock(mMutex);
  if (mClosed) return util::fail("io: read/write on closed pipe");
  if (mOwner == nullptr) {
    ++mStats.droppedUnbound;
    return {};
  }
  const util::TimePoint now = util::Clock::now();
  auto packet = mPacketizer.packetize(data, len, now);
  mLastSampleAt = now;
  if (!packet) return packet.error();
  if (packet->empty()) return {};  // an empty sample: the timestamp moved on, nothing to send
  if (!hasRouteLocked()) {
    ++mStats.droppedNoRoute;
    return {};
  }
  // Protected where the packetizer wrote it, and sent from there.
  auto protectedLength = mSrtp->protectRtp(packet->data(), packet->size(), rtp::RtpPacketizer::kBufferBytes);
  if (!protectedLength) {
    ++mStats.sendFailures;
    return {};
  }
  if (sendLocked({packet->data(), *protectedLength})) {
    ++mStats.packetsSent;
    mStats.bytesSent += *protectedLength;
  }
  return {};
}

void AudioSender::closeSender() {
  std::lock_guard lock(mMutex);
  mClosed = true;
  dropBindingLocked();
}

void AudioSender::unbind() {
  std::lock_guard lock(mMutex);
  dropBindingLocked();
}

AudioSenderStats AudioSender::stats() const {
  std::lock_guard lock(mMutex);
  return mStats;
}

void AudioSender::bind(const void* owner, Binding binding) {
  std::lock_guard lock(mMutex);
  if (mClosed) return;
  dropBindingLocked();
  mOwner = owner;
  mSrtp = std::move(binding.srtp);
  mCname = std::move(binding.cname);
  mPacketizer.bind(binding.ssrc, binding.payloadType, util::randomU16(), util::randomU32(), binding.red);
  mReportedPacketCount = 0;
  mLastSampleAt = util::Clock::now();
}

void AudioSender::unbind(const void* owner) {
  std::lock_guard lock(mMutex);
  if (mOwner == owner) dropBindingLocked();
}

void AudioSender::setRoute(const void* owner, std::shared_ptr<AudioRoute> route) {
  std::lock_guard lock(mMutex);
  if (mOwner != owner || owner == nullptr) return;
  mRoute = std::move(route);
}

bool AudioSender::isBound() const {
  std::lock_guard lock(mMutex);
  return mOwner != nullptr;
}

bool AudioSender::sendSenderReport(const void* owner, util::TimePoint now,
                                   std::chrono::system_clock::time_point wallNow) {
  std::lock_guard lock(mMutex);
  if (owner == nullptr || mOwner != owner || !hasRouteLocked()) return false;
  // Only a stream that moved on since the last report is reported (RFC 3550 6.4: an SR comes from
  // an active sender): a paused stream costs no packets and no wake-ups.
  if (mPacketizer.packetCount() == mReportedPacketCount) return false;
  rtp::SenderReportParams report;
  report.ssrc = mPacketizer.ssrc();
  report.ntpTime = rtp::ntpFromUnix(wallNow.time_since_epoch());
  report.rtpTimestamp = advanceTimestamp(mPacketizer.lastTimestamp(), now - mLastSampleAt);
  report.packetCount = mPacketizer.packetCount();
  report.octetCount = mPacketizer.octetCount();
  report.cname = mCname;
  auto length = rtp::buildSenderReport(report, mReportBuffer.data(), kMaxDatagram);
  if (!length) return false;
  auto protectedLength = mSrtp->protectRtcp(mReportBuffer.data(), *length, mReportBuffer.size());
  if (!protectedLength) {
    ++mStats.sendFailures;
    return false;
  }
  if (!sendLocked({mReportBuffer.data(), *protectedLength})) return false;
  mReportedPacketCount = mPacketizer.packetCount();
  ++mStats.senderReports;
  return true;
}

void AudioSender::dropBindingLocked() {
  mOwner = nullptr;
  mSrtp.reset();
  mRoute.reset();
}

// Never waits: a full socket buffer or a loop behind drops this packet instead of blocking the writer.
bool AudioSender::sendLocked(std::span<const uint8_t> packet) {
  switch (mRoute->send(packet)) {
    case RouteResult::kSent:
      return true;
    case RouteResult::kQueueFull:
      ++mStats.droppedQueueFull;
      return false;
    case RouteResult::kRefused:
      break;
  }
  ++mStats.sendFailures;
  return false;
}

}  // namespace rtc
