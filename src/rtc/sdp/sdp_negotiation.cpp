/*
 * Reads payload types, SCTP limits and transport parameters out of a parsed remote description,
 * finding the section by mid or, for SCTP, by kind. Payload type searches walk the formats in
 * their listed order, so the remote side's preference decides the result. redPayloadType takes the
 * Opus number as input, so that has to be known first. What is absent comes back as nullopt, a
 * default or an error, depending on the function.
 */
#include "rtc/sdp/sdp_negotiation.h"

#include <charconv>
#include <string>

#include "util/text.h"

namespace rtc::sdp {
namespace {

// RFC 7587 7: Opus is always "opus/48000/2", whatever the channel count really sent.
constexpr std::string_view kOpusName = "opus";
constexpr uint32_t kOpusClockRate = 48000;
constexpr uint32_t kOpusChannels = 2;
// RFC 2198 5, as WebRTC offers it: red/48000/2 over Opus.
constexpr std::string_view kRedName = "red";

// "111/111": every block of the RED payload in this format.
bool namesOnly(std::string_view parameters, const std::string& format) {
  // Each turn compares one block. Without a slash, substr takes all that is left, so the last
  // block is checked before the loop returns true. For format 111, "111/111" passes in two turns,
  // while "111/0" and "111/" fail on the second.
  while (true) {
    const size_t slash = parameters.find('/');
    if (parameters.substr(0, slash) != format) return false;
    if (slash == std::string_view::npos) return true;
    parameters.remove_prefix(slash + 1);
  }
}

std::optional<uint8_t> payloadTypeOf(const std::string& format) {
  unsigned value = 0;
  const char* end = format.data() + format.size();
  auto [ptr, ec] = std::from_chars(format.data(), end, value);
  // The whole string has to be a number: "111" gives 111, but "111a", an empty string and "128"
  // give nullopt. RTP payload types have 7 bits, hence the limit of 127.
  if (ec != std::errc() || ptr != end || value > 127) return std::nullopt;
  return static_cast<uint8_t>(value);
}

const MediaSection* dataSection(const SessionDescription& remote) {
  return remote.findKind("application");
}

}  // namespace

std::optional<uint8_t> opusPayloadType(const SessionDescription& answer, std::string_view mid) {
  const MediaSection* section = answer.findMid(mid);
  if (!section || section->rejected()) return std::nullopt;
  for (const std::string& format : section->formats) {
    auto pt = payloadTypeOf(format);
    if (!pt) continue;
    const RtpMap* map = section->rtpMap(*pt);
    // A format without an rtpmap is passed over, as its codec can't be checked by name.
    if (map && util::equalsIgnoreCase(map->encoding, kOpusName) && map->clockRate == kOpusClockRate &&
        map->channels == kOpusChannels) {
      return pt;
    }
  }
  return std::nullopt;
}

std::optional<uint8_t> redPayloadType(const SessionDescription& answer, std::string_view mid,
                                      uint8_t opusPayloadType) {
  const MediaSection* section = answer.findMid(mid);
  if (!section || section->rejected()) return std::nullopt;
  const std::string opus = std::to_string(opusPayloadType);
  for (const std::string& format : section->formats) {
    auto pt = payloadTypeOf(format);
    if (!pt) continue;
    // With formats "63 111" the search can return 63; with "111 63" it ends here before it sees
    // RED.
    if (*pt == opusPayloadType) return std::nullopt;  // Opus itself comes first
    const RtpMap* map = section->rtpMap(*pt);
    const Fmtp* fmtp = section->fmtp(format);
    // RED with no fmtp, or with one naming another format in some block, is skipped and the search
    // goes on.
    if (map && util::equalsIgnoreCase(map->encoding, kRedName) && map->clockRate == kOpusClockRate &&
        map->channels == kOpusChannels && fmtp && namesOnly(fmtp->parameters, opus)) {
      return pt;
    }
  }
  return std::nullopt;
}

uint64_t remoteMaxMessageSize(const SessionDescription& remote) {
  const MediaSection* section = dataSection(remote);
  // Tests whether the attribute is present, not its value, so a written 0 does not turn into the
  // default.
  if (!section || !section->maxMessageSize) return kDefaultMaxMessageSize;
  return *section->maxMessageSize;
}

uint16_t remoteSctpPort(const SessionDescription& remote) {
  const MediaSection* section = dataSection(remote);
  if (!section || !section->sctpPort) return kDefaultSctpPort;
  return *section->sctpPort;
}

util::Result<RemoteTransport> remoteTransport(const SessionDescription& remote,
                                              std::string_view mid) {
  const MediaSection* section = remote.findMid(mid);
  if (!section) return util::fail("remote description has no mid " + std::string(mid));
  RemoteTransport transport;
  transport.ice = remote.iceCredentials(*section);
  if (transport.ice.ufrag.empty()) return util::fail("remote description has no ice-ufrag");
  if (transport.ice.pwd.empty()) return util::fail("remote description has no ice-pwd");
  std::optional<Fingerprint> fingerprint = remote.fingerprintFor(*section);
  if (!fingerprint) return util::fail("remote description has no fingerprint");
  transport.fingerprint = std::move(*fingerprint);
  // Unlike the fields above, a missing setup is no error: None reaches the caller, who has to
  // handle it.
  transport.setup = remote.setupFor(*section);
  return transport;
}

}  // namespace rtc::sdp
