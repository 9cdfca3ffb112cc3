/*
 * Reads, builds and authenticates STUN messages. Parsing checks the header, walks the attributes
 * into a list and also keeps the raw bytes, because the integrity check has to hash exactly what
 * arrived. Building goes the other way: setters append encoded attributes to the same list, and
 * serialization writes header, attributes, HMAC and CRC in that order, since each of the last two
 * covers everything before it. Getters look attributes up in the list and decode them, whether
 * they were parsed or added. XOR-coded addresses depend on the transaction id, which is fixed at
 * construction.
 */
#include "rtc/ice/stun_message.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "util/big_endian.h"
#include "util/random.h"

namespace rtc::ice {
namespace {

constexpr size_t kAttributeHeaderSize = 4;
constexpr size_t kIntegritySize = 20;            // HMAC-SHA1, RFC 5389 15.4
constexpr size_t kFingerprintSize = 4;           // RFC 5389 15.5
constexpr uint32_t kFingerprintXor = 0x5354554e;  // "STUN", RFC 5389 15.5
constexpr size_t kMaxUsernameSize = 512;         // RFC 5389 15.3: less than 513 bytes
constexpr size_t kMaxReasonSize = 763;
constexpr size_t kMaxRealmOrNonceSize = 763;     // RFC 8489 14.9, 14.10: under 128 characters           // RFC 5389 15.6: under 128 characters, at most 763 bytes
constexpr uint8_t kFamilyV4 = 0x01;
constexpr uint8_t kFamilyV6 = 0x02;

// The length sits in header bytes 2 and 3 and counts only what follows the 20-byte header. The
// message must already hold those bytes.
void setLength(std::vector<uint8_t>& message, size_t bodySize) {
  util::putU16(message.data() + 2, static_cast<uint16_t>(bodySize));
}
// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8.
size_t padded(size_t size) { return (size + 3) & ~size_t{3}; }

// CRC-32 as in ISO 3309 / ITU-T V.42, reflected polynomial 0xEDB88320 (RFC 5389 15.5).
struct Crc32Table {
  uint32_t entries[256];
  // Each entry is the result of pushing one byte value through eight shift steps, so crc32() can
  // handle a whole byte with one lookup. The table is built at compile time.
  constexpr Crc32Table() : entries() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};
constexpr Crc32Table kCrcTable;

uint32_t crc32(std::span<const uint8_t> data) {
  // The register starts as all ones and is inverted at the end, as this CRC variant requires; both
  // ends must agree on it or every FINGERPRINT would mismatch.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t byte : data) c = kCrcTable.entries[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// HMAC-SHA1 over message[0, end) with the header length rewritten to lengthField (RFC 5389 15.4:
// the length covers up to and including MESSAGE-INTEGRITY even when FINGERPRINT follows).
std::array<uint8_t, kIntegritySize> integrityOf(std::span<const uint8_t> message, size_t end,
                                                size_t lengthField, std::string_view key) {
  // Works on a copy, because the length is rewritten for the hash while the caller's bytes must
  // stay as they are.
  std::vector<uint8_t> input(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(end));
  setLength(input, lengthField);
  std::array<uint8_t, kIntegritySize> mac{};
  unsigned int macSize = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), input.data(), input.size(), mac.data(), &macSize);
  return mac;
}

// Reads the type field: 14 bits of method and class interleaved (RFC 5389 6, figure 3).
void splitType(uint16_t type, StunClass& messageClass, uint16_t& method) {
  // The class bits sit at positions 4 and 8, between the method bits. For 0x0101 the method is 1
  // and the class is 2, a SuccessResponse; 0x0111 has the same method with class 3, an
  // ErrorResponse.
  method = static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  messageClass = static_cast<StunClass>(((type >> 4) & 0x1) | ((type >> 7) & 0x2));
}

// The inverse of splitType(): method 1 with class 3 gives 0x0001 | 0x0010 | 0x0100 = 0x0111.
// Method bits above the low 12 are dropped.
uint16_t joinType(StunClass messageClass, uint16_t method) {
  auto c = static_cast<uint16_t>(messageClass);
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                               ((c & 0x1) << 4) | ((c & 0x2) << 7));
}

