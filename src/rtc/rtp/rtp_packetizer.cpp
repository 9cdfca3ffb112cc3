#include "rtc/rtp/rtp_packetizer.h"

#include <cassert>
#include <cstring>

#include "util/big_endian.h"

namespace rtc::rtp {
namespace {

constexpr uint8_t kVersion2 = 0x80;  // RFC 3550 5.1: V=2, P=0, X=0, CC=0
constexpr uint8_t kMarker = 0x80;
constexpr uint8_t kMaxPayloadType = 127;
constexpr uint8_t kRedFollows = 0x80;  // RFC 2198 3: F bit, another block header follows

static_assert(RtpPacketizer::kTimestampStep < (1u << 14), "the offset of distance 1 fits its 14 bits");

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

util::Result<size_t> RtpPacketizer::packetize(const uint8_t* payload, size_t len, uint8_t* out,
                                              size_t capacity, util::TimePoint now) {
  if (!mBound) return util::fail("packetize: no sender bound");
  const size_t redOverhead = mRed ? kRedPrimaryHeaderBytes : 0;
  if (len <= kMaxPayloadBytes && capacity < kHeaderBytes + redOverhead + len) {
    return util::fail("packetize: buffer too small");
  }

  // Unsigned arithmetic wraps the timestamp at 2^32 and the sequence at 2^16 (RFC 3550 5.1).
  const uint32_t timestamp = mNextTimestamp;
  mLastTimestamp = timestamp;
  mNextTimestamp = timestamp + kTimestampStep;
  if (len == 0) {
    mPreviousLength = 0;  // the next packet's predecessor in time is this gap
    return size_t{0};
  }

  const uint16_t sequence = mNextSequence;
  mNextSequence = static_cast<uint16_t>(sequence + 1);
  if (len > kMaxPayloadBytes) {
    mPreviousLength = 0;
    return util::fail("packetization payload size should not greater than 1200 bytes");
  }

  assert(payload != nullptr && out != nullptr);
  out[0] = kVersion2;
  out[1] = static_cast<uint8_t>(kMarker | mPayloadType);
  util::putU16(out + 2, sequence);
  util::putU32(out + 4, timestamp);
  util::putU32(out + 8, mSsrc);
  size_t payloadBytes = len;
  if (mRed) {
    payloadBytes = writeRed(payload, len, out + kHeaderBytes, capacity - kHeaderBytes, now);
  } else {
    std::memcpy(out + kHeaderBytes, payload, len);
  }
  ++mPacketCount;
  mOctetCount += static_cast<uint32_t>(payloadBytes);
  return kHeaderBytes + payloadBytes;
}

// RFC 2198 3: [redundant block header, 4 bytes] primary header (1 byte) [redundant data] primary data.
size_t RtpPacketizer::writeRed(const uint8_t* payload, size_t len, uint8_t* out, size_t room,
                               util::TimePoint now) {
  const uint8_t opus = mRed->opusPayloadType;
  const size_t withRedundancy = kRedBlockHeaderBytes + kRedPrimaryHeaderBytes + mPreviousLength + len;
  const bool repeat = mPreviousLength > 0 && mPreviousLength <= kMaxRedBlockBytes &&
                      now - mPreviousAt <= kMaxRedundancyAge && withRedundancy <= kMaxPayloadBytes &&
                      withRedundancy <= room;
  size_t at = 0;
  if (repeat) {
    // F=1 | block PT (7), timestamp offset (14), block length (10).
    const uint32_t header = static_cast<uint32_t>(kRedFollows | opus) << 24 | kTimestampStep << 10 |
                            static_cast<uint32_t>(mPreviousLength);
    util::putU32(out, header);
    at = kRedBlockHeaderBytes;
  }
  out[at++] = opus;  // F=0: the primary block's header
  if (repeat) {
    std::memcpy(out + at, mPrevious.data(), mPreviousLength);
    at += mPreviousLength;
    ++mRedundantCount;
  }
  std::memcpy(out + at, payload, len);
  at += len;

  std::memcpy(mPrevious.data(), payload, len);
  mPreviousLength = len;
  mPreviousAt = now;
  return at;
}

}  // namespace rtc::rtp
