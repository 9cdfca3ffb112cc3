#include "rtc/sdp/sdp_builder.h"

#include <algorithm>
#include <string_view>

#include "rtc/sdp/sdp_text.h"
#include "util/text.h"

namespace rtc::sdp {
namespace {

// RFC 8839 5.4: ice-ufrag is 4 to 256 ice-chars, ice-pwd 22 to 256.
constexpr size_t kMinUfragChars = 4;
constexpr size_t kMinPwdChars = 22;
constexpr size_t kMaxIceCredentialChars = 256;
// RFC 8830 2: msid-id and msid-appdata are 1 to 64 token-chars.
constexpr size_t kMaxMsidChars = 64;
// RFC 3550 6.5: an SDES item holds at most 255 octets, and the CNAME goes into one.
constexpr size_t kMaxCnameBytes = 255;
// RFC 8829 5.2.1: the discard port and the "any" address; real addresses go out as candidates.
constexpr std::string_view kNullConnection = "IN IP4 0.0.0.0";
constexpr std::string_view kNullRtcp = "9 IN IP4 0.0.0.0";
constexpr uint16_t kDiscardPort = 9;
constexpr std::string_view kDataProto = "UDP/DTLS/SCTP";
constexpr std::string_view kDataFormat = "webrtc-datachannel";
constexpr std::string_view kAudioProto = "UDP/TLS/RTP/SAVPF";
constexpr uint64_t kSessionIdMask = 0x7FFF'FFFF'FFFF'FFFFull;

// RFC 8866 9: token-char.
bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x27) || u == 0x2A || u == 0x2B || u == 0x2D ||
         u == 0x2E || (u >= 0x30 && u <= 0x39) || (u >= 0x41 && u <= 0x5A) ||
         (u >= 0x5E && u <= 0x7E);
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// RFC 8839 5.4: ice-char = ALPHA / DIGIT / "+" / "/".
bool isIceChars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

// RFC 8866 5: a value may hold any byte but NUL, CR and LF.
bool isSingleLine(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

util::Error checkTransport(const LocalTransport& transport) {
  const IceCredentials& ice = transport.ice;
  if (ice.ufrag.size() < kMinUfragChars || ice.ufrag.size() > kMaxIceCredentialChars ||
      !isIceChars(ice.ufrag)) {
    return util::fail("bad ice-ufrag");
  }
  if (ice.pwd.size() < kMinPwdChars || ice.pwd.size() > kMaxIceCredentialChars ||
      !isIceChars(ice.pwd)) {
    return util::fail("bad ice-pwd");
  }
  const Fingerprint& fingerprint = transport.fingerprint;
  auto isHexOrColon = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == ':';
  };
  bool hexPairs = !fingerprint.value.empty() &&
                  std::all_of(fingerprint.value.begin(), fingerprint.value.end(), isHexOrColon);
  if (!isToken(fingerprint.algorithm) || !hexPairs) return util::fail("bad fingerprint");
  return {};
}

util::Error checkCandidates(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    bool hasBody = candidate.starts_with("candidate:") && candidate.size() > 10;
    if (!hasBody || !isSingleLine(candidate)) {
      return util::fail("bad candidate");
    }
  }
  return {};
}

util::Error checkAudio(const AudioSender& audio) {
  if (!isToken(audio.streamId) || audio.streamId.size() > kMaxMsidChars) {
    return util::fail("bad stream id");
  }
  if (!isToken(audio.trackId) || audio.trackId.size() > kMaxMsidChars) {
    return util::fail("bad track id");
  }
  if (audio.cname.empty() || audio.cname.size() > kMaxCnameBytes || !isSingleLine(audio.cname)) {
    return util::fail("bad cname");
  }
  return {};
}

// The format an inactive answer section names: the first offered media codec, passing over the
// ones that only wrap or repair another (RED, RTX, FEC) and so point at formats we leave out.
const std::string& inactiveFormat(const MediaSection& offered) {
  for (const std::string& format : offered.formats) {
    bool wrapper = false;
    for (const RtpMap& map : offered.rtpMaps) {
      if (std::to_string(map.payloadType) != format) continue;
      for (std::string_view name : {"red", "rtx", "ulpfec", "flexfec-03"}) {
        wrapper = wrapper || util::equalsIgnoreCase(map.encoding, name);
      }
    }
    if (!wrapper) return format;
  }
  return offered.formats.front();
}