// Checks the value of the attributes whose shape we rely on; unknown ones pass untouched.
util::Error checkValue(uint16_t type, std::span<const uint8_t> value) {
  switch (type) {
    case stun_attr::kUsername:
      if (value.size() > kMaxUsernameSize) return util::fail("USERNAME too long");
      break;
    case stun_attr::kPriority:
      if (value.size() != 4) return util::fail("PRIORITY length");
      break;
    case stun_attr::kUseCandidate:
      if (!value.empty()) return util::fail("USE-CANDIDATE length");
      break;
    case stun_attr::kIceControlled:
    case stun_attr::kIceControlling:
      if (value.size() != 8) return util::fail("ICE-CONTROLLING/CONTROLLED length");
      break;
    case stun_attr::kXorMappedAddress:
    case stun_attr::kXorPeerAddress:
    case stun_attr::kXorRelayedAddress:
      if (value.size() < 4) return util::fail("XOR address length");
      // Byte 1 is the family. The total is 4 bytes of reserved, family and port plus a 4-byte or
      // 16-byte address, so the family and the size must agree.
      if (value[1] == kFamilyV4 && value.size() == 8) break;
      if (value[1] == kFamilyV6 && value.size() == 20) break;
      return util::fail("XOR address family or length");
    case stun_attr::kLifetime:
    case stun_attr::kChannelNumber:
    case stun_attr::kRequestedTransport:
      if (value.size() != 4) return util::fail("LIFETIME/CHANNEL-NUMBER/REQUESTED-TRANSPORT length");
      break;
    case stun_attr::kRealm:
    case stun_attr::kNonce:
      if (value.size() > kMaxRealmOrNonceSize) return util::fail("REALM/NONCE too long");
      break;
    case stun_attr::kErrorCode: {
      if (value.size() < 4 || value.size() > 4 + kMaxReasonSize) return util::fail("ERROR-CODE length");
      // The code is split into a hundreds digit in the low three bits of byte 2 and a remainder in
      // byte 3. Only 300 to 699 pass; 487 arrives as 4 and 87.
      int errorClass = value[2] & 0x07;
      if (errorClass < 3 || errorClass > 6 || value[3] > 99) return util::fail("ERROR-CODE value");
      break;
    }
    default:
      break;
  }
  return {};
}

}  // namespace

bool isStun(std::span<const uint8_t> bytes) {
  // The size test comes first so that the reads of byte 0 and of the cookie at bytes 4 to 7 stay
  // in bounds. The length field and attributes are left to parse().
  return bytes.size() >= kStunHeaderSize && bytes[0] <= 3 && util::getU32(bytes.data() + 4) == kStunMagicCookie;
}

StunTransactionId randomTransactionId() {
  StunTransactionId id{};
  // Three 32-bit words fill the 12 bytes. Their byte order does not matter because the content is
  // random.
  for (size_t i = 0; i < id.size(); i += 4) {
    uint32_t word = util::randomU32();
    std::memcpy(id.data() + i, &word, 4);
  }
  return id;
}

StunMessage::StunMessage(StunClass messageClass, uint16_t method, const StunTransactionId& transactionId)
    : mClass(messageClass), mMethod(method), mTransactionId(transactionId) {}

