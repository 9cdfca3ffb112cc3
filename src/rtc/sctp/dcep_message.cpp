/*
 * Translates between DcepOpen values and the bytes SctpAssociation exchanges to open a channel and
 * acknowledge it. An OPEN is a 12-byte header followed directly by the label and protocol text,
 * without terminators. The encoder appends fields in order while the parser reads them at literal
 * offsets, so a layout change has to be made in both. Parsed text is copied, so the result doesn't
 * depend on the input buffer afterwards.
 */
#include "rtc/sctp/dcep_message.h"

#include <cassert>

#include "util/big_endian.h"

namespace rtc {
namespace {

// RFC 8832 8.2.1: message types.
constexpr uint8_t kTypeAck = 0x02;
constexpr uint8_t kTypeOpen = 0x03;

// RFC 8832 5.1: channel types. The high bit marks unordered delivery, the low bits the reliability.
constexpr uint8_t kUnorderedBit = 0x80;
constexpr uint8_t kReliable = 0x00;
constexpr uint8_t kPartialRexmit = 0x01;
constexpr uint8_t kPartialTimed = 0x02;

// RFC 8832 5.1: type, channel type, priority, reliability parameter, label length, protocol length.
constexpr size_t kOpenHeaderSize = 1 + 1 + 2 + 4 + 2 + 2;

}  // namespace

std::vector<uint8_t> encodeDcepOpen(const DcepOpen& open) {
  assert(!(open.maxRetransmits && open.maxLifetimeMs));
  // SctpAssociation::openChannel refuses both cases before calling; a longer text would have its
  // length cut to 16 bits below.
  assert(open.label.size() <= UINT16_MAX && open.protocol.size() <= UINT16_MAX);
  uint8_t channelType = kReliable;
  uint32_t reliability = 0;
  // Tests presence, not value: a limit of 0 still selects partial reliability, with parameter 0.
  if (open.maxRetransmits) {
    channelType = kPartialRexmit;
    reliability = *open.maxRetransmits;
  } else if (open.maxLifetimeMs) {
    channelType = kPartialTimed;
    reliability = *open.maxLifetimeMs;
  }
  // Unordered with maxRetransmits 3 gives channel type 0x81 and parameter 3.
  if (!open.ordered) channelType |= kUnorderedBit;

  std::vector<uint8_t> out;
  out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
  out.push_back(kTypeOpen);
  out.push_back(channelType);
  util::appendU16(out, open.priority);
  util::appendU32(out, reliability);
  util::appendU16(out, static_cast<uint16_t>(open.label.size()));
  util::appendU16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<uint8_t> encodeDcepAck() { return {kTypeAck}; }

util::Result<DcepMessage> parseDcep(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return util::fail("empty DCEP message");
  DcepMessage message;
  if (bytes[0] == kTypeAck) {
    // RFC 8832 5.2 defines a one-byte ACK, but pion pads its ACK to four bytes; the type byte is all
    // that carries meaning, so padding is accepted.
    message.type = DcepMessage::Type::kAck;
    return message;
  }
  if (bytes[0] != kTypeOpen) return util::fail("unknown DCEP message type " + std::to_string(bytes[0]));
  if (bytes.size() < kOpenHeaderSize) {
    return util::fail("DCEP OPEN of " + std::to_string(bytes.size()) + " bytes");
  }
  // These offsets lie within the header length checked above.
  const uint8_t channelType = bytes[1];
  const uint32_t reliability = util::getU32(bytes.data() + 4);
  const size_t labelLength = util::getU16(bytes.data() + 8);
  const size_t protocolLength = util::getU16(bytes.data() + 10);
  // Must match exactly: a 4-byte label and empty protocol need 16 bytes, so 15 or 17 fail. The sum
  // can't overflow, as both lengths come from 16-bit fields.
  if (bytes.size() != kOpenHeaderSize + labelLength + protocolLength) {
    return util::fail("DCEP OPEN of " + std::to_string(bytes.size()) + " bytes announces " +
                      std::to_string(labelLength) + " label and " + std::to_string(protocolLength) +
                      " protocol bytes");
  }

  DcepOpen& open = message.open;
  message.type = DcepMessage::Type::kOpen;
  open.ordered = (channelType & kUnorderedBit) == 0;
  // With the order bit masked off, 0x81 and 0x01 take the same case.
  switch (channelType & ~kUnorderedBit) {
    case kReliable:
      break;  // the reliability parameter is ignored (RFC 8832 5.1)
    case kPartialRexmit:
      open.maxRetransmits = reliability;
      break;
    case kPartialTimed:
      open.maxLifetimeMs = reliability;
      break;
    default:
      // Reports the whole byte, order bit included: 0x83 appears as 131.
      return util::fail("unknown DCEP channel type " + std::to_string(channelType));
  }
  open.priority = util::getU16(bytes.data() + 2);
  const auto* text = reinterpret_cast<const char*>(bytes.data() + kOpenHeaderSize);
  // Explicit lengths keep embedded zero bytes and let either text be empty.
  open.label.assign(text, labelLength);
  open.protocol.assign(text + labelLength, protocolLength);
  return message;
}

}  // namespace rtc