SessionDescription sessionFor(const SessionOrigin& origin) {
  SessionDescription description;
  description.origin.sessionId = std::to_string(origin.sessionId & kSessionIdMask);
  description.origin.sessionVersion = std::to_string(origin.sessionVersion);
  return description;
}

// The lines every accepted section repeats (RFC 8843 7.1.3 lets bundled sections omit some, but
// pion and browsers expect them in each).
MediaSection transportSection(std::string kind, std::string proto, const std::string& mid,
                              const LocalTransport& transport, SetupRole setup) {
  MediaSection section;
  section.kind = std::move(kind);
  section.port = kDiscardPort;
  section.proto = std::move(proto);
  section.connection = std::string(kNullConnection);
  section.mid = mid;
  section.ice = transport.ice;
  section.iceOptions = "trickle";
  section.fingerprint = transport.fingerprint;
  section.setup = setup;
  return section;
}

MediaSection dataSection(std::string proto, const std::string& mid, const LocalTransport& transport,
                         SetupRole setup, uint64_t maxMessageSize) {
  MediaSection section = transportSection("application", std::move(proto), mid, transport, setup);
  section.formats = {std::string(kDataFormat)};
  section.sctpPort = kSctpPort;
  section.maxMessageSize = maxMessageSize;
  return section;
}

MediaSection audioOfferSection(const OfferSection& offered, const LocalTransport& transport) {
  MediaSection section = transportSection("audio", std::string(kAudioProto), offered.mid, transport,
                                          SetupRole::ActPass);
  const AudioSender& audio = offered.audio;
  section.rtcp = std::string(kNullRtcp);
  section.direction = Direction::SendOnly;
  section.msid = Msid{audio.streamId, audio.trackId};
  section.rtcpMux = true;
  // Opus first so the server picks it, or RED over Opus before it (RFC 2198 5: the fmtp names
  // the block format, once per block); the rest are what every WebRTC stack offers besides.
  // Ordering RED first asks for it ourselves: LiveKit's server also moves RED ahead in the offer
  // of a track announced without disable_red, which is how its web client gets RED.
  // No stereo=1 or transport-cc: we forward the parent's Opus packets unchanged and run no
  // congestion control on them.
  const std::string opus = std::to_string(kOpusPayloadType);
  if (audio.redundancy) {
    section.rtpMaps.push_back(RtpMap{kRedPayloadType, "red", 48000, 2});
    section.fmtps.push_back(Fmtp{std::to_string(kRedPayloadType), opus + "/" + opus});
  }
  for (const RtpMap& map : {RtpMap{kOpusPayloadType, "opus", 48000, 2}, RtpMap{9, "G722", 8000, 0},
                            RtpMap{0, "PCMU", 8000, 0}, RtpMap{8, "PCMA", 8000, 0}}) {
    section.rtpMaps.push_back(map);
  }
  for (const RtpMap& map : section.rtpMaps) {
    section.formats.push_back(std::to_string(map.payloadType));
  }
  section.fmtps.push_back(Fmtp{opus, "minptime=10;useinbandfec=1"});
  // RFC 5576 4.1: cname, and the msid the way Chrome repeats it per SSRC.
  section.ssrcs = {SsrcAttribute{audio.ssrc, "cname", audio.cname},
                   SsrcAttribute{audio.ssrc, "msid", audio.streamId + " " + audio.trackId}};
  return section;
}

}  // namespace

SetupRole answerSetupFor(SetupRole offered) {
  return offered == SetupRole::Active ? SetupRole::Passive : SetupRole::Active;
}

