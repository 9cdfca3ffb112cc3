// DCEP messages on a data channel stream. An accepted OPEN must encode back to the same bytes
// (padding of an ACK and the ignored reliability of a reliable channel aside) and parse the same.
#include <cstdint>
#include <span>

#include "fuzz_input.h"
#include "rtc/sctp/dcep_message.h"

using namespace rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = parseDcep(std::span<const uint8_t>(data, size));
  if (!parsed || parsed->type != DcepMessage::Type::kOpen) return 0;
  const DcepOpen& open = parsed->open;
  FUZZ_CHECK(!(open.maxRetransmits && open.maxLifetimeMs));

  const auto encoded = encodeDcepOpen(open);
  FUZZ_CHECK(encoded.size() == size);
  auto again = parseDcep(encoded);
  FUZZ_CHECK(again.ok() && again->type == DcepMessage::Type::kOpen);
  const DcepOpen& back = again->open;
  FUZZ_CHECK(back.ordered == open.ordered && back.maxRetransmits == open.maxRetransmits &&
             back.maxLifetimeMs == open.maxLifetimeMs && back.priority == open.priority &&
             back.label == open.label && back.protocol == open.protocol);
  return 0;
}
