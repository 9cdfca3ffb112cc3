// STUN messages as they arrive on a candidate socket. What parse() accepts must read through every
// getter, and must come back the same from serialize(), with and without integrity.
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "rtc/ice/stun_message.h"

using rtc::ice::StunMessage;

namespace {

// Signs the copy made below and checks it, so it must stay different from the wrong password tried
// at the end.
constexpr std::string_view kPassword = "fuzzfuzzfuzzfuzzfuzzfuzz";

// The values are dropped: the calls are there to make each getter decode whatever parse() let
// through.
void readAll(const StunMessage& message) {
  (void)message.username();
  (void)message.priority();
  (void)message.useCandidate();
  (void)message.iceControlling();
  (void)message.iceControlled();
  (void)message.xorMappedAddress();
  (void)message.errorCode();
}

// Compares what the getters return, not bytes, so a difference that no getter here shows goes
// unnoticed.
void checkSame(const StunMessage& a, const StunMessage& b) {
  FUZZ_CHECK(a.messageClass() == b.messageClass());
  FUZZ_CHECK(a.method() == b.method());
  FUZZ_CHECK(a.transactionId() == b.transactionId());
  FUZZ_CHECK(a.username() == b.username());
  FUZZ_CHECK(a.priority() == b.priority());
  FUZZ_CHECK(a.useCandidate() == b.useCandidate());
  FUZZ_CHECK(a.iceControlling() == b.iceControlling());
  FUZZ_CHECK(a.iceControlled() == b.iceControlled());
  FUZZ_CHECK(a.xorMappedAddress() == b.xorMappedAddress());
  // Presence is compared before the contents, so when errorA is set, errorB can be dereferenced
  // too.
  const auto errorA = a.errorCode();
  const auto errorB = b.errorCode();
  FUZZ_CHECK(errorA.has_value() == errorB.has_value());
  if (errorA) FUZZ_CHECK(errorA->code == errorB->code && errorA->reason == errorB->reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)rtc::ice::isStun(bytes);
  auto parsed = StunMessage::parse(bytes);
  if (!parsed) return 0;
  const StunMessage& message = *parsed;
  readAll(message);
  (void)message.checkIntegrity(kPassword);

  // Written with no password, so this round trip covers the attributes alone.
  auto plain = StunMessage::parse(message.serialize(std::nullopt, false));
  FUZZ_CHECK(plain.ok());
  checkSame(message, *plain);

  // Built from the input's message again, not from the plain copy, so each writing mode is tested
  // on its own.
  auto signed_ = StunMessage::parse(message.serialize(kPassword, true));
  FUZZ_CHECK(signed_.ok());
  checkSame(message, *signed_);
  FUZZ_CHECK(signed_->hasIntegrity() && signed_->hasFingerprint());
  FUZZ_CHECK(signed_->checkIntegrity(kPassword));
  // Without this, a checkIntegrity() that accepted any password would pass the check above.
  FUZZ_CHECK(!signed_->checkIntegrity("another password"));
  return 0;
}
