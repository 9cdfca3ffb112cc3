#include "rtc/rtp/rtp_packetizer.h"

#include <cassert>
#include <cstring>

#include "rtc/rtp/rtcp_packet_types.h"
#include "util/big_endian.h"

namespace rtc::rtp {
namespace {

constexpr uint8_t kMarker = 0x80;
constexpr uint8_t kMaxPayloadType = 127;
constexpr uint8_t kRedFollows = 0x80;  // RFC 2198 3: F bit, another block header follows

static_assert(RtpPacketizer::kTimestampStep < (1u << 14), "the offset of distance 1 fits its 14 bits");
static_assert(RtpPacketizer::kMaxPacketBytes <= RtpPacketizer::kBufferBytes);

}  // namespace

void RtpPacketizer::bind(uint32_t ssrc, uint8_t payloadType, uint16_t seqStart, uint32_t tsStart,
                         std::optional<RedFormat> red) {
  assert(payloadType <= kMaxPayloadType);
  assert(!red || (red->redPayloadType == payloadType && red->opusPayloadType <= kMaxPayloadType));
  mBound = true;
  mSsrc = ssrc;
  mPayloadType = payloadType;
  mRed = red;
  mNextSequence = seqStart;
  mNextTimestamp = tsStart;
  mLastTimestamp = tsStart;
  mPacketCount = 0;
  mOctetCount = 0;
  mRedundantCount = 0;
  mPreviousLength = 0;
}

util::Result<std::span<uint8_t>> RtpPacketizer::packetize(const uint8_t* payload, size_t len,
                                                          util::TimePoint now) {
  if (!mBound) return util::fail("packetize: no sender bound");

  // Unsigned arithmetic wraps the timestamp at 2^32 and the sequence at 2^16 (RFC 3550 5.1).
  const uint32_t timestamp = mNextTimestamp;
  mLastTimestamp = timestamp;
  mNextTimestamp = timestamp + kTimestampStep;
  if (len == 0) {
    mPreviousLength = 0;  // the next packet's predecessor in time is this gap
    return std::span<uint8_t>{};
  }

  const uint16_t sequence = mNextSequence;
  mNextSequence = static_cast<uint16_t>(sequence + 1);
  if (len > kMaxPayloadBytes) {
    mPreviousLength = 0;
    return util::fail("packetization payload size should not greater than 1200 bytes");
  }

  assert(payload != nullptr);
  uint8_t* out = mBuffers[mCurrent].bytes.data();
  out[0] = kVersion2Byte;  // P=0, X=0, CC=0
  out[1] = static_cast<uint8_t>(kMarker | mPayloadType);
  util::putU16(out + 2, sequence);
  util::putU32(out + 4, timestamp);
  util::putU32(out + 8, mSsrc);
  size_t payloadBytes = len;
  if (mRed) {
    payloadBytes = writeRed(payload, len, out, now);
  } else {
    std::memcpy(out + kHeaderBytes, payload, len);
  }
  ++mPacketCount;
  mOctetCount += static_cast<uint32_t>(payloadBytes);
  return std::span<uint8_t>(out, kHeaderBytes + payloadBytes);
}

// RFC 2198 3, after the RTP header: [redundant block header, 4 bytes] primary header (1 byte)
// [redundant data] primary data. The redundant data is already at kRedundantAt: the packet before
// left its frame there. Returns the RED payload's size.
size_t RtpPacketizer::writeRed(const uint8_t* payload, size_t len, uint8_t* out, util::TimePoint now) {
  const uint8_t opus = mRed->opusPayloadType;
  const bool repeat = mPreviousLength > 0 && now - mPreviousAt <= kMaxRedundancyAge &&
                      kRedBlockHeaderBytes + kRedPrimaryHeaderBytes + mPreviousLength + len <= kMaxPayloadBytes;
  size_t at = kHeaderBytes;
  if (repeat) {
    // F=1 | block PT (7), timestamp offset (14), block length (10).
    const uint32_t header = static_cast<uint32_t>(kRedFollows | opus) << 24 | kTimestampStep << 10 |
                            static_cast<uint32_t>(mPreviousLength);
    util::putU32(out + at, header);
    out[kRedundantAt - kRedPrimaryHeaderBytes] = opus;  // F=0: the primary block's header
    at = kRedundantAt + mPreviousLength;
    ++mRedundantCount;
  } else {
    out[at++] = opus;
  }
  std::memcpy(out + at, payload, len);
  at += len;

  // The next packet goes to the other buffer, and this frame to where its redundant block goes (a
  // frame too long for the block's length field is never repeated).
  mCurrent ^= 1;
  mPreviousLength = len <= kMaxRedBlockBytes ? len : 0;
  if (mPreviousLength > 0) std::memcpy(mBuffers[mCurrent].bytes.data() + kRedundantAt, payload, len);
  mPreviousAt = now;
  return at - kHeaderBytes;
}

}  // namespace rtc::rtp
