// Data Channel Establishment Protocol messages (RFC 8832 5): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK.
// Pure encoding and parsing, no state. Parsing never trusts the input: every length is checked before
// the field is read, and anything malformed comes back as an error for the caller to drop and count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

namespace rtc {

// SCTP payload protocol identifiers used on a data channel stream (RFC 8831 8, RFC 8832 8.1).
enum class Ppid : uint32_t {
  kDcep = 50,
  kString = 51,
  kBinary = 53,
  kStringEmpty = 56,
  kBinaryEmpty = 57,
};

// What the opener asks for. At most one of maxRetransmits and maxLifetime is set (RFC 8832 5.1).
struct DcepOpen {
  bool ordered = true;
  std::optional<uint32_t> maxRetransmits;
  std::optional<uint32_t> maxLifetimeMs;
  uint16_t priority = 256;  // "normal", the value browsers send for the default priority
  std::string label;
  std::string protocol;
};

// One parsed DCEP message.
struct DcepMessage {
  enum class Type { kOpen, kAck } type = Type::kAck;
  DcepOpen open;  // meaningful for kOpen only
};

std::vector<uint8_t> encodeDcepOpen(const DcepOpen& open);
std::vector<uint8_t> encodeDcepAck();

// Fails on a message that is truncated, has trailing bytes, an unknown message type or an unknown
// channel type; the text names what was wrong.
util::Result<DcepMessage> parseDcep(std::span<const uint8_t> bytes);

}  // namespace rtc
