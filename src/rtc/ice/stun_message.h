// STUN messages (RFC 5389, RFC 8489) as ICE uses them: Binding requests, responses and indications
// with the ICE attributes (RFC 8445 16.1) and short-term credentials; the TURN client (rtc/turn)
// adds its methods and attributes (RFC 8656 18) on the same message type.
//
// Contract: parse() rejects anything malformed with an error value and never reads past the input;
// the typed getters only report attributes that parse() already checked. Nothing here throws or
// keeps global state; any thread may use its own instances.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/ice/endpoint.h"
#include "util/error.h"

namespace rtc::ice {

enum class StunClass : uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

inline constexpr uint16_t kStunMethodBinding = 0x0001;
// TURN methods (RFC 8656 17).
inline constexpr uint16_t kStunMethodAllocate = 0x0003;
inline constexpr uint16_t kStunMethodRefresh = 0x0004;
inline constexpr uint16_t kStunMethodSend = 0x0006;
inline constexpr uint16_t kStunMethodData = 0x0007;
inline constexpr uint16_t kStunMethodCreatePermission = 0x0008;
inline constexpr uint16_t kStunMethodChannelBind = 0x0009;
inline constexpr uint32_t kStunMagicCookie = 0x2112A442;  // RFC 5389 6
inline constexpr size_t kStunHeaderSize = 20;

// Attribute types (RFC 5389 18.2, RFC 8445 16.1).
namespace stun_attr {
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kChannelNumber = 0x000C;      // RFC 8656 18.1
inline constexpr uint16_t kLifetime = 0x000D;           // RFC 8656 18.2
inline constexpr uint16_t kXorPeerAddress = 0x0012;     // RFC 8656 18.3
inline constexpr uint16_t kData = 0x0013;               // RFC 8656 18.4
inline constexpr uint16_t kRealm = 0x0014;              // RFC 8489 14.9
inline constexpr uint16_t kNonce = 0x0015;              // RFC 8489 14.10
inline constexpr uint16_t kXorRelayedAddress = 0x0016;  // RFC 8656 18.5
inline constexpr uint16_t kRequestedTransport = 0x0019; // RFC 8656 18.7
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
}  // namespace stun_attr

// Error codes ICE uses (RFC 5389 15.6, RFC 8445 7.3.1.1).
inline constexpr uint16_t kStunBadRequest = 400;
inline constexpr uint16_t kStunUnauthorized = 401;
inline constexpr uint16_t kStunRoleConflict = 487;
// TURN error codes (RFC 8656 19) and the long-term credential ones (RFC 8489 14.8).
inline constexpr uint16_t kStunForbidden = 403;
inline constexpr uint16_t kStunAllocationMismatch = 437;
inline constexpr uint16_t kStunStaleNonce = 438;
inline constexpr uint16_t kStunAllocationQuotaReached = 486;
inline constexpr uint16_t kStunInsufficientCapacity = 508;

using StunTransactionId = std::array<uint8_t, 12>;

struct StunErrorCode {
  uint16_t code = 0;
  std::string reason;
};

// RFC 7983 demultiplexing: true when the first byte is 0..3 and the header carries the magic cookie.
// DTLS (20..63) and RTP/RTCP (128..191) never pass.
bool isStun(std::span<const uint8_t> bytes);

// A fresh random transaction id (RFC 5389 6: cryptographically random).
StunTransactionId randomTransactionId();

class StunMessage {
 public:
  StunMessage(StunClass messageClass, uint16_t method, const StunTransactionId& transactionId);

  // Parses one message. Fails when the header, any attribute length, a known attribute's value or
  // FINGERPRINT is wrong (a message whose FINGERPRINT is present but does not match is malformed,
  // RFC 5389 15.5). MESSAGE-INTEGRITY is only located here; checkIntegrity() verifies it.
  // Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are ignored (RFC 5389 15.4).
  static util::Result<StunMessage> parse(std::span<const uint8_t> bytes);

  // The wire form. With a key, MESSAGE-INTEGRITY (HMAC-SHA1) is appended after the other
  // attributes; with addFingerprint, FINGERPRINT comes last.
  std::vector<uint8_t> serialize(std::optional<std::string_view> integrityKey, bool addFingerprint) const;

  StunClass messageClass() const { return mClass; }
  uint16_t method() const { return mMethod; }
  const StunTransactionId& transactionId() const { return mTransactionId; }

  // Any attribute by type, value without padding. Typed setters below append their attribute.
  void addAttribute(uint16_t type, std::span<const uint8_t> value);
  const std::vector<uint8_t>* attribute(uint16_t type) const;  // first occurrence or null
  bool has(uint16_t type) const { return attribute(type) != nullptr; }

  void setUsername(std::string_view username);
  void setPriority(uint32_t priority);
  void setUseCandidate();
  void setIceControlling(uint64_t tieBreaker);
  void setIceControlled(uint64_t tieBreaker);
  void setXorMappedAddress(const Endpoint& address) { setXorAddress(stun_attr::kXorMappedAddress, address); }
  // Any of the XOR-*-ADDRESS attributes (same encoding, RFC 8489 14.2, RFC 8656 18.3, 18.5).
  void setXorAddress(uint16_t type, const Endpoint& address);
  void setString(uint16_t type, std::string_view text);
  void setU32(uint16_t type, uint32_t value);
  void setErrorCode(uint16_t code, std::string_view reason);

  std::optional<std::string> username() const;
  std::optional<uint32_t> priority() const;
  bool useCandidate() const { return has(stun_attr::kUseCandidate); }
  std::optional<uint64_t> iceControlling() const;
  std::optional<uint64_t> iceControlled() const;
  std::optional<Endpoint> xorMappedAddress() const { return xorAddress(stun_attr::kXorMappedAddress); }
  std::optional<Endpoint> xorAddress(uint16_t type) const;
  std::optional<std::string> string(uint16_t type) const;
  std::optional<uint32_t> u32(uint16_t type) const;
  std::optional<StunErrorCode> errorCode() const;

  // Only for parsed messages.
  bool hasIntegrity() const { return mIntegrityOffset != 0; }
  bool hasFingerprint() const { return mHasFingerprint; }

  // Verifies MESSAGE-INTEGRITY with a short-term key (the ICE password, RFC 8445 7.2.2). False when
  // the message has none, was not parsed, or the HMAC does not match (constant-time compare).
  bool checkIntegrity(std::string_view key) const;

 private:
  struct Attribute {
    uint16_t type = 0;
    std::vector<uint8_t> value;
  };

  std::optional<uint64_t> readU64(uint16_t type) const;

  StunClass mClass;
  uint16_t mMethod;
  StunTransactionId mTransactionId;
  std::vector<Attribute> mAttributes;
  std::vector<uint8_t> mRaw;     // the parsed bytes, kept for checkIntegrity
  size_t mIntegrityOffset = 0;   // offset of the MESSAGE-INTEGRITY attribute header in mRaw
  bool mHasFingerprint = false;
};

}  // namespace rtc::ice
