#include "rtc/rtp/rtp_packetizer.h"

#include <cassert>
#include <cstring>

#include "rtc/rtp/big_endian.h"

namespace rtc::rtp {
namespace {

constexpr uint8_t kVersion2 = 0x80;  // RFC 3550 5.1: V=2, P=0, X=0, CC=0
constexpr uint8_t kMarker = 0x80;
constexpr uint8_t kMaxPayloadType = 127;

}  // namespace

void RtpPacketizer::bind(uint32_t ssrc, uint8_t payloadType, uint16_t seqStart, uint32_t tsStart) {
  assert(payloadType <= kMaxPayloadType);
  mBound = true;
  mSsrc = ssrc;
  mPayloadType = payloadType;
  mNextSequence = seqStart;
  mNextTimestamp = tsStart;
  mLastTimestamp = tsStart;
  mPacketCount = 0;
  mOctetCount = 0;
}

util::Result<size_t> RtpPacketizer::packetize(const uint8_t* payload, size_t len, uint8_t* out,
                                              size_t capacity) {
  if (!mBound) return util::fail("packetize: no sender bound");
  if (len <= kMaxPayloadBytes && capacity < kHeaderBytes + len) {
    return util::fail("packetize: buffer too small");
  }

  // Unsigned arithmetic wraps the timestamp at 2^32 and the sequence at 2^16 (RFC 3550 5.1).
  const uint32_t timestamp = mNextTimestamp;
  mLastTimestamp = timestamp;
  mNextTimestamp = timestamp + kTimestampStep;
  if (len == 0) return size_t{0};

  const uint16_t sequence = mNextSequence;
  mNextSequence = static_cast<uint16_t>(sequence + 1);
  if (len > kMaxPayloadBytes) {
    return util::fail("packetization payload size should not greater than 1200 bytes");
  }

  assert(payload != nullptr && out != nullptr);
  out[0] = kVersion2;
  out[1] = static_cast<uint8_t>(kMarker | mPayloadType);
  putU16(out + 2, sequence);
  putU32(out + 4, timestamp);
  putU32(out + 8, mSsrc);
  std::memcpy(out + kHeaderBytes, payload, len);
  ++mPacketCount;
  mOctetCount += static_cast<uint32_t>(len);
  return kHeaderBytes + len;
}

}  // namespace rtc::rtp
