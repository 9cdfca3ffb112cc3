/*
 * Turns SDP text into a SessionDescription and writes one back out. parseSdp walks the text line
 * by line, and an m= line opens a section that receives the lines after it. Attributes go through
 * applySessionAttribute before the first m= line and through applyMediaAttribute from then on,
 * with small readers turning their values into model types or nullopt. For an attribute that may
 * appear once, the first readable line wins and later readable ones are kept raw. writeSdp depends
 * on that rule: it puts modelled values ahead of raw repeats of the same key, so the winner stays
 * the same when its output is parsed.
 */
#include "rtc/sdp/sdp_text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

namespace rtc::sdp {
namespace {

// RFC 3551 3: RTP payload types are 7 bits.
constexpr unsigned kMaxPayloadType = 127;
// RFC 8285 4.3 / 5: one-byte ids are 1-14, two-byte ids 1-255.
constexpr unsigned kMaxExtmapId = 255;

// The whole text must be the number: "96x" stops from_chars early and is refused, as are leading
// spaces and a plus sign. With the unsigned types used here a minus sign fails too, and a value
// too large for T fails instead of wrapping, so "65536" as uint16_t gives nullopt.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Splits on runs of spaces; RFC 8866 9 asks for single spaces but tolerance costs nothing.
std::vector<std::string_view> splitFields(std::string_view text) {
  // The fields are views into text, so they must not outlive the buffer behind it.
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    // Trailing spaces bring pos to the end here; without this break they would add an empty last
    // field and upset the callers that check the field count.
    if (pos == text.size()) break;
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Splits "first rest" at the first space; rest has its leading spaces removed.
std::pair<std::string_view, std::string_view> splitFirst(std::string_view text) {
  // "96 a b" gives "96" and "a b": spaces inside rest survive, which matters for fmtp parameters.
  // Text that starts with a space gives an empty first part, which callers must refuse themselves.
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  std::string_view rest = text.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return {text.substr(0, space), rest};
}

// The words must match those toString(Direction) returns, as the writer emits that text. The
// comparison is case-sensitive, and extmapFrom also uses this function to check the direction
// after an id.
std::optional<Direction> directionFrom(std::string_view key) {
  if (key == "sendrecv") return Direction::SendRecv;
  if (key == "sendonly") return Direction::SendOnly;
  if (key == "recvonly") return Direction::RecvOnly;
  if (key == "inactive") return Direction::Inactive;
  return std::nullopt;
}

std::optional<SetupRole> setupFrom(std::string_view value) {
  if (value == "actpass") return SetupRole::ActPass;
  if (value == "active") return SetupRole::Active;
  if (value == "passive") return SetupRole::Passive;
  return std::nullopt;
}

std::optional<Fingerprint> fingerprintFrom(std::string_view value) {
  std::vector<std::string_view> fields = splitFields(value);
  // Both the hash name and the digest must be present, with nothing after them. They are copied as
  // written; neither the algorithm nor the hex is checked here.
  if (fields.size() != 2) return std::nullopt;
  return Fingerprint{std::string(fields[0]), std::string(fields[1])};
}

std::optional<RtpMap> rtpMapFrom(std::string_view value) {
  auto [ptText, codec] = splitFirst(value);
  auto pt = parseNumber<unsigned>(ptText);
  // Parsing as unsigned and checking the range before the cast keeps 128 and above from being
  // stored; a direct cast to uint8_t would turn 256 into 0.
  if (!pt || *pt > kMaxPayloadType) return std::nullopt;
  size_t slash = codec.find('/');
  // A codec without a slash has no clock rate, and a slash at position 0 means an empty encoding
  // name.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  RtpMap map;
  map.payloadType = static_cast<uint8_t>(*pt);
  map.encoding = std::string(codec.substr(0, slash));
  std::string_view rest = codec.substr(slash + 1);
  size_t slash2 = rest.find('/');
  // For "111 opus/48000/2", rest is "48000/2" and slash2 is 5, so the clock is 48000 and the
  // channels are 2. Without a second slash, slash2 is npos and substr takes all of rest.
  auto clock = parseNumber<uint32_t>(rest.substr(0, slash2));
  if (!clock || *clock == 0) return std::nullopt;
  map.clockRate = *clock;
  if (slash2 != std::string_view::npos) {
    auto channels = parseNumber<uint32_t>(rest.substr(slash2 + 1));
    // Zero channels is refused because 0 in the model means the part was not written.
    if (!channels || *channels == 0) return std::nullopt;
    map.channels = *channels;
  }
  return map;
}

std::optional<SsrcAttribute> ssrcFrom(std::string_view value) {
  auto [ssrcText, rest] = splitFirst(value);
  auto ssrc = parseNumber<uint32_t>(ssrcText);
  // An ssrc line needs something after the number, so "1234" alone is refused.
  if (!ssrc || rest.empty()) return std::nullopt;
  SsrcAttribute line;
  line.ssrc = *ssrc;
  // The split is at the first colon, so later colons stay in the value: "1234 cname:a:b" gives the
  // attribute "cname" and the value "a:b". Without a colon the value stays empty, and the writer
  // then leaves the colon out.
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    line.attribute = std::string(rest);
  } else {
    line.attribute = std::string(rest.substr(0, colon));
    line.value = std::string(rest.substr(colon + 1));
  }
  if (line.attribute.empty()) return std::nullopt;
  return line;
}

std::optional<Extmap> extmapFrom(std::string_view value) {
  std::vector<std::string_view> fields = splitFields(value);
  if (fields.size() < 2) return std::nullopt;
  Extmap map;
  std::string_view idText = fields[0];
  // An id field such as "3/sendonly" is cut into direction "sendonly" and id "3". A slash with an
  // unknown or empty direction after it makes the whole line unreadable.
  size_t slash = idText.find('/');
  if (slash != std::string_view::npos) {
    map.direction = std::string(idText.substr(slash + 1));
    idText = idText.substr(0, slash);
    if (!directionFrom(map.direction)) return std::nullopt;
  }
  auto id = parseNumber<unsigned>(idText);
  if (!id || *id == 0 || *id > kMaxExtmapId) return std::nullopt;
  map.id = static_cast<uint16_t>(*id);
  map.uri = std::string(fields[1]);
  // Everything after the uri, kept as written.
  size_t uriEnd = static_cast<size_t>(fields[1].data() - value.data()) + fields[1].size();
  // The views in fields point into value, so the pointer difference above is the offset of the uri
  // within it. Cutting from there, instead of joining the remaining fields, keeps the original
  // spacing inside the attributes.
  std::string_view extra = value.substr(uriEnd);
  while (!extra.empty() && extra.front() == ' ') extra.remove_prefix(1);
  map.attributes = std::string(extra);
  return map;
}

// State for the attributes that may appear once; a repeat goes to otherAttributes unchanged.
struct SeenOnce {
  // One struct serves both levels; the session level uses the flags for ufrag, pwd, iceOptions and
  // setup. Fingerprint needs no flag, since its optional already shows whether a line was taken.
  bool mid = false;
  bool ufrag = false;
  bool pwd = false;
  bool iceOptions = false;
  bool setup = false;
  bool rtcp = false;
  bool msid = false;
  bool sctpPort = false;
  bool maxMessageSize = false;
  bool direction = false;
};

// Applies one media-level attribute. Returns false when the attribute is known but its value is
// malformed, so the caller drops it.
bool applyMediaAttribute(MediaSection& m, SeenOnce& seen, std::string_view key,
                         std::optional<std::string_view> value) {
  // Stores the attribute with its value exactly as received. It returns true so that a branch can
  // end with "return keepRaw()" and report the attribute as handled.
  auto keepRaw = [&] {
    m.otherAttributes.push_back(
        Attribute{std::string(key), value ? std::optional<std::string>(*value) : std::nullopt});
    return true;
  };
  // Property attributes are matched only without a value. Something like "a=sendrecv:x" passes the
  // flag checks, matches no key further down and is kept raw.
  if (auto direction = directionFrom(key); direction && !value) {
    if (seen.direction) return keepRaw();
    seen.direction = true;
    m.direction = *direction;
    return true;
  }
  // A repeated flag sets the same bool again, so it needs no entry in seen.
  if (key == "rtcp-mux" && !value) {
    m.rtcpMux = true;
    return true;
  }
  if (key == "end-of-candidates" && !value) {
    m.endOfCandidates = true;
    return true;
  }
  // From here on the known attributes need a value. A bare "a=mid" without a colon is kept raw,
  // while "a=mid:" has an empty value and is dropped below.
  if (!value) return keepRaw();
  std::string_view v = *value;

  // The branches check the value before they look at seen. An unreadable first line therefore does
  // not use up the slot: after "a=setup:xyz", a later "a=setup:active" is still taken. An
  // unreadable repeat is dropped, not kept raw.
  if (key == "mid") {
    if (v.empty()) return false;
    if (seen.mid) return keepRaw();
    seen.mid = true;
    m.mid = std::string(v);
  } else if (key == "ice-ufrag") {
    if (v.empty()) return false;
    if (seen.ufrag) return keepRaw();
    seen.ufrag = true;
    m.ice.ufrag = std::string(v);
  } else if (key == "ice-pwd") {
    if (v.empty()) return false;
    if (seen.pwd) return keepRaw();
    seen.pwd = true;
    m.ice.pwd = std::string(v);
  } else if (key == "ice-options") {
    if (v.empty()) return false;
    if (seen.iceOptions) return keepRaw();
    seen.iceOptions = true;
    m.iceOptions = std::string(v);
  } else if (key == "fingerprint") {
    auto fingerprint = fingerprintFrom(v);
    if (!fingerprint) return false;
    // RFC 8122 5 allows one line per hash function; the first is the one we check against.
    if (m.fingerprint) return keepRaw();
    m.fingerprint = std::move(*fingerprint);
  } else if (key == "setup") {
    auto role = setupFrom(v);
    if (!role) return false;
    if (seen.setup) return keepRaw();
    seen.setup = true;
    m.setup = *role;
  } else if (key == "rtcp") {
    if (v.empty()) return false;
    if (seen.rtcp) return keepRaw();
    seen.rtcp = true;
    m.rtcp = std::string(v);
  } else if (key == "rtpmap") {
    // List attributes such as rtpmap, fmtp, rtcp-fb, ssrc, candidate and extmap are appended in
    // the order they arrive, and duplicates are not merged.
    auto map = rtpMapFrom(v);
    if (!map) return false;
    m.rtpMaps.push_back(std::move(*map));
  } else if (key == "fmtp") {
    auto [format, parameters] = splitFirst(v);
    if (format.empty()) return false;
    m.fmtps.push_back(Fmtp{std::string(format), std::string(parameters)});
  } else if (key == "rtcp-fb") {
    auto [format, feedback] = splitFirst(v);
    if (format.empty() || feedback.empty()) return false;
    m.rtcpFeedbacks.push_back(RtcpFeedback{std::string(format), std::string(feedback)});
  } else if (key == "msid") {
    std::vector<std::string_view> fields = splitFields(v);
    // The track id is optional and is stored as "" when absent; writeSection then leaves it out.
    if (fields.empty() || fields.size() > 2) return false;
    // RFC 8830 2 allows several msid lines (one per stream); the first names our track.
    if (seen.msid) return keepRaw();
    seen.msid = true;
    m.msid = Msid{std::string(fields[0]), fields.size() == 2 ? std::string(fields[1]) : ""};
  } else if (key == "ssrc") {
    auto line = ssrcFrom(v);
    if (!line) return false;
    m.ssrcs.push_back(std::move(*line));
  } else if (key == "candidate") {
    if (v.empty()) return false;
    // The key was split off at the colon by parseSdp, so the prefix is put back here. Stored
    // candidates hold the full "candidate:..." text, and writeSection puts just "a=" in front.
    m.candidates.push_back("candidate:" + std::string(v));
  } else if (key == "sctp-port") {
    auto port = parseNumber<uint16_t>(v);
    if (!port) return false;
    if (seen.sctpPort) return keepRaw();
    seen.sctpPort = true;
    m.sctpPort = *port;
  } else if (key == "max-message-size") {
    auto size = parseNumber<uint64_t>(v);
    if (!size) return false;
    if (seen.maxMessageSize) return keepRaw();
    seen.maxMessageSize = true;
    m.maxMessageSize = *size;
  } else if (key == "extmap") {
    auto map = extmapFrom(v);
    if (!map) return false;
    m.extmaps.push_back(std::move(*map));
  } else {
    return keepRaw();
  }
  return true;
}

// Works like applyMediaAttribute for lines ahead of the first m= line, with a shorter list of
// known keys; others, such as a session-level direction, are kept raw. The ICE, fingerprint and
// setup values stored here are the fallbacks that SessionDescription's lookup methods use for
// sections without their own.
bool applySessionAttribute(SessionDescription& d, SeenOnce& seen, std::string_view key,
                           std::optional<std::string_view> value) {
  auto keepRaw = [&] {
    d.otherAttributes.push_back(
        Attribute{std::string(key), value ? std::optional<std::string>(*value) : std::nullopt});
    return true;
  };
  if (key == "ice-lite" && !value) {
    d.iceLite = true;
    return true;
  }
  if (key == "extmap-allow-mixed" && !value) {
    d.extmapAllowMixed = true;
    return true;
  }
  if (!value) return keepRaw();
  std::string_view v = *value;

  if (key == "group") {
    auto [semantics, mids] = splitFirst(v);
    // Other group semantics and any BUNDLE line after a filled one stay raw, so bundleMids holds
    // the mids of a single line. For "BUNDLE 0 1" it becomes "0" and "1".
    if (semantics != "BUNDLE" || !d.bundleMids.empty()) return keepRaw();
    for (std::string_view mid : splitFields(mids)) d.bundleMids.emplace_back(mid);
    // "a=group:BUNDLE" with no mids carries nothing; keep it raw so it round-trips.
    if (d.bundleMids.empty()) return keepRaw();
  } else if (key == "ice-ufrag") {
    if (v.empty()) return false;
    if (seen.ufrag) return keepRaw();
    seen.ufrag = true;
    d.ice.ufrag = std::string(v);
  } else if (key == "ice-pwd") {
    if (v.empty()) return false;
    if (seen.pwd) return keepRaw();
    seen.pwd = true;
    d.ice.pwd = std::string(v);
  } else if (key == "ice-options") {
    if (v.empty()) return false;
    if (seen.iceOptions) return keepRaw();
    seen.iceOptions = true;
    d.iceOptions = std::string(v);
  } else if (key == "fingerprint") {
    auto fingerprint = fingerprintFrom(v);
    if (!fingerprint) return false;
    if (d.fingerprint) return keepRaw();
    d.fingerprint = std::move(*fingerprint);
  } else if (key == "setup") {
    auto role = setupFrom(v);
    if (!role) return false;
    if (seen.setup) return keepRaw();
    seen.setup = true;
    d.setup = *role;
  } else {
    return keepRaw();
  }
  return true;
}

// Unlike a bad attribute, a bad m= line fails the whole parse: the attributes after it would
// otherwise have no section, or land in the previous one.
util::Result<MediaSection> mediaLineFrom(std::string_view value) {
  std::vector<std::string_view> fields = splitFields(value);
  // RFC 8866 5.14: m=<media> <port>[/<number of ports>] <proto> <fmt> ...
  if (fields.size() < 4) return util::fail("sdp: malformed m= line");
  MediaSection section;
  section.kind = std::string(fields[0]);
  // For "9/2" the port text is "9". Without a slash find returns npos, and substr takes the whole
  // field.
  std::string_view portText = fields[1].substr(0, fields[1].find('/'));
  auto port = parseNumber<uint16_t>(portText);
  if (!port) return util::fail("sdp: malformed m= line");
  section.port = *port;
  section.proto = std::string(fields[2]);
  for (size_t i = 3; i < fields.size(); ++i) section.formats.emplace_back(fields[i]);
  return section;
}

util::Result<Origin> originFrom(std::string_view value) {
  std::vector<std::string_view> fields = splitFields(value);
  if (fields.size() != 6) return util::fail("sdp: malformed o= line");
  return Origin{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                std::string(fields[3]), std::string(fields[4]), std::string(fields[5])};
}

}  // namespace

// Reads the text in one pass. Everything kept is copied into strings, so the result does not
// depend on the buffer behind text.
util::Result<SessionDescription> parseSdp(std::string_view text) {
  if (text.size() > kMaxSdpBytes) return util::fail("sdp: description too large");

  SessionDescription description;
  SeenOnce sessionSeen;
  SeenOnce mediaSeen;
  bool sawVersion = false;
  bool sawOrigin = false;
  // Null until the first m= line, then the section being filled. It is set again after every
  // push_back, because growing the vector may move the sections and leave an old pointer dangling.
  MediaSection* current = nullptr;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line end is read too. pos then becomes one past the size, which ends
    // the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // RFC 8866 5: <type>=<value>, type a single lower-case letter. Anything else is noise.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') continue;
    char type = line[0];
    std::string_view value = line.substr(2);

    // This check comes after blank and noise lines are skipped, so such lines may come ahead of
    // v=0, but the first real line must be exactly that.
    if (!sawVersion) {
      if (type != 'v' || value != "0") return util::fail("sdp: does not start with v=0");
      sawVersion = true;
      continue;
    }

    if (type == 'm') {
      // Checked before the new section is added, so exactly kMaxMediaSections sections are
      // accepted and one more fails the parse.
      if (description.media.size() == kMaxMediaSections) {
        return util::fail("sdp: too many media sections");
      }
      auto section = mediaLineFrom(value);
      if (!section) return section.error();
      description.media.push_back(std::move(section.value()));
      current = &description.media.back();
      // Once-only attributes are counted per section; without this reset, the second section's mid
      // would be taken for a repeat of the first's.
      mediaSeen = SeenOnce{};
      continue;
    }

    if (type == 'a') {
      size_t colon = value.find(':');
      std::string_view key = value.substr(0, colon);
      std::optional<std::string_view> attributeValue;
      // "a=key:" gives an empty value and "a=key" gives none. The difference is kept so that the
      // raw attribute is written back with or without its colon.
      if (colon != std::string_view::npos) attributeValue = value.substr(colon + 1);
      if (key.empty()) continue;
      if (current) {
        // The result is not needed: when it is false nothing was stored in the model, which is
        // what dropping the line means.
        applyMediaAttribute(*current, mediaSeen, key, attributeValue);
      } else {
        applySessionAttribute(description, sessionSeen, key, attributeValue);
      }
      continue;
    }

    // After the first m= line everything that is not an attribute belongs to the section, so a
    // late o=, s= or t= does not touch the session fields. The first c= fills connection and
    // further ones are kept raw.
    if (current) {
      if (type == 'c' && current->connection.empty()) {
        current->connection = std::string(value);
      } else {
        current->otherLines.emplace_back(line);
      }
      continue;
    }

    switch (type) {
      case 'o': {
        // The first origin counts. A repeat is kept raw without being read, so a malformed one
        // does not fail the parse.
        if (sawOrigin) {
          description.otherLines.emplace_back(line);
          break;
        }
        auto origin = originFrom(value);
        if (!origin) return origin.error();
        description.origin = std::move(origin.value());
        sawOrigin = true;
        break;
      }
      case 's':
        description.sessionName = std::string(value);
        break;
      case 't':
        description.timing = std::string(value);
        break;
      default:
        // Session-level c=, b=, i= and similar lines are stored whole, type letter included,
        // because writeSdp sorts them by that letter.
        description.otherLines.emplace_back(line);
    }
  }

