// Descriptions in the shape a pion-based LiveKit server writes them (attribute order, ice-lite,
// session-level fingerprint, msid-semantic without a space), written by hand for the tests.
#pragma once

#include <string>
#include <string_view>

namespace rtc::sdp::testing {

// Stands at session level in the three descriptions below, so a reader of a media section has to
// fall back to the session to find it. The builder tests use a different one for our side, which
// shows up an answer that echoes the server's.
inline constexpr std::string_view kServerFingerprint =
    "A5:4D:CA:18:25:30:BB:1D:6D:13:2C:DE:D6:23:7B:2E:D9:1E:3F:72:1F:CB:19:71:17:44:94:D6:49:3C:9D:5C";

// The server's answer to our publisher offer (data section + Opus sendonly section).
inline std::string pionAnswer() {
  // Fingerprint and transport values sit at different levels here: the fingerprint belongs to the
  // session, while ICE credentials and the setup role are written in each section. Tests rely on
  // mid 0 being the data section with the passive role and a maximum message size of 1073741823,
  // and on mid 1 mapping payload type 111 to Opus with no RED beside it. The audio direction is
  // recvonly, the mirror of the sendonly section we offer.
  return "v=0\r\n"
         "o=- 7382917561102938475 1724774400 IN IP4 0.0.0.0\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=msid-semantic:WMS*\r\n"
         "a=fingerprint:sha-256 " +
         std::string(kServerFingerprint) +
         "\r\n"
         "a=ice-lite\r\n"
         "a=extmap-allow-mixed\r\n"
         "a=group:BUNDLE 0 1\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=setup:passive\r\n"
         "a=mid:0\r\n"
         "a=sendrecv\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:1073741823\r\n"
         "a=ice-ufrag:pQwErTyUiOpAsDfG\r\n"
         "a=ice-pwd:zXcVbNmLkJhGfDsAqWeRtYuIoPlKjHgF\r\n"
         "a=candidate:2856361290 1 udp 2130706431 203.0.113.7 7882 typ host ufrag pQwErTyUiOpAsDfG\r\n"
         "a=candidate:1425366011 1 tcp 1671430143 203.0.113.7 7881 typ host tcptype passive\r\n"
         "a=end-of-candidates\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=setup:passive\r\n"
         "a=mid:1\r\n"
         "a=ice-ufrag:pQwErTyUiOpAsDfG\r\n"
         "a=ice-pwd:zXcVbNmLkJhGfDsAqWeRtYuIoPlKjHgF\r\n"
         "a=rtcp-mux\r\n"
         "a=rtcp-rsize\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1;usedtx=1\r\n"
         "a=recvonly\r\n";
}

// The server's offer on the subscriber peer connection with one audio and one video track from
// other participants besides its data section.
inline std::string pionOfferWithMedia() {
  // Three bundled sections share one set of ICE credentials: data as mid 0, audio as mid 1 and
  // video as mid 2. The audio lists RED as 63 ahead of Opus as 111, and the video lists VP8 as 96
  // ahead of its retransmission format 97, so an answer that simply kept the first format would
  // choose RED. Tests expect 111 and 96 back. The data section has no max-message-size line, and
  // some rtcp-fb lines end in a space, which the parser has to accept; keep both when editing.
  return "v=0\r\n"
         "o=- 4215775240449105457 1724774401 IN IP4 0.0.0.0\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=msid-semantic:WMS*\r\n"
         "a=fingerprint:sha-256 " +
         std::string(kServerFingerprint) +
         "\r\n"
         "a=ice-lite\r\n"
         "a=extmap-allow-mixed\r\n"
         "a=group:BUNDLE 0 1 2\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=setup:actpass\r\n"
         "a=mid:0\r\n"
         "a=sendrecv\r\n"
         "a=sctp-port:5000\r\n"
         "a=ice-ufrag:LkJhGfDsAqWeRtYu\r\n"
         "a=ice-pwd:MnBvCxZaSdFgHjKlPoIuYtReWqAsDfGh\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=setup:actpass\r\n"
         "a=mid:1\r\n"
         "a=ice-ufrag:LkJhGfDsAqWeRtYu\r\n"
         "a=ice-pwd:MnBvCxZaSdFgHjKlPoIuYtReWqAsDfGh\r\n"
         "a=rtcp-mux\r\n"
         "a=rtcp-rsize\r\n"
         "a=rtpmap:63 red/48000/2\r\n"
         "a=fmtp:63 111/111\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "a=rtcp-fb:111 transport-cc\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=ssrc:2417382094 cname:PA_rT5yU7iO9pQ2\r\n"
         "a=ssrc:2417382094 msid:PA_rT5yU7iO9pQ2|TR_AMkd82jsLq0c TR_AMkd82jsLq0c\r\n"
         "a=ssrc:2417382094 mslabel:PA_rT5yU7iO9pQ2|TR_AMkd82jsLq0c\r\n"
         "a=ssrc:2417382094 label:TR_AMkd82jsLq0c\r\n"
         "a=msid:PA_rT5yU7iO9pQ2|TR_AMkd82jsLq0c TR_AMkd82jsLq0c\r\n"
         "a=sendonly\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=setup:actpass\r\n"
         "a=mid:2\r\n"
         "a=ice-ufrag:LkJhGfDsAqWeRtYu\r\n"
         "a=ice-pwd:MnBvCxZaSdFgHjKlPoIuYtReWqAsDfGh\r\n"
         "a=rtcp-mux\r\n"
         "a=rtcp-rsize\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "a=rtcp-fb:96 goog-remb \r\n"
         "a=rtcp-fb:96 ccm fir\r\n"
         "a=rtcp-fb:96 nack \r\n"
         "a=rtcp-fb:96 nack pli\r\n"
         "a=rtpmap:97 rtx/90000\r\n"
         "a=fmtp:97 apt=96\r\n"
         "a=ssrc-group:FID 3316520983 1208715211\r\n"
         "a=ssrc:3316520983 cname:PA_rT5yU7iO9pQ2\r\n"
         "a=ssrc:1208715211 cname:PA_rT5yU7iO9pQ2\r\n"
         "a=msid:PA_rT5yU7iO9pQ2|TR_VCx81nWq3ZfT TR_VCx81nWq3ZfT\r\n"
         "a=sendonly\r\n";
}

// The usual subscriber offer with auto-subscribe off: the data section alone.
inline std::string pionOfferDataOnly() {
  // Carries the same session id as the offer with media and a session version one lower, as two
  // offers of one session would. The text a=setup:actpass must stay in it exactly once, because a
  // test replaces the first occurrence to play an active offerer; a second section with that line
  // would keep the old role. The data section's ICE credentials are also those of the offer with
  // media, and the maximum message size is left out here too.
  return "v=0\r\n"
         "o=- 4215775240449105457 1724774400 IN IP4 0.0.0.0\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=msid-semantic:WMS*\r\n"
         "a=fingerprint:sha-256 " +
         std::string(kServerFingerprint) +
         "\r\n"
         "a=ice-lite\r\n"
         "a=extmap-allow-mixed\r\n"
         "a=group:BUNDLE 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=setup:actpass\r\n"
         "a=mid:0\r\n"
         "a=sendrecv\r\n"
         "a=sctp-port:5000\r\n"
         "a=ice-ufrag:LkJhGfDsAqWeRtYu\r\n"
         "a=ice-pwd:MnBvCxZaSdFgHjKlPoIuYtReWqAsDfGh\r\n";
}

}  // namespace rtc::sdp::testing
