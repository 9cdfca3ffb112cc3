// Turns the parent's Opus frames into RTP packets (RFC 3550 5.1, RFC 7587) for our one audio
// sender: one frame per packet, 20 ms of timestamp per frame.
//
// Redundant audio (RFC 2198). When bound with a RED format, every packet's payload is a RED
// payload: the frame before this one as a redundant block (distance 1, timestamp offset 960)
// followed by this frame as the primary block, both under the Opus payload type. The packet keeps
// this frame's sequence number and timestamp, so the stream's numbering is the same with or
// without redundancy. The previous frame is carried only when it went out in the packet just
// before (sequence - 1, timestamp - 960): never after an empty or refused frame, the first
// packet of a binding, or a pause of the writer (kMaxRedundancyAge); a receiver (and LiveKit's
// server, which rebuilds lost packets for listeners that take plain Opus from sequence - 1) would
// otherwise take it for a frame it is not. When both frames would make the payload larger than
// kMaxPayloadBytes, the packet goes out with the primary block alone.
//
// No allocation and no I/O. The packetizer writes each packet into one of two buffers of its own,
// in turn, with room after the packet for the caller to protect it with SRTP in place and send it
// from there. With RED it also writes the frame into the other buffer, where the next packet's
// redundant block goes: that packet is then built around it, and the frame is copied twice in all
// (its own packet, the next one's place), never out of a copy of its own. Owned and called by one
// thread (the client's event loop, or the sender under its mutex).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "util/clock.h"
#include "util/error.h"

namespace rtc::rtp {

// The RED format of a binding: the payload type of RED itself and of the Opus blocks inside.
struct RedFormat {
  uint8_t redPayloadType = 0;
  uint8_t opusPayloadType = 0;
};

class RtpPacketizer {
 public:
  // RFC 3550 5.1: the fixed header, with no CSRCs and no extension.
  static constexpr size_t kHeaderBytes = 12;
  // Keeps header + payload + SRTP tag well under the 1280-byte IPv6 minimum MTU after ICE/UDP.
  static constexpr size_t kMaxPayloadBytes = 1200;
  // 20 ms at Opus's 48 kHz RTP clock (RFC 7587 4.1): the parent sends 20 ms frames.
  static constexpr uint32_t kTimestampStep = 960;
  // RFC 2198 3: a redundant block's header (F, block PT, 14-bit offset, 10-bit length) and the
  // primary block's one-byte header (F=0, block PT).
  static constexpr size_t kRedBlockHeaderBytes = 4;
  static constexpr size_t kRedPrimaryHeaderBytes = 1;
  // RFC 2198 3: the block length field has 10 bits.
  static constexpr size_t kMaxRedBlockBytes = 1023;
  // The largest packet: a frame of kMaxPayloadBytes alone in a RED payload.
  static constexpr size_t kMaxPacketBytes = kHeaderBytes + kRedPrimaryHeaderBytes + kMaxPayloadBytes;
  // Each packet buffer: the packet at its start, and room after it for what protection appends
  // (an SRTP or SRTCP trailer is at most 148 bytes; the sender checks it).
  static constexpr size_t kBufferBytes = 2048;
  // A previous frame older than this is not repeated: by then a listener has played it or
  // concealed its loss (jitter buffers hold tens of milliseconds), so it would only cost bytes.
  static constexpr std::chrono::milliseconds kMaxRedundancyAge{100};

  // Starts a new sender stream: the next packet carries seqStart and tsStart, and the counters
  // restart (RFC 3550 6.4.1: they count from the start of this SSRC). The caller draws random
  // starts at each binding (RFC 3550 5.1). payloadType must be 0-127: with red, the RED payload
  // type (red->redPayloadType); without, Opus's. No previous frame is carried over.
  void bind(uint32_t ssrc, uint8_t payloadType, uint16_t seqStart, uint32_t tsStart,
            std::optional<RedFormat> red = std::nullopt);
  bool bound() const { return mBound; }

  // Writes one packet (header with V=2, marker set, then the payload) and returns it: it starts a
  // buffer of kBufferBytes the caller may change in place (protect, append a trailer) and is
  // valid until the next packetize or bind. Every call is one frame, written at `now`, and moves
  // the timestamp on by kTimestampStep.
  //  - len == 0: no packet, returns an empty span; the timestamp still moves on, the sequence
  //    does not.
  //  - len > kMaxPayloadBytes: fails with "packetization payload size should not greater than
  //    1200 bytes"; the frame still uses up its sequence number and its timestamp step.
  //  - not bound: fails and changes nothing.
  util::Result<std::span<uint8_t>> packetize(const uint8_t* payload, size_t len, util::TimePoint now);

  uint32_t ssrc() const { return mSsrc; }
  uint8_t payloadType() const { return mPayloadType; }
  bool redundant() const { return mRed.has_value(); }
  uint16_t nextSequence() const { return mNextSequence; }
  uint32_t nextTimestamp() const { return mNextTimestamp; }
  // The timestamp of the last frame handled (sent, empty or refused); tsStart before the first.
  uint32_t lastTimestamp() const { return mLastTimestamp; }
  // For sender reports (RFC 3550 6.4.1): packets written and their payload octets (with RED, the
  // whole RED payload), since bind. Both wrap at 2^32 as the report fields do.
  uint32_t packetCount() const { return mPacketCount; }
  uint32_t octetCount() const { return mOctetCount; }
  // Packets that carried a redundant block, since bind.
  uint32_t redundantCount() const { return mRedundantCount; }

 private:
  // Where the redundant block's data starts in a packet: after the RTP header, the redundant
  // block's header and the primary block's header.
  static constexpr size_t kRedundantAt = kHeaderBytes + kRedBlockHeaderBytes + kRedPrimaryHeaderBytes;

  size_t writeRed(const uint8_t* payload, size_t len, uint8_t* out, util::TimePoint now);

  bool mBound = false;
  uint32_t mSsrc = 0;
  uint8_t mPayloadType = 0;
  std::optional<RedFormat> mRed;
  uint16_t mNextSequence = 0;
  uint32_t mNextTimestamp = 0;
  uint32_t mLastTimestamp = 0;
  uint32_t mPacketCount = 0;
  uint32_t mOctetCount = 0;
  uint32_t mRedundantCount = 0;
  // The two packet buffers; mCurrent is the one the next packet goes to. With RED the frame of the
  // packet just written waits there at kRedundantAt (mPreviousLength 0: none to repeat).
  struct alignas(64) Buffer {
    std::array<uint8_t, kBufferBytes> bytes;
  };
  std::array<Buffer, 2> mBuffers{};
  size_t mCurrent = 0;
  size_t mPreviousLength = 0;
  util::TimePoint mPreviousAt{};
};

}  // namespace rtc::rtp
