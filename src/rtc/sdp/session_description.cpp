/*
 * Gives the enums their SDP words and answers lookups on a parsed description. Searches scan in
 * order and return a pointer to the first match, which stays valid only while the vector it points
 * into is unchanged. The last three methods choose between a section's own value and the
 * session's.
 */
#include "rtc/sdp/session_description.h"

namespace rtc::sdp {

// These words are written to the SDP and must match what directionFrom in the parser accepts.
std::string_view toString(Direction direction) {
  switch (direction) {
    case Direction::None:
      return "";
    case Direction::SendRecv:
      return "sendrecv";
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::Inactive:
      return "inactive";
  }
  return "";
}

std::string_view toString(SetupRole role) {
  switch (role) {
    case SetupRole::None:
      return "";
    case SetupRole::ActPass:
      return "actpass";
    case SetupRole::Active:
      return "active";
    case SetupRole::Passive:
      return "passive";
  }
  return "";
}

const RtpMap* MediaSection::rtpMap(uint8_t payloadType) const {
  for (const RtpMap& map : rtpMaps) {
    if (map.payloadType == payloadType) return &map;
  }
  return nullptr;
}

const Fmtp* MediaSection::fmtp(std::string_view format) const {
  for (const Fmtp& entry : fmtps) {
    if (entry.format == format) return &entry;
  }
  return nullptr;
}

// An empty mid matches the first section without a mid.
const MediaSection* SessionDescription::findMid(std::string_view mid) const {
  for (const MediaSection& section : media) {
    if (section.mid == mid) return &section;
  }
  return nullptr;
}

const MediaSection* SessionDescription::findKind(std::string_view kind) const {
  for (const MediaSection& section : media) {
    // Sections with port 0 are skipped, so a later live one of the same kind is found.
    if (section.kind == kind && !section.rejected()) return &section;
  }
  return nullptr;
}

IceCredentials SessionDescription::iceCredentials(const MediaSection& section) const {
  // RFC 8839 5.4: ufrag and pwd at media level override the session level, each on its own.
  IceCredentials result;
  // A section with its own ufrag but no pwd gets the session's pwd.
  result.ufrag = section.ice.ufrag.empty() ? ice.ufrag : section.ice.ufrag;
  result.pwd = section.ice.pwd.empty() ? ice.pwd : section.ice.pwd;
  return result;
}

std::optional<Fingerprint> SessionDescription::fingerprintFor(const MediaSection& section) const {
  return section.fingerprint ? section.fingerprint : fingerprint;
}

SetupRole SessionDescription::setupFor(const MediaSection& section) const {
  return section.setup != SetupRole::None ? section.setup : setup;
}

}  // namespace rtc::sdp