  // Reached with no version only when the text was empty or held nothing but noise. Missing s= and
  // t= lines are accepted and leave the model's defaults "-" and "0 0".
  if (!sawVersion) return util::fail("sdp: does not start with v=0");
  if (!sawOrigin) return util::fail("sdp: missing o= line");
  return description;
}

namespace {

void writeLine(std::string& out, char type, std::string_view value) {
  out.push_back(type);
  out.push_back('=');
  out.append(value);
  out.append("\r\n");
}

// The colon is written even for an empty value, giving "a=key:", which parseSdp reads back as a
// present but empty value. Attributes without a value go through writeFlag.
void writeAttribute(std::string& out, std::string_view key, std::string_view value) {
  out.append("a=").append(key).push_back(':');
  out.append(value).append("\r\n");
}

void writeFlag(std::string& out, std::string_view key) {
  out.append("a=").append(key).append("\r\n");
}

void writeRaw(std::string& out, const Attribute& attribute) {
  if (attribute.value) {
    writeAttribute(out, attribute.key, *attribute.value);
  } else {
    writeFlag(out, attribute.key);
  }
}

void writeFingerprint(std::string& out, const Fingerprint& fingerprint) {
  writeAttribute(out, "fingerprint", fingerprint.algorithm + " " + fingerprint.value);
}

std::string rtpMapText(const RtpMap& map) {
  // to_string takes the uint8_t payload type as an integer, so 111 is written as digits and not as
  // a character.
  std::string text = std::to_string(map.payloadType) + " " + map.encoding + "/" +
                     std::to_string(map.clockRate);
  if (map.channels != 0) text += "/" + std::to_string(map.channels);
  return text;
}

bool lineTypeIn(const std::string& line, std::string_view types) {
  return !line.empty() && types.find(line[0]) != std::string_view::npos;
}

// A raw session attribute with the key of one the model reads is a later repeat (the model took
// the first line) or a value it could not read; it must be written after the modelled value so
// that the first line still wins when the text is read again. Sections write their raw
// attributes last anyway.
bool repeatsModelledSessionAttribute(const Attribute& attribute) {
  const std::string& key = attribute.key;
  return key == "group" || key == "ice-ufrag" || key == "ice-pwd" || key == "ice-options" ||
         key == "fingerprint" || key == "setup";
}

// Writes one section with its m= line first, since the parser assigns whatever follows to that
// section. Empty strings, None and unset optionals produce no line.
void writeSection(std::string& out, const MediaSection& m) {
  std::string mediaLine = m.kind + " " + std::to_string(m.port) + " " + m.proto;
  for (const std::string& format : m.formats) mediaLine += " " + format;
  writeLine(out, 'm', mediaLine);
  // RFC 8866 5: i= comes before c=, b= and k= after it.
  for (const std::string& line : m.otherLines) {
    if (lineTypeIn(line, "i")) out.append(line).append("\r\n");
  }
  if (!m.connection.empty()) writeLine(out, 'c', m.connection);
  // The same test negated, so the two passes together write each line once and keep the relative
  // order within each pass.
  for (const std::string& line : m.otherLines) {
    if (!lineTypeIn(line, "i")) out.append(line).append("\r\n");
  }

  if (!m.rtcp.empty()) writeAttribute(out, "rtcp", m.rtcp);
  if (!m.ice.ufrag.empty()) writeAttribute(out, "ice-ufrag", m.ice.ufrag);
  if (!m.ice.pwd.empty()) writeAttribute(out, "ice-pwd", m.ice.pwd);
  if (!m.iceOptions.empty()) writeAttribute(out, "ice-options", m.iceOptions);
  if (m.fingerprint) writeFingerprint(out, *m.fingerprint);
  if (m.setup != SetupRole::None) writeAttribute(out, "setup", toString(m.setup));
  if (!m.mid.empty()) writeAttribute(out, "mid", m.mid);
  for (const Extmap& map : m.extmaps) {
    std::string text = std::to_string(map.id);
    if (!map.direction.empty()) text += "/" + map.direction;
    text += " " + map.uri;
    if (!map.attributes.empty()) text += " " + map.attributes;
    writeAttribute(out, "extmap", text);
  }
  if (m.direction != Direction::None) writeFlag(out, toString(m.direction));
  if (m.msid) {
    std::string text = m.msid->streamId;
    if (!m.msid->trackId.empty()) text += " " + m.msid->trackId;
    writeAttribute(out, "msid", text);
  }
  if (m.rtcpMux) writeFlag(out, "rtcp-mux");

  // Each rtpmap is followed by its fmtp and rtcp-fb lines; lines naming no mapped payload type
  // ("*", static types without an rtpmap) come after all of them.
  std::vector<bool> fmtpWritten(m.fmtps.size(), false);
  std::vector<bool> feedbackWritten(m.rtcpFeedbacks.size(), false);
  // Formats are compared as text: payload type 96 collects the lines whose format is "96", while
  // "*" is left for the loops below. The written flags keep a line from appearing twice when two
  // rtpmaps share a payload type.
  for (const RtpMap& map : m.rtpMaps) {
    writeAttribute(out, "rtpmap", rtpMapText(map));
    std::string format = std::to_string(map.payloadType);
    for (size_t i = 0; i < m.fmtps.size(); ++i) {
      if (fmtpWritten[i] || m.fmtps[i].format != format) continue;
      fmtpWritten[i] = true;
      writeAttribute(out, "fmtp", m.fmtps[i].format + " " + m.fmtps[i].parameters);
    }
    for (size_t i = 0; i < m.rtcpFeedbacks.size(); ++i) {
      if (feedbackWritten[i] || m.rtcpFeedbacks[i].format != format) continue;
      feedbackWritten[i] = true;
      writeAttribute(out, "rtcp-fb", m.rtcpFeedbacks[i].format + " " + m.rtcpFeedbacks[i].feedback);
    }
  }
  for (size_t i = 0; i < m.fmtps.size(); ++i) {
    if (!fmtpWritten[i]) {
      writeAttribute(out, "fmtp", m.fmtps[i].format + " " + m.fmtps[i].parameters);
    }
  }
  for (size_t i = 0; i < m.rtcpFeedbacks.size(); ++i) {
    if (!feedbackWritten[i]) {
      writeAttribute(out, "rtcp-fb", m.rtcpFeedbacks[i].format + " " + m.rtcpFeedbacks[i].feedback);
    }
  }

  for (const SsrcAttribute& line : m.ssrcs) {
    std::string text = std::to_string(line.ssrc) + " " + line.attribute;
    if (!line.value.empty()) text += ":" + line.value;
    writeAttribute(out, "ssrc", text);
  }
  // Tests whether the optional is set, not its value, so a port of 0 that was read is written as
  // well.
  if (m.sctpPort) writeAttribute(out, "sctp-port", std::to_string(*m.sctpPort));
  if (m.maxMessageSize) writeAttribute(out, "max-message-size", std::to_string(*m.maxMessageSize));
  // Raw attributes follow the modelled ones, so a second mid kept raw comes after the one the
  // model took and is again treated as the repeat.
  for (const Attribute& attribute : m.otherAttributes) writeRaw(out, attribute);
  for (const std::string& candidate : m.candidates) {
    out.append("a=").append(candidate).append("\r\n");
  }
  if (m.endOfCandidates) writeFlag(out, "end-of-candidates");
}

}  // namespace

