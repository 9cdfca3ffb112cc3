// Session descriptions from the server: its answer to our offer and its offers to us. Runs what the
// peer connection runs on one: the parse, the values read out of it, the candidates in it, the
// fingerprint, and our answer, which must itself parse. What parseSdp accepts must also survive a
// write and a second parse unchanged (but for the order the writer puts some lines in).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "rtc/dtls/dtls_fingerprint.h"
#include "rtc/ice/ice_candidate.h"
#include "rtc/sdp/sdp_builder.h"
#include "rtc/sdp/sdp_negotiation.h"
#include "rtc/sdp/sdp_text.h"

using namespace rtc::sdp;

namespace {

void readSection(const SessionDescription& description, const MediaSection& section) {
  if (auto opus = opusPayloadType(description, section.mid)) (void)redPayloadType(description, section.mid, *opus);
  (void)section.rtpMap(111);
  (void)section.fmtp("111");
  auto transport = remoteTransport(description, section.mid);
  if (transport) (void)rtc::DtlsFingerprint::parse(transport->fingerprint.algorithm, transport->fingerprint.value);
  for (const std::string& candidate : section.candidates) (void)rtc::ice::parseIceCandidate(candidate);
}

// The writer puts lines in the order browsers use: non-attribute lines where RFC 8866 5 wants them
// (i= before c=, ...), and each rtpmap followed by its fmtp and rtcp-fb lines. What came in another
// order comes back in that one, so compare those lines as sets, keeping the order of the lines of
// one format (the first one counts).
SessionDescription withSortedLines(SessionDescription description) {
  auto byFormat = [](const auto& a, const auto& b) { return a.format < b.format; };
  std::sort(description.otherLines.begin(), description.otherLines.end());
  for (MediaSection& section : description.media) {
    std::sort(section.otherLines.begin(), section.otherLines.end());
    std::stable_sort(section.fmtps.begin(), section.fmtps.end(), byFormat);
    std::stable_sort(section.rtcpFeedbacks.begin(), section.rtcpFeedbacks.end(), byFormat);
  }
  return description;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parseSdp(text);
  if (!parsed) return 0;
  const SessionDescription& description = *parsed;

  (void)remoteMaxMessageSize(description);
  (void)remoteSctpPort(description);
  for (const MediaSection& section : description.media) readSection(description, section);

  auto again = parseSdp(writeSdp(description));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(withSortedLines(*again) == withSortedLines(description));
  // Once in the writer's order, a description comes back exactly.
  auto third = parseSdp(writeSdp(*again));
  FUZZ_CHECK(third.ok() && *third == *again);

  AnswerParams params;
  params.origin = {1, 2};
  params.transport.ice = {"fuzzUfrag", "fuzzfuzzfuzzfuzzfuzzfuzz"};
  params.transport.fingerprint = {"sha-256", "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89"};
  params.maxMessageSize = 262144;
  auto answer = buildAnswer(description, params);
  if (answer) FUZZ_CHECK(parseSdp(*answer).ok());
  return 0;
}
