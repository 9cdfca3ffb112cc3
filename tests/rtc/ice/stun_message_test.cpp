/*
 * Checks STUN parsing, serializing, integrity and demultiplexing, first against the RFC 5769
 * sample messages and then against messages built here. Known bytes prove that the parser agrees
 * with the standard, which a round trip through the project's own serializer could not. Malformed
 * messages come from a small raw builder or from edits to a valid message, because the serializer
 * is meant to produce well-formed output. Tests that change a message's size also patch its length
 * field, since parse rejects a length that disagrees with the data.
 */
#include "rtc/ice/stun_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace rtc::ice {
namespace {

using Bytes = std::vector<uint8_t>;

// RFC 5769 2.1: request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME, integrity, fingerprint.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// RFC 5769 2.2: success response, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const Bytes kSampleIpv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769 2.3: success response, XOR-MAPPED-ADDRESS [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const Bytes kSampleIpv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

// All three samples verify with this one password, so the request and both responses can share it.
const std::string kSamplePassword = "VOgYmcXo6WrTqBz/QlBxDz";
// Bytes 8 to 19 of each sample, straight after the magic cookie.
const StunTransactionId kSampleId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

TEST(StunMessageTest, ParsesRfc5769Request) {
  auto message = StunMessage::parse(kSampleRequest);
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->messageClass(), StunClass::Request);
  EXPECT_EQ(message->method(), kStunMethodBinding);
  EXPECT_EQ(message->transactionId(), kSampleId);
  // The attribute's length says 9, and three padding bytes (0x20) follow it in the sample. The
  // getter must return the 9 bytes without them.
  EXPECT_EQ(message->username(), "evtj:h6vY");
  EXPECT_EQ(message->priority(), 0x6e0001ffu);
  EXPECT_EQ(message->iceControlled(), 0x932ff9b151263b36u);
  // Getters for attributes the message lacks come back empty or false and are no error.
  EXPECT_FALSE(message->iceControlling());
  EXPECT_FALSE(message->useCandidate());
  const auto* software = message->attribute(stun_attr::kSoftware);
  // attribute() signals absence with a null pointer, so this has to stop the test before the
  // dereference below.
  ASSERT_NE(software, nullptr);
  EXPECT_EQ(std::string(software->begin(), software->end()), "STUN test client");
  EXPECT_TRUE(message->hasFingerprint());
  EXPECT_TRUE(message->checkIntegrity(kSamplePassword));
  // Differs from the right password in the last character only.
  EXPECT_FALSE(message->checkIntegrity("VOkJxbRl1RmTxUk/WvJxBu"));
}

