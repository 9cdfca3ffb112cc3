/*
 * Converts ICE candidates between their text line, their JSON wrapper and the structs, and
 * computes the priorities and random credentials an agent needs. A line is cut into views of the
 * caller's text, its eight fixed fields are checked in order, then the trailing name/value pairs
 * are read; the first bad field ends the parse with an error. Formatting goes the other way
 * through the toString functions. The JSON functions carry the candidate line as an opaque string,
 * so it still has to go through the line parser. Nothing here keeps state between calls.
 */
#include "rtc/ice/ice_candidate.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/random.h"
#include "util/text.h"

namespace rtc::ice {
namespace {

constexpr size_t kMaxFoundationSize = 32;  // RFC 8839 5.1: foundation = 1*32 ice-char
constexpr uint32_t kMaxComponent = 256;    // RFC 8839 5.1: component-id = 1*3 digit, 1..256
// Both lengths exceed the ICE minimums of 4 characters for the ufrag and 22 for the password.
constexpr size_t kUfragSize = 8;
constexpr size_t kPwdSize = 24;
// Position is the 6-bit value that selects the character, so the table must keep exactly 64
// entries to match the 0x3F mask in generateIceCredentials().
constexpr char kIceChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isIceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The views point into text and are valid only as long as its buffer. Runs of blanks count as one
// separator, so no token is empty.
std::vector<std::string_view> splitTokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // After trailing blanks start equals i at the end of the text, and no token is added.
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Accepts a token only if all of it is a number that fits T: "12a" stops early and 70000 overflows
// a uint16_t, so both give nullopt. from_chars also refuses a leading plus sign, blanks and, for
// unsigned types, a minus sign.
template <typename T>
std::optional<T> parseNumber(std::string_view text, size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<IceCandidateType> parseType(std::string_view text) {
  if (text == "host") return IceCandidateType::Host;
  if (text == "srflx") return IceCandidateType::ServerReflexive;
  if (text == "prflx") return IceCandidateType::PeerReflexive;
  if (text == "relay") return IceCandidateType::Relay;
  return std::nullopt;
}

std::optional<IceTcpType> parseTcpType(std::string_view text) {
  if (text == "active") return IceTcpType::Active;
  if (text == "passive") return IceTcpType::Passive;
  if (text == "so") return IceTcpType::SimultaneousOpen;
  return std::nullopt;
}

// These values land in the top byte of the priority, so the type outweighs local preference and
// component.
uint32_t typePreference(IceCandidateType type) {
  switch (type) {
    case IceCandidateType::Host:
      return 126;
    case IceCandidateType::PeerReflexive:
      return 110;
    case IceCandidateType::ServerReflexive:
      return 100;
    case IceCandidateType::Relay:
      return 0;
  }
  return 0;
}

}  // namespace

bool IceCandidate::isMdns() const {
  constexpr std::string_view kSuffix = ".local";
  // Strictly longer, so the bare suffix without a host label does not count as a name.
  return address.size() > kSuffix.size() &&
         util::equalsIgnoreCase(std::string_view(address).substr(address.size() - kSuffix.size()), kSuffix);
}

// The line parser stores the address unchecked; text that is not a usable address shows up here as
// nullopt.
std::optional<Endpoint> IceCandidate::endpoint() const {
  auto parsed = parseIpAddress(address, port);
  if (!parsed) return std::nullopt;
  return parsed.value();
}

util::Result<IceCandidate> parseIceCandidate(std::string_view text) {
  constexpr std::string_view kPrefix = "candidate:";
  // The prefix is optional. An SDP "a=" in front is not removed and fails as a foundation, since
  // '=' is not an ICE character.
  if (text.size() >= kPrefix.size() && util::equalsIgnoreCase(text.substr(0, kPrefix.size()), kPrefix))
    text.remove_prefix(kPrefix.size());
  std::vector<std::string_view> tokens = splitTokens(text);
  auto bad = [&](const char* what) { return util::fail(std::string("candidate: bad ") + what); };
  // Foundation, component, transport, priority, address, port, "typ" and the type itself: this
  // check makes the fixed indexes 0 to 7 below valid.
  if (tokens.size() < 8) return util::fail("candidate: too few fields");

  IceCandidate candidate;
  std::string_view foundation = tokens[0];
  if (foundation.empty() || foundation.size() > kMaxFoundationSize) return bad("foundation");
  for (char c : foundation)
    if (!isIceChar(c)) return bad("foundation");
  candidate.foundation = foundation;

  auto component = parseNumber<uint32_t>(tokens[1], 3);
  // Three digits still allow 257 to 999, hence the range check after parsing.
  if (!component || *component == 0 || *component > kMaxComponent) return bad("component");
  candidate.component = *component;

  // Case is ignored for the transport only; "typ", the type and the extension names must match
  // exactly.
  if (util::equalsIgnoreCase(tokens[2], "udp")) {
    candidate.transport = IceTransport::Udp;
  } else if (util::equalsIgnoreCase(tokens[2], "tcp")) {
    candidate.transport = IceTransport::Tcp;
  } else {
    return bad("transport");
  }

  // Ten digits can exceed 32 bits; parseNumber rejects 4294967296 as overflow. Zero is accepted.
  auto priority = parseNumber<uint32_t>(tokens[3], 10);
  if (!priority) return bad("priority");
  candidate.priority = *priority;

  candidate.address = tokens[4];
  auto port = parseNumber<uint16_t>(tokens[5], 5);
  if (!port) return bad("port");
  candidate.port = *port;

  if (tokens[6] != "typ") return bad("type");
  auto type = parseType(tokens[7]);
  if (!type) return bad("type");
  candidate.type = *type;

  // Extensions come as name/value pairs (RFC 8839 5.1: extension-att-name SP extension-att-value).
  if ((tokens.size() - 8) % 2 != 0) return util::fail("candidate: extension without a value");
  // The even count checked above keeps i + 1 in range. Unknown names are skipped together with
  // their value, and a repeated name overwrites the earlier one.
  for (size_t i = 8; i < tokens.size(); i += 2) {
    std::string_view name = tokens[i];
    std::string_view value = tokens[i + 1];
    if (name == "raddr") {
      candidate.relatedAddress = value;
    } else if (name == "rport") {
      auto relatedPort = parseNumber<uint16_t>(value, 5);
      if (!relatedPort) return bad("rport");
      candidate.relatedPort = *relatedPort;
    } else if (name == "tcptype") {
      auto tcpType = parseTcpType(value);
      if (!tcpType) return bad("tcptype");
      // On a UDP candidate the value must still be a known one, but it is not stored.
      if (candidate.transport == IceTransport::Tcp) candidate.tcpType = *tcpType;
    } else if (name == "ufrag") {
      candidate.ufrag = value;
    }
  }
  // Checked after the loop because tcptype may stand anywhere among the extensions.
  if (candidate.transport == IceTransport::Tcp && candidate.tcpType == IceTcpType::None)
    return util::fail("candidate: TCP candidate without tcptype");
  return candidate;
}

const char* toString(IceCandidateType type) {
  switch (type) {
    case IceCandidateType::Host:
      return "host";
    case IceCandidateType::ServerReflexive:
      return "srflx";
    case IceCandidateType::PeerReflexive:
      return "prflx";
    case IceCandidateType::Relay:
      return "relay";
  }
  return "host";
}

const char* toString(IceTcpType type) {
  switch (type) {
    case IceTcpType::None:
      return "";
    case IceTcpType::Active:
      return "active";
    case IceTcpType::Passive:
      return "passive";
    case IceTcpType::SimultaneousOpen:
      return "so";
  }
  return "";
}

// The ufrag is not written, so it is lost when a parsed candidate is formatted again. A TCP
// candidate needs its tcpType set for parseIceCandidate() to accept the result.
std::string formatIceCandidate(const IceCandidate& candidate) {
  std::string text = "candidate:" + candidate.foundation + " " + std::to_string(candidate.component) +
                     (candidate.transport == IceTransport::Udp ? " udp " : " tcp ") +
                     std::to_string(candidate.priority) + " " + candidate.address + " " +
                     std::to_string(candidate.port) + " typ " + toString(candidate.type);
  // A related port without a related address is left out.
  if (!candidate.relatedAddress.empty())
    text += " raddr " + candidate.relatedAddress + " rport " + std::to_string(candidate.relatedPort);
  if (candidate.transport == IceTransport::Tcp && candidate.tcpType != IceTcpType::None)
    text += std::string(" tcptype ") + toString(candidate.tcpType);
  return text;
}

// ordered_json keeps the insertion order of the keys. Unset optionals are written as null rather
// than omitted.
std::string toCandidateInitJson(const IceCandidateInit& init) {
  nlohmann::ordered_json json;
  json["candidate"] = init.candidate;
  json["sdpMid"] = init.sdpMid ? nlohmann::ordered_json(*init.sdpMid) : nlohmann::ordered_json(nullptr);
  json["sdpMLineIndex"] =
      init.sdpMLineIndex ? nlohmann::ordered_json(*init.sdpMLineIndex) : nlohmann::ordered_json(nullptr);
  json["usernameFragment"] =
      init.usernameFragment ? nlohmann::ordered_json(*init.usernameFragment) : nlohmann::ordered_json(nullptr);
  // replace: invalid UTF-8 becomes U+FFFD instead of an exception.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

util::Result<IceCandidateInit> parseCandidateInitJson(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which must be tested before any
  // other access.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return util::fail("candidate init: not JSON");
  if (!json.is_object()) return util::fail("candidate init: not an object");

  IceCandidateInit init;
  // A missing key and null both succeed and leave out untouched; any other non-string is an error.
  auto readString = [&](const char* key, std::optional<std::string>& out) -> util::Error {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return {};
    if (!it->is_string()) return util::fail(std::string("candidate init: ") + key + " is not a string");
    out = it->get<std::string>();
    return {};
  };
  std::optional<std::string> candidate;
  if (util::Error error = readString("candidate", candidate)) return error;
  // A missing candidate becomes an empty string, so callers cannot tell the two apart.
  init.candidate = candidate.value_or("");
  if (util::Error error = readString("sdpMid", init.sdpMid)) return error;
  if (util::Error error = readString("usernameFragment", init.usernameFragment)) return error;

  auto index = json.find("sdpMLineIndex");
  if (index != json.end() && !index->is_null()) {
    // The type test must come first, because get() throws on a string or object. Unsigned values
    // beyond the int64_t range convert to negative ones and are refused by the same test.
    if (!index->is_number_integer() || index->get<int64_t>() < 0 || index->get<int64_t>() > 0xFFFF)
      return util::fail("candidate init: sdpMLineIndex is not a 16-bit unsigned number");
    init.sdpMLineIndex = static_cast<uint16_t>(index->get<int64_t>());
  }
  return init;
}

// Host with local preference 65535 and component 1 gives 2113929216 + 16776960 + 255 = 2130706431.
// The component must lie in 1 to 256, or the last term leaves its low byte.
uint32_t computeCandidatePriority(IceCandidateType type, uint16_t localPreference, uint32_t component) {
  return (typePreference(type) << 24) + (static_cast<uint32_t>(localPreference) << 8) + (256 - component);
}

uint16_t tcpLocalPreference(IceTcpType tcpType, uint16_t otherPreference) {
  uint16_t direction = 0;
  switch (tcpType) {
    case IceTcpType::Active:
      direction = 6;
      break;
    case IceTcpType::Passive:
      direction = 4;
      break;
    case IceTcpType::SimultaneousOpen:
      direction = 2;
      break;
    case IceTcpType::None:
      break;
  }
  // The direction takes the top 3 bits and the other preference the low 13, with higher bits
  // masked off. Active with 8191 gives 49152 + 8191 = 57343, so direction always decides before
  // the other preference.
  return static_cast<uint16_t>((direction << 13) + (otherPreference & 0x1FFF));
}

IceCredentials generateIceCredentials() {
  // 64 symbols: the low 6 bits of a uniform byte are uniform, no rejection needed.
  auto draw = [](size_t count) {
    std::string text;
    while (text.size() < count) {
      uint32_t word = util::randomU32();
      // Each 32-bit word supplies four characters, lowest byte first, so the ufrag takes two words
      // and the password six. A byte of 0x41 masks to 1 and yields 'B'.
      for (int i = 0; i < 4 && text.size() < count; ++i) text.push_back(kIceChars[(word >> (8 * i)) & 0x3F]);
    }
    return text;
  };
  return {draw(kUfragSize), draw(kPwdSize)};
}

uint64_t generateTieBreaker() {
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(util::randomU32()) << 32 | util::randomU32();
}

}  // namespace rtc::ice
