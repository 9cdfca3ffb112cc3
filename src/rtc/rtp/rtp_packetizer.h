// Turns the parent's Opus frames into RTP packets (RFC 3550 5.1, RFC 7587) for our one audio
// sender: one frame per packet, 20 ms of timestamp per frame.
//
// No allocation and no I/O: packetize writes into the caller's buffer, which the caller then
// protects with SRTP in place. Owned and called by one thread (the client's event loop).
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/error.h"

namespace rtc::rtp {

class RtpPacketizer {
 public:
  // RFC 3550 5.1: the fixed header, with no CSRCs and no extension.
  static constexpr size_t kHeaderBytes = 12;
  // Keeps header + payload + SRTP tag well under the 1280-byte IPv6 minimum MTU after ICE/UDP.
  static constexpr size_t kMaxPayloadBytes = 1200;
  // 20 ms at Opus's 48 kHz RTP clock (RFC 7587 4.1): the parent sends 20 ms frames.
  static constexpr uint32_t kTimestampStep = 960;

  // Starts a new sender stream: the next packet carries seqStart and tsStart, and the counters
  // restart (RFC 3550 6.4.1: they count from the start of this SSRC). The caller draws random
  // starts at each binding (RFC 3550 5.1). payloadType must be 0-127.
  void bind(uint32_t ssrc, uint8_t payloadType, uint16_t seqStart, uint32_t tsStart);
  bool bound() const { return mBound; }

  // Writes one packet (header with V=2, marker set, then the payload) into out and returns its
  // size. Every call is one frame and moves the timestamp on by kTimestampStep.
  //  - len == 0: no packet, returns 0; the timestamp still moves on, the sequence does not.
  //  - len > kMaxPayloadBytes: fails with "packetization payload size should not greater than
  //    1200 bytes"; the frame still uses up its sequence number and its timestamp step.
  //  - not bound, or capacity < kHeaderBytes + len: fails and changes nothing.
  util::Result<size_t> packetize(const uint8_t* payload, size_t len, uint8_t* out, size_t capacity);

  uint32_t ssrc() const { return mSsrc; }
  uint8_t payloadType() const { return mPayloadType; }
  uint16_t nextSequence() const { return mNextSequence; }
  uint32_t nextTimestamp() const { return mNextTimestamp; }
  // The timestamp of the last frame handled (sent, empty or refused); tsStart before the first.
  uint32_t lastTimestamp() const { return mLastTimestamp; }
  // For sender reports (RFC 3550 6.4.1): packets written and their payload octets, since bind.
  // Both wrap at 2^32 as the report fields do.
  uint32_t packetCount() const { return mPacketCount; }
  uint32_t octetCount() const { return mOctetCount; }

 private:
  bool mBound = false;
  uint32_t mSsrc = 0;
  uint8_t mPayloadType = 0;
  uint16_t mNextSequence = 0;
  uint32_t mNextTimestamp = 0;
  uint32_t mLastTimestamp = 0;
  uint32_t mPacketCount = 0;
  uint32_t mOctetCount = 0;
};

}  // namespace rtc::rtp
