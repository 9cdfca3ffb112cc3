// SDP text to model and back (RFC 8866).
//
// parseSdp accepts CRLF or bare LF line ends, skips blank lines and lines that are not
// "<letter>=<value>", keeps unknown lines and attributes raw, and drops a known attribute whose
// value it cannot read (an rtpmap with a bad payload type, a non-numeric sctp-port, ...): such a
// value is never half-trusted. It fails only when the text is not an SDP at all: too large, not
// starting with v=0, a malformed o= or m= line, or too many sections.
//
// writeSdp writes every field of the model in the order browsers and pion use, one CRLF-ended
// line each. The model is trusted: fields come from parseSdp or from the builders, which refuse
// line breaks in their inputs.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rtc/sdp/session_description.h"
#include "util/error.h"

namespace rtc::sdp {

// The server drops signalling messages over 2 MiB, so no description it sends can be larger.
inline constexpr size_t kMaxSdpBytes = 2 * 1024 * 1024;
// Far above any room we join (auto-subscribe is off); bounds the work one description can cause.
inline constexpr size_t kMaxMediaSections = 1024;

util::Result<SessionDescription> parseSdp(std::string_view text);

std::string writeSdp(const SessionDescription& description);

}  // namespace rtc::sdp
