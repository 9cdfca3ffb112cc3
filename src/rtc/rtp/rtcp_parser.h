// Reads the RTCP the server sends to our audio sender (after SRTCP unprotect): receiver report
// blocks, NACKs, PLIs and other feedback, as typed items.
//
// Defensive: every length is checked against the bytes that are really there before a field is
// read. Packet types we do not use (SDES, BYE, APP, XR, ...) are skipped by their length. The first
// packet whose header or length does not add up ends the walk: what came before it is returned,
// nothing after it. A lone feedback packet is accepted (RFC 5506 reduced-size RTCP), so the
// compound need not start with SR/RR.
//
// Pure function; any thread. Nothing it returns points into the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace rtc::rtp {

// One report block of an SR or RR (RFC 3550 6.4.1).
struct ReceptionReport {
  uint32_t reporterSsrc = 0;  // who sent the SR/RR
  uint32_t sourceSsrc = 0;    // the stream reported on
  uint8_t fractionLost = 0;   // fixed point, /256
  int32_t cumulativeLost = 0; // 24-bit signed: duplicates can make it negative
  uint32_t highestSequence = 0;  // extended highest sequence number received
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;           // LSR: middle 32 bits of our SR's NTP time
  uint32_t delaySinceLastSenderReport = 0; // DLSR, in 1/65536 s

  bool operator==(const ReceptionReport&) const = default;
};

// Generic NACK (RFC 4585 6.2.1): each entry names a lost packet and a bitmask of the 16 after it.
struct NackEntry {
  uint16_t packetId = 0;
  uint16_t lostBitmask = 0;

  bool operator==(const NackEntry&) const = default;
};

struct GenericNack {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<NackEntry> entries;  // at least one

  bool operator==(const GenericNack&) const = default;
};

// Picture Loss Indication (RFC 4585 6.3.1). Meaningless for audio, but reported.
struct PictureLossIndication {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;

  bool operator==(const PictureLossIndication&) const = default;
};

// Any other RTPFB or PSFB message (transport-cc, FIR, REMB, ...), header only.
struct OtherFeedback {
  uint8_t packetType = 0;  // 205 or 206
  uint8_t format = 0;      // FMT
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;

  bool operator==(const OtherFeedback&) const = default;
};

using RtcpItem = std::variant<ReceptionReport, GenericNack, PictureLossIndication, OtherFeedback>;

struct RtcpCompound {
  std::vector<RtcpItem> items;  // in wire order
  size_t skippedPackets = 0;    // well-formed packets of types we do not read
  bool malformed = false;       // the walk stopped before the end of the input
};

RtcpCompound parseRtcp(const uint8_t* data, size_t len);

}  // namespace rtc::rtp