util::Result<StunMessage> StunMessage::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < kStunHeaderSize) return util::fail("stun: shorter than the header");
  if ((bytes[0] & 0xC0) != 0) return util::fail("stun: top bits set");
  if (util::getU32(bytes.data() + 4) != kStunMagicCookie) return util::fail("stun: no magic cookie");
  size_t bodySize = util::getU16(bytes.data() + 2);
  // Attributes are padded to 4 bytes, so a valid body is always a multiple of 4.
  if (bodySize % 4 != 0) return util::fail("stun: length not a multiple of 4");
  // The input must be exactly one message: trailing bytes are rejected just like missing ones.
  if (kStunHeaderSize + bodySize != bytes.size()) return util::fail("stun: length does not match");

  StunClass messageClass;
  uint16_t method;
  splitType(util::getU16(bytes.data()), messageClass, method);
  StunTransactionId id{};
  std::copy_n(bytes.begin() + 8, id.size(), id.begin());
  StunMessage message(messageClass, method, id);

  size_t offset = kStunHeaderSize;
  while (offset < bytes.size()) {
    if (bytes.size() - offset < kAttributeHeaderSize) return util::fail("stun: truncated attribute header");
    uint16_t type = util::getU16(bytes.data() + offset);
    size_t valueSize = util::getU16(bytes.data() + offset + 2);
    size_t valueOffset = offset + kAttributeHeaderSize;
    // Compared with the bytes remaining rather than by adding to the offset. The header check
    // above ensures that valueOffset is not past the end, so the subtraction cannot wrap.
    if (padded(valueSize) > bytes.size() - valueOffset) return util::fail("stun: attribute overruns message");
    std::span<const uint8_t> value = bytes.subspan(valueOffset, valueSize);
    // The value excludes its padding but the step to the next attribute includes it. A 5-byte
    // value in an attribute at offset 20 occupies 24 to 28, and the next attribute starts at 32.
    size_t next = valueOffset + padded(valueSize);

    if (message.mHasFingerprint) return util::fail("stun: attribute after FINGERPRINT");
    if (type == stun_attr::kFingerprint) {
      if (valueSize != kFingerprintSize) return util::fail("stun: FINGERPRINT length");
      if (next != bytes.size()) return util::fail("stun: FINGERPRINT not last");
      // The CRC covers everything before this attribute's header, with a length field that already
      // counts FINGERPRINT itself. serialize() has to compute it the same way.
      std::vector<uint8_t> covered(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
      setLength(covered, bytes.size() - kStunHeaderSize);
      if ((crc32(covered) ^ kFingerprintXor) != util::getU32(value.data())) return util::fail("stun: FINGERPRINT mismatch");
      message.mHasFingerprint = true;
    } else if (message.mIntegrityOffset != 0) {
      // RFC 5389 15.4: everything after MESSAGE-INTEGRITY but FINGERPRINT is ignored.
    } else if (type == stun_attr::kMessageIntegrity) {
      if (valueSize != kIntegritySize) return util::fail("stun: MESSAGE-INTEGRITY length");
      message.mIntegrityOffset = offset;
    } else {
      if (util::Error error = checkValue(type, value)) return error.withContext("stun");
      message.mAttributes.push_back({type, std::vector<uint8_t>(value.begin(), value.end())});
    }
    offset = next;
  }
  // The input is only a view, and mAttributes holds neither padding nor MESSAGE-INTEGRITY, so the
  // HMAC could not be recomputed without this copy.
  message.mRaw.assign(bytes.begin(), bytes.end());
  return message;
}

// Builds from the class, method, id and attribute list alone. Serializing a parsed message
// therefore does not repeat its old MESSAGE-INTEGRITY or FINGERPRINT; they are computed anew when
// asked for.
std::vector<uint8_t> StunMessage::serialize(std::optional<std::string_view> integrityKey, bool addFingerprint) const {
  std::vector<uint8_t> out;
  out.reserve(kStunHeaderSize + 128);
  util::appendU16(out, joinType(mClass, mMethod));
  // Placeholder for the length, which is filled in once the attributes are written.
  util::appendU16(out, 0);
  util::appendU32(out, kStunMagicCookie);
  out.insert(out.end(), mTransactionId.begin(), mTransactionId.end());
  for (const Attribute& attribute : mAttributes) {
    util::appendU16(out, attribute.type);
    util::appendU16(out, static_cast<uint16_t>(attribute.value.size()));
    out.insert(out.end(), attribute.value.begin(), attribute.value.end());
    // Pads with zeros to the next 4-byte boundary. The attribute's own length field, written
    // above, keeps the unpadded size.
    out.resize(kStunHeaderSize + padded(out.size() - kStunHeaderSize), 0);
  }
  if (integrityKey) {
    size_t end = out.size();
    // The HMAC is taken before its attribute is appended, yet its length field must already count
    // those 24 bytes. With 12 bytes of attributes, end is 32 and the length hashed is 36.
    auto mac = integrityOf(out, end, end - kStunHeaderSize + kAttributeHeaderSize + kIntegritySize, *integrityKey);
    util::appendU16(out, stun_attr::kMessageIntegrity);
    util::appendU16(out, kIntegritySize);
    out.insert(out.end(), mac.begin(), mac.end());
  }
  if (addFingerprint) {
    // The 8 bytes of FINGERPRINT must be in the length before the CRC is taken, since the receiver
    // computes it over the final header.
    setLength(out, out.size() - kStunHeaderSize + kAttributeHeaderSize + kFingerprintSize);
    uint32_t fingerprint = crc32(out) ^ kFingerprintXor;
    util::appendU16(out, stun_attr::kFingerprint);
    util::appendU16(out, kFingerprintSize);
    util::appendU32(out, fingerprint);
  }
  // Needed when no fingerprint was added, as the header then still holds the placeholder;
  // otherwise it writes the same value again.
  setLength(out, out.size() - kStunHeaderSize);
  return out;
}

