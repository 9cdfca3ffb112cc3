/*
 * Walks a buffer of back-to-back RTCP packets, settling each one's extent from its header before
 * its body is read. parseRtcp() takes off the padding and passes the rest by packet type to
 * readReports() or readFeedback(). Both finish their size checks before they append, so a packet
 * they refuse leaves no item behind.
 */
#include "rtc/rtp/rtcp_parser.h"

#include "util/big_endian.h"
#include "rtc/rtp/rtcp_packet_types.h"

namespace rtc::rtp {
namespace {

constexpr size_t kHeaderBytes = 4;
constexpr size_t kReportBlockBytes = 24;        // RFC 3550 6.4.1
constexpr size_t kSenderReportFixedBytes = 28;  // header, SSRC, sender info
constexpr size_t kReceiverReportFixedBytes = 8; // header, SSRC
constexpr size_t kFeedbackFixedBytes = 12;      // RFC 4585 6.1: header, sender SSRC, media SSRC
constexpr size_t kNackEntryBytes = 4;

// Report blocks follow `fixedBytes` of the SR/RR. `bytes` is the packet size without padding.
bool readReports(const uint8_t* packet, size_t bytes, size_t fixedBytes, unsigned count,
                 std::vector<RtcpItem>& items) {
  // A count of 0 is valid and adds no item; bytes left over after the last block are ignored. The
  // check also covers the reporter's SSRC below, since both fixed sizes are at least 8.
  if (bytes < fixedBytes + count * kReportBlockBytes) return false;
  const uint32_t reporter = util::getU32(packet + 4);
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t* block = packet + fixedBytes + i * kReportBlockBytes;
    ReceptionReport report;
    report.reporterSsrc = reporter;
    report.sourceSsrc = util::getU32(block);
    report.fractionLost = block[4];
    // Sign-extend the 24-bit cumulative count.
    uint32_t lost = util::getU24(block + 5);
    // Bit 23 is the sign: 0xFFFFFF is 16777215, less 0x1000000 gives -1.
    report.cumulativeLost = (lost & 0x800000u) ? static_cast<int32_t>(lost) - 0x1000000
                                                : static_cast<int32_t>(lost);
    report.highestSequence = util::getU32(block + 8);
    report.jitter = util::getU32(block + 12);
    report.lastSenderReport = util::getU32(block + 16);
    report.delaySinceLastSenderReport = util::getU32(block + 20);
    items.emplace_back(report);
  }
  return true;
}

bool readFeedback(const uint8_t* packet, size_t bytes, uint8_t type, uint8_t format,
                  std::vector<RtcpItem>& items) {
  if (bytes < kFeedbackFixedBytes) return false;
  const uint32_t sender = util::getU32(packet + 4);
  const uint32_t media = util::getU32(packet + 8);

  if (type == kRtcpTransportFeedback && format == kFeedbackGenericNack) {
    // RFC 4585 6.2.1: one or more 4-byte entries fill the rest of the packet.
    const size_t fciBytes = bytes - kFeedbackFixedBytes;
    // The size excludes padding, so padding is never read as entries; 20 bytes leave 8 here, which
    // is two entries.
    if (fciBytes == 0 || fciBytes % kNackEntryBytes != 0) return false;
    GenericNack nack{sender, media, {}};
    nack.entries.reserve(fciBytes / kNackEntryBytes);
    for (size_t at = kFeedbackFixedBytes; at < bytes; at += kNackEntryBytes) {
      nack.entries.push_back(NackEntry{util::getU16(packet + at), util::getU16(packet + at + 2)});
    }
    items.emplace_back(std::move(nack));
  } else if (type == kRtcpPayloadFeedback && format == kFeedbackPli) {
    items.emplace_back(PictureLossIndication{sender, media});
  } else {
    items.emplace_back(OtherFeedback{type, format, sender, media});
  }
  return true;
}

}  // namespace

RtcpCompound parseRtcp(const uint8_t* data, size_t len) {
  RtcpCompound compound;
  size_t offset = 0;
  // Empty input skips the loop and gives an empty result that is not malformed.
  while (offset < len) {
    const size_t remaining = len - offset;
    const uint8_t* packet = data + offset;
    // Only the two version bits are compared, because the padding flag and the count share this
    // byte.
    if (remaining < kHeaderBytes || (packet[0] >> 6) != (kVersion2Byte >> 6)) {
      compound.malformed = true;
      break;
    }
    // RFC 3550 6.4.1: length in 32-bit words minus one, header included.
    const size_t packetBytes = (static_cast<size_t>(util::getU16(packet + 2)) + 1) * 4;
    if (packetBytes > remaining) {
      compound.malformed = true;
      break;
    }
    size_t bytes = packetBytes;
    if (packet[0] & 0x20) {
      // RFC 3550 6.4.1: the last padding octet counts the padding, itself included.
      const uint8_t padding = packet[packetBytes - 1];
      // Padding may take up everything but the header; the limit keeps the subtraction below from
      // cutting into it.
      if (padding == 0 || padding > packetBytes - kHeaderBytes) {
        compound.malformed = true;
        break;
      }
      bytes -= padding;
    }
    const uint8_t count = packet[0] & 0x1F;  // RC, SC or FMT
    const uint8_t type = packet[1];

    bool ok = true;
    switch (type) {
      case kRtcpSenderReport:
        ok = readReports(packet, bytes, kSenderReportFixedBytes, count, compound.items);
        break;
      case kRtcpReceiverReport:
        ok = readReports(packet, bytes, kReceiverReportFixedBytes, count, compound.items);
        break;
      case kRtcpTransportFeedback:
      case kRtcpPayloadFeedback:
        ok = readFeedback(packet, bytes, type, count, compound.items);
        break;
      default:
        ++compound.skippedPackets;
    }
    if (!ok) {
      compound.malformed = true;
      break;
    }
    // Steps by the full size, padding included, to land on the next header.
    offset += packetBytes;
  }
  return compound;
}

}  // namespace rtc::rtp