std::string writeSdp(const SessionDescription& d) {
  std::string out;
  // A rough guess to save reallocations, 3072 bytes for two sections, and not a limit; the string
  // grows when needed.
  out.reserve(1024 + 1024 * d.media.size());
  writeLine(out, 'v', "0");
  const Origin& o = d.origin;
  writeLine(out, 'o', o.username + " " + o.sessionId + " " + o.sessionVersion + " " + o.netType +
                          " " + o.addrType + " " + o.address);
  writeLine(out, 's', d.sessionName);
  // RFC 8866 5: i, u, e, p, c and b come before t=; r, z and k after it.
  for (const std::string& line : d.otherLines) {
    if (lineTypeIn(line, "iuepcb")) out.append(line).append("\r\n");
  }
  writeLine(out, 't', d.timing);
  for (const std::string& line : d.otherLines) {
    if (!lineTypeIn(line, "iuepcb")) out.append(line).append("\r\n");
  }

  if (!d.bundleMids.empty()) {
    std::string group = "BUNDLE";
    for (const std::string& mid : d.bundleMids) group += " " + mid;
    writeAttribute(out, "group", group);
  }
  // Raw attributes keep their order; from the first repeat of a modelled one on, they follow the
  // modelled values.
  const auto firstRepeat =
      std::find_if(d.otherAttributes.begin(), d.otherAttributes.end(), repeatsModelledSessionAttribute);
  // With raw attributes msid-semantic, ice-ufrag and foo, firstRepeat is ice-ufrag: msid-semantic
  // is written here, ice-ufrag and foo after the modelled values. Without a repeat firstRepeat is
  // the end, so all are written here and the second loop does nothing.
  for (auto it = d.otherAttributes.begin(); it != firstRepeat; ++it) writeRaw(out, *it);
  if (d.extmapAllowMixed) writeFlag(out, "extmap-allow-mixed");
  if (d.iceLite) writeFlag(out, "ice-lite");
  if (!d.ice.ufrag.empty()) writeAttribute(out, "ice-ufrag", d.ice.ufrag);
  if (!d.ice.pwd.empty()) writeAttribute(out, "ice-pwd", d.ice.pwd);
  if (!d.iceOptions.empty()) writeAttribute(out, "ice-options", d.iceOptions);
  if (d.fingerprint) writeFingerprint(out, *d.fingerprint);
  if (d.setup != SetupRole::None) writeAttribute(out, "setup", toString(d.setup));
  for (auto it = firstRepeat; it != d.otherAttributes.end(); ++it) writeRaw(out, *it);

  // Sections must come last, because the parser would give any session line written after an m=
  // line to that section.
  for (const MediaSection& section : d.media) writeSection(out, section);
  return out;
}

}  // namespace rtc::sdp