// Appends without replacing. Since attribute() returns the first match, setting the same type
// twice leaves the getters on the earlier value, while both are serialized.
void StunMessage::addAttribute(uint16_t type, std::span<const uint8_t> value) {
  mAttributes.push_back({type, std::vector<uint8_t>(value.begin(), value.end())});
}

// The pointer refers into mAttributes, so adding another attribute may invalidate it. In a parsed
// message MESSAGE-INTEGRITY and FINGERPRINT are not found here; hasIntegrity() and
// hasFingerprint() report them.
const std::vector<uint8_t>* StunMessage::attribute(uint16_t type) const {
  for (const Attribute& attribute : mAttributes)
    if (attribute.type == type) return &attribute.value;
  return nullptr;
}

void StunMessage::setUsername(std::string_view username) {
  addAttribute(stun_attr::kUsername,
               std::span(reinterpret_cast<const uint8_t*>(username.data()), username.size()));
}

void StunMessage::setPriority(uint32_t priority) {
  std::vector<uint8_t> value;
  util::appendU32(value, priority);
  addAttribute(stun_attr::kPriority, value);
}

void StunMessage::setUseCandidate() { addAttribute(stun_attr::kUseCandidate, {}); }

void StunMessage::setIceControlling(uint64_t tieBreaker) {
  std::vector<uint8_t> value;
  // High word first, which together with the big-endian words gives a 64-bit big-endian number, as
  // readU64() expects.
  util::appendU32(value, static_cast<uint32_t>(tieBreaker >> 32));
  util::appendU32(value, static_cast<uint32_t>(tieBreaker));
  addAttribute(stun_attr::kIceControlling, value);
}

void StunMessage::setIceControlled(uint64_t tieBreaker) {
  std::vector<uint8_t> value;
  util::appendU32(value, static_cast<uint32_t>(tieBreaker >> 32));
  util::appendU32(value, static_cast<uint32_t>(tieBreaker));
  addAttribute(stun_attr::kIceControlled, value);
}

// RFC 5389 15.2: the port is XORed with the cookie's top 16 bits, the address with the cookie
// (IPv4) or the cookie followed by the transaction id (IPv6).
void StunMessage::setXorAddress(uint16_t type, const Endpoint& address) {
  std::vector<uint8_t> value{0, address.v6 ? kFamilyV6 : kFamilyV4};
  // Port 3478 is 0x0D96; XORed with 0x2112 it is sent as 0x2C84.
  util::appendU16(value, static_cast<uint16_t>(address.port ^ (kStunMagicCookie >> 16)));
  // One 16-byte mask serves both families: the cookie in the first 4 bytes, then the 12-byte
  // transaction id. An IPv4 address uses only the cookie part.
  std::array<uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kStunMagicCookie >> (24 - 8 * i));
  std::copy(mTransactionId.begin(), mTransactionId.end(), mask.begin() + 4);
  std::span<const uint8_t> ip = address.addressBytes();
  for (size_t i = 0; i < ip.size(); ++i) value.push_back(ip[i] ^ mask[i]);
  addAttribute(type, value);
}

