// RTCP compounds from the server (after SRTCP unprotect). The walk must stay inside the input and
// say malformed rather than guess.
#include <cstdint>
#include <variant>

#include "fuzz_input.h"
#include "rtc/rtp/rtcp_parser.h"

using namespace rtc::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RtcpCompound compound = parseRtcp(data, size);
  // Every item read takes at least 12 bytes of the input (a PLI), every packet skipped 4 (a header).
  FUZZ_CHECK(compound.items.size() * 12 + compound.skippedPackets * 4 <= size);
  for (const RtcpItem& item : compound.items) {
    if (const auto* nack = std::get_if<GenericNack>(&item)) {
      FUZZ_CHECK(!nack->entries.empty());
    }
  }
  return 0;
}
