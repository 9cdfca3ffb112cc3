/*
 * Picks a protocol from the first byte, then requires that protocol's minimum size.
 */
#include "rtc/pc/packet_demux.h"

namespace rtc {

PacketKind classifyPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return PacketKind::kOther;
  const uint8_t first = packet[0];
  if (first <= 3) return packet.size() >= kMinStunSize ? PacketKind::kStun : PacketKind::kOther;
  if (first >= 20 && first <= 63) {
    return packet.size() >= kMinDtlsSize ? PacketKind::kDtls : PacketKind::kOther;
  }
  if (first >= 128 && first <= 191) {
    if (packet.size() < 2) return PacketKind::kOther;
    const uint8_t packetType = packet[1];
    // The whole byte is compared, marker bit included: 200 is an RTCP sender report, while 239
    // (marker plus payload type 111) is RTP.
    if (packetType >= 192 && packetType <= 223) {
      return packet.size() >= kMinRtcpSize ? PacketKind::kRtcp : PacketKind::kOther;
    }
    return packet.size() >= kMinRtpSize ? PacketKind::kRtp : PacketKind::kOther;
  }
  return PacketKind::kOther;
}

}  // namespace rtc