void StunMessage::setString(uint16_t type, std::string_view text) {
  addAttribute(type, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void StunMessage::setU32(uint16_t type, uint32_t value) {
  std::vector<uint8_t> bytes;
  util::appendU32(bytes, value);
  addAttribute(type, bytes);
}

void StunMessage::setErrorCode(uint16_t code, std::string_view reason) {
  // Two reserved zero bytes, then the code in two parts: 401 is stored as 4 and 1. The reason
  // follows without a terminator.
  std::vector<uint8_t> value{0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)};
  value.insert(value.end(), reason.begin(), reason.end());
  addAttribute(stun_attr::kErrorCode, value);
}

std::optional<std::string> StunMessage::username() const {
  const auto* value = attribute(stun_attr::kUsername);
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

std::optional<uint32_t> StunMessage::priority() const {
  const auto* value = attribute(stun_attr::kPriority);
  // parse() already enforces this size, but addAttribute() accepts any value, so the getter checks
  // again before reading four bytes.
  if (!value || value->size() != 4) return std::nullopt;
  return util::getU32(value->data());
}

std::optional<uint64_t> StunMessage::readU64(uint16_t type) const {
  const auto* value = attribute(type);
  if (!value || value->size() != 8) return std::nullopt;
  // The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(util::getU32(value->data())) << 32 | util::getU32(value->data() + 4);
}

std::optional<uint64_t> StunMessage::iceControlling() const { return readU64(stun_attr::kIceControlling); }
std::optional<uint64_t> StunMessage::iceControlled() const { return readU64(stun_attr::kIceControlled); }

std::optional<std::string> StunMessage::string(uint16_t type) const {
  const auto* value = attribute(type);
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

std::optional<uint32_t> StunMessage::u32(uint16_t type) const {
  const auto* value = attribute(type);
  if (!value || value->size() != 4) return std::nullopt;
  return util::getU32(value->data());
}

std::optional<Endpoint> StunMessage::xorAddress(uint16_t type) const {
  const auto* value = attribute(type);
  if (!value || value->size() < 4) return std::nullopt;
  bool v6 = (*value)[1] == kFamilyV6;
  // The family decides the exact size, 20 or 8 bytes, which keeps the address loop below inside
  // the value.
  if (value->size() != (v6 ? 20u : 8u)) return std::nullopt;
  std::array<uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kStunMagicCookie >> (24 - 8 * i));
  std::copy(mTransactionId.begin(), mTransactionId.end(), mask.begin() + 4);
  Endpoint endpoint;
  endpoint.v6 = v6;
  // XOR with the same mask undoes setXorAddress(): 0x2C84 becomes 0x0D96, port 3478 again.
  endpoint.port = static_cast<uint16_t>(util::getU16(value->data() + 2) ^ (kStunMagicCookie >> 16));
  for (size_t i = 0; i < (v6 ? 16u : 4u); ++i) endpoint.ip[i] = (*value)[4 + i] ^ mask[i];
  return endpoint;
}

std::optional<StunErrorCode> StunMessage::errorCode() const {
  const auto* value = attribute(stun_attr::kErrorCode);
  if (!value || value->size() < 4) return std::nullopt;
  StunErrorCode error;
  // Reverses the split made by setErrorCode(): 4 and 87 give 487.
  error.code = static_cast<uint16_t>(((*value)[2] & 0x07) * 100 + (*value)[3]);
  error.reason.assign(value->begin() + 4, value->end());
  return error;
}

bool StunMessage::checkIntegrity(std::string_view key) const {
  // Messages built locally have offset 0 and fail here. The check runs on mRaw, so attributes
  // added after parsing have no effect on it.
  if (mIntegrityOffset == 0 || mRaw.size() < mIntegrityOffset + kAttributeHeaderSize + kIntegritySize) return false;
  // Rebuilds the length the sender hashed, leaving out a FINGERPRINT that follows. An attribute at
  // offset 32 gives 12 + 24 = 36, the same value serialize() uses.
  size_t lengthField = mIntegrityOffset - kStunHeaderSize + kAttributeHeaderSize + kIntegritySize;
  auto mac = integrityOf(mRaw, mIntegrityOffset, lengthField, key);
  return CRYPTO_memcmp(mac.data(), mRaw.data() + mIntegrityOffset + kAttributeHeaderSize, kIntegritySize) == 0;
}

}  // namespace rtc::ice
