// ICE candidates from the server: the trickle JSON (TrickleRequest.candidateInit) and the candidate
// line inside it, or the same text as an SDP candidate attribute. Both parsers run on every input;
// what they accept must survive our own writers unchanged.
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "rtc/ice/ice_candidate.h"

using namespace rtc::ice;

namespace {

void checkCandidate(std::string_view text) {
  auto parsed = parseIceCandidate(text);
  if (!parsed) return;
  IceCandidate candidate = *parsed;
  (void)candidate.isMdns();
  (void)candidate.endpoint();

  // The writer leaves out the ufrag, and rport without raddr.
  candidate.ufrag.clear();
  if (candidate.relatedAddress.empty()) candidate.relatedPort = 0;
  auto again = parseIceCandidate(formatIceCandidate(candidate));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == candidate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkCandidate(text);

  auto init = parseCandidateInitJson(text);
  if (!init) return 0;
  auto again = parseCandidateInitJson(toCandidateInitJson(*init));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *init);
  checkCandidate(init->candidate);
  return 0;
}