util::Result<std::string> buildPublisherOffer(const PublisherOfferParams& params) {
  if (util::Error error = checkTransport(params.transport)) return error.withContext("offer");
  if (params.sections.empty()) return util::fail("offer: no sections");

  SessionDescription description = sessionFor(params.origin);
  description.otherAttributes.push_back(Attribute{"msid-semantic", " WMS *"});
  bool haveData = false;
  for (const OfferSection& offered : params.sections) {
    if (!isToken(offered.mid)) return util::fail("offer: bad mid");
    if (description.findMid(offered.mid)) {
      return util::fail("offer: mid " + offered.mid + " repeats");
    }
    if (util::Error error = checkCandidates(offered.candidates)) return error.withContext("offer");

    MediaSection section;
    if (offered.kind == OfferSection::Kind::Data) {
      // One SCTP association per DTLS transport (RFC 8841 5), so one data section.
      if (haveData) return util::fail("offer: more than one data section");
      haveData = true;
      section = dataSection(std::string(kDataProto), offered.mid, params.transport,
                            SetupRole::ActPass, params.maxMessageSize);
    } else {
      if (util::Error error = checkAudio(offered.audio)) return error.withContext("offer");
      section = audioOfferSection(offered, params.transport);
    }
    section.candidates = offered.candidates;
    section.endOfCandidates = offered.endOfCandidates;
    description.bundleMids.push_back(offered.mid);
    description.media.push_back(std::move(section));
  }
  return writeSdp(description);
}

util::Result<std::string> buildAnswer(const SessionDescription& offer, const AnswerParams& params) {
  if (util::Error error = checkTransport(params.transport)) return error.withContext("answer");

  SessionDescription description = sessionFor(params.origin);
  bool haveData = false;
  std::vector<std::string> accepted;

  for (const MediaSection& offered : offer.media) {
    if (offered.mid.empty()) return util::fail("answer: offered section without a mid");
    if (&offered != offer.findMid(offered.mid)) {
      return util::fail("answer: offered mid " + offered.mid + " repeats");
    }
    SetupRole sectionSetup = answerSetupFor(offer.setupFor(offered));
    bool bundled = offer.bundleMids.empty() ||
                   std::find(offer.bundleMids.begin(), offer.bundleMids.end(), offered.mid) !=
                       offer.bundleMids.end();
    bool isData = offered.kind == "application" && offered.proto == kDataProto &&
                  offered.formats.size() == 1 && offered.formats[0] == kDataFormat;
    bool isMedia = (offered.kind == "audio" || offered.kind == "video") &&
                   offered.proto.find("RTP/") != std::string::npos && !offered.formats.empty();

    MediaSection section;
    if (!offered.rejected() && bundled && isData && !haveData) {
      haveData = true;
      section = dataSection(offered.proto, offered.mid, params.transport, sectionSetup,
                            params.maxMessageSize);
    } else if (!offered.rejected() && bundled && isMedia) {
      // RFC 8829 5.3.1: an answer lists a subset of the offered formats; one is enough for a
      // section that carries nothing.
      section = transportSection(offered.kind, offered.proto, offered.mid, params.transport,
                                 sectionSetup);
      const std::string& format = inactiveFormat(offered);
      section.formats = {format};
      section.rtcp = std::string(kNullRtcp);
      section.direction = Direction::Inactive;
      section.rtcpMux = true;
      for (const RtpMap& map : offered.rtpMaps) {
        if (std::to_string(map.payloadType) == format) section.rtpMaps.push_back(map);
      }
      if (const Fmtp* fmtp = offered.fmtp(format)) section.fmtps.push_back(*fmtp);
    } else {
      // RFC 8829 5.3.1 / RFC 3264 6: port 0, same proto and formats, the mid and nothing else.
      section.kind = offered.kind;
      section.port = 0;
      section.proto = offered.proto;
      section.formats = offered.formats;
      section.connection = std::string(kNullConnection);
      section.mid = offered.mid;
      description.media.push_back(std::move(section));
      continue;
    }
    accepted.push_back(offered.mid);
    description.media.push_back(std::move(section));
  }
  if (accepted.empty()) return util::fail("answer: nothing in the offer we can accept");

  if (offer.bundleMids.empty()) {
    if (accepted.size() > 1) return util::fail("answer: offer does not bundle its sections");
  } else {
    // RFC 8843 7.3.1: the answer's group keeps the offer's order, minus rejected sections; its
    // first mid becomes the tag.
    for (const std::string& mid : offer.bundleMids) {
      bool isAccepted = std::find(accepted.begin(), accepted.end(), mid) != accepted.end();
      bool listed = std::find(description.bundleMids.begin(), description.bundleMids.end(), mid) !=
                    description.bundleMids.end();
      if (isAccepted && !listed) {
        description.bundleMids.push_back(mid);
      }
    }
  }
  return writeSdp(description);
}

}  // namespace rtc::sdp