TEST(StunMessageTest, ParsesRfc5769Responses) {
  struct Case {
    const char* name;
    const Bytes* bytes;
    const char* mapped;
  };
  for (const Case& c : {Case{"ipv4", &kSampleIpv4Response, "192.0.2.1:32853"},
                        Case{"ipv6", &kSampleIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    SCOPED_TRACE(c.name);
    auto message = StunMessage::parse(*c.bytes);
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(message->messageClass(), StunClass::SuccessResponse);
    EXPECT_EQ(message->method(), kStunMethodBinding);
    // The port and address are stored XORed with the magic cookie 0x2112a442. For the IPv4 sample,
    // 0xa147 ^ 0x2112 = 0x8055 = 32853, and 0xe112a643 ^ 0x2112a442 = 0xc0000201 = 192.0.2.1. IPv6
    // needs 16 bytes of mask, so the transaction ID follows the cookie there.
    auto mapped = message->xorMappedAddress();
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->toString(), c.mapped);
    EXPECT_TRUE(message->checkIntegrity(kSamplePassword));
  }
}

TEST(StunMessageTest, IntegrityCoversEveryByteBeforeIt) {
  // Without FINGERPRINT (last 8 bytes, length adjusted) a flipped USERNAME byte still parses, but
  // must no longer verify.
  Bytes bytes(kSampleRequest.begin(), kSampleRequest.end() - 8);
  // 100 bytes remain, so the length becomes 80, which fits the low byte while the high byte stays
  // 0. It is also the length the integrity hash was computed with, as that counts only up to the
  // end of MESSAGE-INTEGRITY.
  bytes[3] = static_cast<uint8_t>(bytes.size() - kStunHeaderSize);
  // Proves that the shortened message still verifies, so the later failure can only come from the
  // flipped byte.
  ASSERT_TRUE(StunMessage::parse(bytes)->checkIntegrity(kSamplePassword));
  // The username value starts at offset 64, so this turns its ':' (0x3a) into ';' (0x3b). The size
  // stays the same and the message remains well formed.
  bytes[68] ^= 0x01;  // inside "evtj:h6vY"
  auto tampered = StunMessage::parse(bytes);
  ASSERT_TRUE(tampered);
  EXPECT_FALSE(tampered->checkIntegrity(kSamplePassword));
}

TEST(StunMessageTest, SerializedMessagesParseBackWithIntegrity) {
  StunTransactionId id = randomTransactionId();
  StunMessage request(StunClass::Request, kStunMethodBinding, id);
  request.setUsername("abc:defgh");  // 9 bytes: exercises padding
  request.setPriority(1853824767);
  // Eight different bytes, so any mix-up in byte order changes the value.
  request.setIceControlling(0x0102030405060708);
  request.setUseCandidate();
  // The first argument is the integrity password, where std::nullopt leaves MESSAGE-INTEGRITY out;
  // the second asks for a FINGERPRINT.
  Bytes bytes = request.serialize(std::string_view("secret-password-123456"), true);
  // The 9-byte username gets 3 padding bytes, so with its 4-byte attribute header it takes 16.
  EXPECT_EQ(bytes.size() % 4, 0u);
  EXPECT_TRUE(isStun(bytes));

  auto parsed = StunMessage::parse(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->transactionId(), id);
  EXPECT_EQ(parsed->username(), "abc:defgh");
  EXPECT_EQ(parsed->priority(), 1853824767u);
  EXPECT_EQ(parsed->iceControlling(), 0x0102030405060708u);
  EXPECT_TRUE(parsed->useCandidate());
  EXPECT_TRUE(parsed->hasFingerprint());
  EXPECT_TRUE(parsed->checkIntegrity("secret-password-123456"));
  EXPECT_FALSE(parsed->checkIntegrity("secret-password-123457"));

  StunMessage error(StunClass::ErrorResponse, kStunMethodBinding, id);
  error.setErrorCode(kStunRoleConflict, "Role Conflict");
  // An IPv6 address is masked with the transaction ID too, so reading it back also proves that
  // both directions use the same random ID.
  error.setXorMappedAddress(parseIpAddress("2001:db8::7", 443).value());
  auto parsedError = StunMessage::parse(error.serialize(std::nullopt, false));
  ASSERT_TRUE(parsedError);
  EXPECT_EQ(parsedError->messageClass(), StunClass::ErrorResponse);
  EXPECT_EQ(parsedError->errorCode()->code, 487);
  EXPECT_EQ(parsedError->errorCode()->reason, "Role Conflict");
  EXPECT_EQ(parsedError->xorMappedAddress()->toString(), "[2001:db8::7]:443");
  EXPECT_FALSE(parsedError->hasIntegrity());
  // A message without MESSAGE-INTEGRITY must fail the check for whatever password is given, or
  // leaving the attribute out would pass as proof.
  EXPECT_FALSE(parsedError->checkIntegrity("anything"));
}

TEST(StunMessageTest, IgnoresAttributesAfterIntegrity) {
  // RFC 5389 15.4: only FINGERPRINT may follow MESSAGE-INTEGRITY; anything else is ignored.
  StunMessage request(StunClass::Request, kStunMethodBinding, kSampleId);
  request.setUsername("a:b");
  // No fingerprint, so MESSAGE-INTEGRITY is the last attribute and the bytes appended next fall
  // right behind it.
  Bytes bytes = request.serialize(std::string_view("pwd"), false);
  // A well-formed PRIORITY: type 0x0024, length 4, then the value. Only its position can make the
  // parser ignore it.
  Bytes priority = {0x00, 0x24, 0x00, 0x04, 1, 2, 3, 4};
  bytes.insert(bytes.end(), priority.begin(), priority.end());
  // The header length grows from 32 to 40 here: 8 bytes of username, 24 of integrity and the 8
  // appended.
  bytes[3] = static_cast<uint8_t>(bytes.size() - kStunHeaderSize);
  auto parsed = StunMessage::parse(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_FALSE(parsed->priority());
  // Still verifies although the header length changed, because the hash uses the length up to the
  // end of MESSAGE-INTEGRITY and not the one in the header.
  EXPECT_TRUE(parsed->checkIntegrity("pwd"));
}

// A header and raw attributes, padded, with a correct length field.
Bytes rawMessage(std::vector<std::pair<uint16_t, Bytes>> attributes) {
  Bytes out;
  // Binding request type, two zero bytes for the length that is filled in at the end, then the
  // magic cookie.
  for (uint8_t byte : {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}) out.push_back(byte);
  for (uint8_t byte : kSampleId) out.push_back(byte);
  for (auto& [type, value] : attributes) {
    out.push_back(static_cast<uint8_t>(type >> 8));
    out.push_back(static_cast<uint8_t>(type));
    // Holds the size before padding, high byte first; the zeros added below are not counted.
    out.push_back(static_cast<uint8_t>(value.size() >> 8));
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4) out.push_back(0);
  }
  // The length leaves out the 20-byte header. The high byte is needed for the 600-byte username: 4
  // + 600 = 604 is stored as 2 and 92.
  out[2] = static_cast<uint8_t>((out.size() - 20) >> 8);
  out[3] = static_cast<uint8_t>(out.size() - 20);
  return out;
}

TEST(StunMessageTest, RejectsMalformedInput) {
  Bytes valid = rawMessage({{stun_attr::kPriority, {0, 0, 0, 1}}});
  // The unedited message must parse, or the cases derived from it would fail for the wrong reason.
  ASSERT_TRUE(StunMessage::parse(valid));
  // Each edit works on its own copy of the 28-byte message. Bytes 0 to 3 are type and length, 4 to
  // 7 the cookie, 20 and 21 the attribute type, 22 and 23 its length, and 24 to 27 its value.
  auto edited = [&](std::function<void(Bytes&)> edit) {
    Bytes bytes = valid;
    edit(bytes);
    return bytes;
  };
  Bytes withFingerprint = StunMessage(StunClass::Request, kStunMethodBinding, kSampleId).serialize(std::nullopt, true);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  // For "length not a multiple of 4" a byte is added as well, so length 9 agrees with the data and
  // only the alignment is wrong. Setting b[23] to 8 claims 8 value bytes where 4 are left, and
  // 0xff in b[22] claims 65284. An error code has a class from 3 to 6 and a number from 0 to 99,
  // so 7 and 100 fall just outside.
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the header", Bytes(valid.begin(), valid.begin() + 19)},
      {"top bits set", edited([](Bytes& b) { b[0] |= 0x40; })},
      {"wrong magic cookie", edited([](Bytes& b) { b[4] = 0x22; })},
      {"length not a multiple of 4", edited([](Bytes& b) { b.push_back(0); b[3] += 1; })},
      {"length beyond the data", edited([](Bytes& b) { b[3] += 4; })},
      {"length short of the data", edited([](Bytes& b) { b[3] -= 4; })},
      {"attribute overruns the message", edited([](Bytes& b) { b[23] = 8; })},
      {"attribute length near 64k", edited([](Bytes& b) { b[22] = 0xff; })},
      {"fingerprint mismatch", [&] { Bytes b = withFingerprint; b.back() ^= 1; return b; }()},
      {"attribute after fingerprint",
       [&] {
         Bytes b = withFingerprint;
         Bytes tail = {0x00, 0x25, 0x00, 0x00};
         b.insert(b.end(), tail.begin(), tail.end());
         // Counts the four appended bytes; without it the case would merely repeat "length short
         // of the data".
         b[3] += 4;
         return b;
       }()},
      {"fingerprint length", rawMessage({{stun_attr::kFingerprint, {1, 2, 3, 4, 5, 6, 7, 8}}})},
      {"integrity length", rawMessage({{stun_attr::kMessageIntegrity, Bytes(16, 0)}})},
      {"priority length", rawMessage({{stun_attr::kPriority, {1, 2}}})},
      {"ice-controlling length", rawMessage({{stun_attr::kIceControlling, {1, 2, 3, 4}}})},
      {"use-candidate with a value", rawMessage({{stun_attr::kUseCandidate, {1, 2, 3, 4}}})},
      {"xor-mapped-address family 3", rawMessage({{stun_attr::kXorMappedAddress, {0, 3, 0, 1, 1, 2, 3, 4}}})},
      {"xor-mapped-address v4 of 20 bytes", rawMessage({{stun_attr::kXorMappedAddress, [] {
                                                          // Family 1 means IPv4, yet 20 bytes is the size of
                                                          // an IPv6 value, so family and size contradict each
                                                          // other.
                                                          Bytes v(20, 0);
                                                          v[1] = 1;
                                                          return v;
                                                        }()}})},
      {"xor-mapped-address too short", rawMessage({{stun_attr::kXorMappedAddress, {0, 1}}})},
      {"error-code too short", rawMessage({{stun_attr::kErrorCode, {0, 0, 4}}})},
      {"error-code class 7", rawMessage({{stun_attr::kErrorCode, {0, 0, 7, 0}}})},
      {"error-code number 100", rawMessage({{stun_attr::kErrorCode, {0, 0, 4, 100}}})},
      {"username of 600 bytes", rawMessage({{stun_attr::kUsername, Bytes(600, 'a')}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the failure is checked, not its reason, so a new case should break as little as
    // possible beyond the rule it names.
    EXPECT_FALSE(StunMessage::parse(c.bytes));
  }
}

TEST(StunMessageTest, DemultiplexesByFirstByteAndCookie) {
  Bytes dtls = kSampleRequest;
  // The cookie stays intact and 22 (0x16) has its top two bits clear, just like STUN. Testing
  // those two bits alone would let this through, so the first byte needs a tighter check.
  dtls[0] = 22;  // DTLS handshake
  Bytes rtp = kSampleRequest;
  // RTP version 2 sets the top bit, which STUN keeps clear.
  rtp[0] = 0x80;
  Bytes noCookie = kSampleRequest;
  // Second byte of the cookie, 0x12 in the sample; the first byte still looks like STUN.
  noCookie[5] = 0;
  EXPECT_TRUE(isStun(kSampleRequest));
  EXPECT_TRUE(isStun(kSampleIpv4Response));
  EXPECT_FALSE(isStun(dtls));
  EXPECT_FALSE(isStun(rtp));
  EXPECT_FALSE(isStun(noCookie));
  // One byte short of the 20-byte header, so the size must be checked as well as the first byte
  // and cookie.
  EXPECT_FALSE(isStun(Bytes(kSampleRequest.begin(), kSampleRequest.begin() + 19)));
}

}  // namespace
}  // namespace rtc::ice
