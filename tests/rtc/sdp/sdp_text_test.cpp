/*
 * Checks the SDP parser and writer against each other and against fixed texts. Whole descriptions
 * are parsed, written and parsed again and must give an equal model, while hand-written texts pin
 * which lines fill typed fields, which are kept raw and which vanish. The helper that parses
 * reports a failure but still hands back an empty model, so tests that index into the media list
 * assert its size first. The last tests cover input that must be refused outright and the limit on
 * media sections.
 */
#include "rtc/sdp/sdp_text.h"

#include <gtest/gtest.h>

#include <string>

#include "rtc/sdp/pion_descriptions.h"

namespace rtc::sdp {
namespace {

// Drops each CR wherever it stands, so "v=0\r\ns=-\r\n" becomes "v=0\ns=-\n".
std::string withBareLf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// Uses EXPECT rather than ASSERT because a fatal gtest assertion can only stand in a function that
// returns void. After a failed parse the test goes on with a default model.
SessionDescription parsed(const std::string& text) {
  auto result = parseSdp(text);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
  return result.ok() ? result.value() : SessionDescription{};
}

// The model survives write → parse unchanged, and the text is the same with LF or CRLF ends.
class PionRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(PionRoundTrip, ModelSurvivesWriteAndBareLf) {
  SessionDescription first = parsed(GetParam());
  // Keeps the test from passing on nothing: two empty models would compare equal below.
  ASSERT_FALSE(first.media.empty());
  EXPECT_EQ(parsed(writeSdp(first)), first);
  EXPECT_EQ(parsed(withBareLf(GetParam())), first);
  // Shows that no session-level line of these texts fell back to the raw list, which the equality
  // checks alone would not reveal.
  EXPECT_TRUE(first.otherLines.empty());
}

INSTANTIATE_TEST_SUITE_P(Descriptions, PionRoundTrip,
                         ::testing::Values(testing::pionAnswer(), testing::pionOfferWithMedia(),
                                           testing::pionOfferDataOnly()));

// Session and media level are checked apart, because the same attribute may stand at either level
// and the model has to remember which.
TEST(ParseSdp, ReadsPionAnswer) {
  SessionDescription d = parsed(testing::pionAnswer());
  EXPECT_EQ(d.origin.sessionId, "7382917561102938475");
  EXPECT_EQ(d.origin.address, "0.0.0.0");
  EXPECT_TRUE(d.iceLite);
  EXPECT_TRUE(d.extmapAllowMixed);
  EXPECT_EQ(d.bundleMids, (std::vector<std::string>{"0", "1"}));
  ASSERT_TRUE(d.fingerprint);
  EXPECT_EQ(d.fingerprint->algorithm, "sha-256");
  EXPECT_EQ(d.fingerprint->value, testing::kServerFingerprint);
  // An attribute the model has no field for is kept as a pair of name and value.
  EXPECT_EQ(d.otherAttributes, (std::vector<Attribute>{{"msid-semantic", "WMS*"}}));

  ASSERT_EQ(d.media.size(), 2u);
  const MediaSection& data = d.media[0];
  EXPECT_EQ(data.kind, "application");
  EXPECT_EQ(data.port, 9);
  EXPECT_EQ(data.proto, "UDP/DTLS/SCTP");
  EXPECT_EQ(data.formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_EQ(data.connection, "IN IP4 0.0.0.0");
  EXPECT_EQ(data.setup, SetupRole::Passive);
  EXPECT_EQ(data.direction, Direction::SendRecv);
  EXPECT_EQ(data.sctpPort, 5000);
  EXPECT_EQ(data.maxMessageSize, 1073741823u);
  EXPECT_EQ(data.ice, (IceCredentials{"pQwErTyUiOpAsDfG", "zXcVbNmLkJhGfDsAqWeRtYuIoPlKjHgF"}));
  ASSERT_EQ(data.candidates.size(), 2u);
  // Candidates stay unparsed text, with the "candidate:" prefix but without the leading "a=".
  EXPECT_EQ(data.candidates[1],
            "candidate:1425366011 1 tcp 1671430143 203.0.113.7 7881 typ host tcptype passive");
  EXPECT_TRUE(data.endOfCandidates);
  // The fingerprint of this text is a session attribute. The parser leaves the section's own field
  // empty instead of copying the value down.
  EXPECT_FALSE(data.fingerprint);

  const MediaSection& audio = d.media[1];
  EXPECT_EQ(audio.mid, "1");
  EXPECT_EQ(audio.direction, Direction::RecvOnly);
  EXPECT_TRUE(audio.rtcpMux);
  // The text "111 opus/48000/2" splits into payload type, encoding name, clock rate and channel
  // count.
  EXPECT_EQ(audio.rtpMaps, (std::vector<RtpMap>{{111, "opus", 48000, 2}}));
  EXPECT_EQ(audio.fmtps, (std::vector<Fmtp>{{"111", "minptime=10;useinbandfec=1;usedtx=1"}}));
  // A flag attribute without a colon has nullopt as its value, so the writer can tell it from a
  // name followed by an empty value.
  EXPECT_EQ(audio.otherAttributes, (std::vector<Attribute>{{"rtcp-rsize", std::nullopt}}));
}

TEST(ParseSdp, ReadsPionOfferMediaAttributes) {
  SessionDescription d = parsed(testing::pionOfferWithMedia());
  ASSERT_EQ(d.media.size(), 3u);
  const MediaSection& audio = d.media[1];
  // Formats keep the order of the m= line, which expresses preference in SDP; 63 comes before 111
  // and must not be sorted behind it.
  EXPECT_EQ(audio.formats, (std::vector<std::string>{"63", "111"}));
  ASSERT_TRUE(audio.msid);
  // The msid value splits at the space only. The "|" belongs to the stream ID.
  EXPECT_EQ(audio.msid->streamId, "PA_rT5yU7iO9pQ2|TR_AMkd82jsLq0c");
  EXPECT_EQ(audio.msid->trackId, "TR_AMkd82jsLq0c");
  ASSERT_EQ(audio.ssrcs.size(), 4u);
  // Only the name is cut off an ssrc line at its first colon; the value contains a space and is
  // kept whole.
  EXPECT_EQ(audio.ssrcs[1], (SsrcAttribute{2417382094u, "msid",
                                           "PA_rT5yU7iO9pQ2|TR_AMkd82jsLq0c TR_AMkd82jsLq0c"}));
  ASSERT_EQ(audio.extmaps.size(), 2u);
  // An extmap line may carry a direction after the ID and extra attributes after the URI. This one
  // has neither, so both strings are empty.
  EXPECT_EQ(audio.extmaps[0], (Extmap{1, "", "urn:ietf:params:rtp-hdrext:ssrc-audio-level", ""}));
  EXPECT_EQ(audio.rtcpFeedbacks, (std::vector<RtcpFeedback>{{"111", "transport-cc"}}));

  const MediaSection& video = d.media[2];
  EXPECT_EQ(video.rtcpFeedbacks.size(), 4u);
  EXPECT_EQ(video.rtcpFeedbacks[0].feedback, "goog-remb ");  // pion's trailing space is kept
  EXPECT_EQ(video.otherAttributes,
            (std::vector<Attribute>{{"rtcp-rsize", std::nullopt},
                                    {"ssrc-group", "FID 3316520983 1208715211"}}));
}

TEST(WriteSdp, EndsEveryLineWithCrlf) {
  // Starting from bare LF makes sure the CRs seen below come from the writer and were not carried
  // over from the input.
  std::string text = writeSdp(parsed(withBareLf(testing::pionOfferWithMedia())));
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.ends_with("\r\n"));
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      // The test for i > 0 comes first, since i - 1 would wrap around for an LF at index 0.
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
    if (text[i] == '\r') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
    }
  }
}

// Noise and values we cannot read are dropped or kept raw; the rest of the description stands.
TEST(ParseSdp, ToleratesNoiseAndDropsUnreadableValues) {
  // One text holds many separate defects. In the rtpmap lines, 128 is above the 7-bit payload type
  // limit of 127, PCMU has no clock rate, "x" is no number and G722 has a clock rate of 0; only
  // the line for 111 can be read.
  SessionDescription d = parsed(
      "\n"
      "v=0\n"
      "o=- 1 2 IN IP4 127.0.0.1\n"
      "s=-\n"
      "this line is not sdp\n"
      "b=AS:30\n"
      "t=0 0\n"
      "x=future line type\n"
      "a=group:LS 0 1\n"
      "a=ice-ufrag:sessUfrag\n"
      "m=audio 9/2 UDP/TLS/RTP/SAVPF 111 0\n"
      "i=first audio\n"
      "c=IN IP4 0.0.0.0\n"
      "c=IN IP4 192.0.2.1\n"
      "a=mid:a\n"
      "a=mid:b\n"
      "a=rtpmap:111 opus/48000/2\n"
      "a=rtpmap:128 bad/8000\n"
      "a=rtpmap:0 PCMU\n"
      "a=rtpmap:x PCMA/8000\n"
      "a=rtpmap:9 G722/0\n"
      "a=setup:sideways\n"
      "a=sctp-port:99999\n"
      "a=max-message-size:-1\n"
      "a=ssrc:notanumber cname:x\n"
      "a=extmap:0 urn:zero-id\n"
      "a=extmap:2/sideways urn:bad-direction\n"
      "a=fingerprint:sha-256\n"
      "a=sendonly\n"
      "a=recvonly\n"
      "a=x-custom:1\n"
      "a=:novalue\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
      "a=mid:d\n");
  // Lines of the form "letter=value" without a field are kept in their order. The line that lacks
  // this form is gone altogether.
  EXPECT_EQ(d.otherLines, (std::vector<std::string>{"b=AS:30", "x=future line type"}));
  // Only a BUNDLE group fills bundleMids; the LS group has other semantics and goes to the raw
  // attributes.
  EXPECT_TRUE(d.bundleMids.empty());
  EXPECT_EQ(d.otherAttributes, (std::vector<Attribute>{{"group", "LS 0 1"}}));
  ASSERT_EQ(d.media.size(), 2u);
  const MediaSection& m = d.media[0];
  // The port field "9/2" also carries a port count; just the 9 before the slash is taken.
  EXPECT_EQ(m.port, 9);
  EXPECT_EQ(m.connection, "IN IP4 0.0.0.0");
  // The first c= line fills the connection field, and the second is kept raw so that it is not
  // lost on writing.
  EXPECT_EQ(m.otherLines, (std::vector<std::string>{"i=first audio", "c=IN IP4 192.0.2.1"}));
  EXPECT_EQ(m.mid, "a");
  EXPECT_EQ(m.rtpMaps, (std::vector<RtpMap>{{111, "opus", 48000, 2}}));
  // An unreadable value leaves the field at its default and, as the raw list below shows, is not
  // kept there either.
  EXPECT_EQ(m.setup, SetupRole::None);
  // 99999 does not fit a port, which ends at 65535.
  EXPECT_FALSE(m.sctpPort);
  EXPECT_FALSE(m.maxMessageSize);
  EXPECT_TRUE(m.ssrcs.empty());
  EXPECT_TRUE(m.extmaps.empty());
  EXPECT_FALSE(m.fingerprint);
  EXPECT_EQ(m.direction, Direction::SendOnly);
  // Repeats of a modelled attribute land here because the first one holds the field: "b" after mid
  // "a", recvonly after sendonly. The line "a=:novalue" has an empty name and is dropped.
  EXPECT_EQ(m.otherAttributes, (std::vector<Attribute>{{"mid", "b"}, {"recvonly", std::nullopt},
                                                      {"x-custom", "1"}}));
  // The section has no ufrag of its own, so the lookup falls back to the one of the session.
  EXPECT_EQ(d.iceCredentials(m).ufrag, "sessUfrag");
  EXPECT_EQ(d.media[1].mid, "d");

  // What was kept comes back out in the right places.
  SessionDescription again = parsed(writeSdp(d));
  // Equality also covers the raw lists, so a line written into the wrong section would fail here.
  EXPECT_EQ(again, d);
}

// The model takes the first of repeated session attributes and keeps the rest raw; written out
// again, those must stay behind the first, or the next reader takes a different value, and the
// raw attributes must keep their order (both found by the SDP fuzzer).
TEST(WriteSdp, RepeatedSessionAttributesStayBehindTheFirst) {
  // Each modelled attribute appears twice with different values, so a change of order on writing
  // changes the model. The raw x-first and x-last enclose the repeats and show whether the raw
  // attributes keep their order.
  const SessionDescription d = parsed(
      "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
      "a=x-first\na=fingerprint\n"
      "a=group:BUNDLE 0\na=group:BUNDLE 1\n"
      "a=ice-ufrag:first\na=ice-ufrag:second\n"
      "a=ice-pwd:firstpasswordfirstpassword\na=ice-pwd:secondpasswordsecondpass\n"
      "a=ice-options:trickle\na=ice-options:renomination\n"
      "a=fingerprint:sha-256 AA:BB\na=fingerprint:sha-1 CC:DD\n"
      "a=setup:active\na=setup:passive\n"
      "a=x-last\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:0\n");
  // The bare "a=fingerprint" near the top has no value and does not count as the first, so the
  // sha-256 line takes the field.
  ASSERT_TRUE(d.fingerprint);
  EXPECT_EQ(d.fingerprint->algorithm, "sha-256");
  EXPECT_EQ(d.ice.ufrag, "first");
  EXPECT_EQ(d.setup, SetupRole::Active);
  EXPECT_EQ(d.bundleMids, std::vector<std::string>{"0"});

  // If "group:BUNDLE 1" were written ahead of "group:BUNDLE 0", the second parse would give
  // bundleMids of "1" and the models would differ.
  EXPECT_EQ(parsed(writeSdp(d)), d);
}

// An empty value is unreadable like any other: it is dropped, and does not hide a good line after
// it (found by the SDP fuzzer: the empty line took the place, the good one was kept raw).
TEST(ParseSdp, DropsEmptyValuesOfModelledAttributes) {
  // ice-options is tried at session and at media level, since each level has its own field to
  // fill.
  const SessionDescription d = parsed(
      "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
      "a=ice-options:\na=ice-options:trickle\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:0\n"
      "a=rtcp:\na=rtcp:9 IN IP4 0.0.0.0\n"
      "a=ice-options:\na=ice-options:trickle\n");
  EXPECT_EQ(d.iceOptions, "trickle");
  ASSERT_EQ(d.media.size(), 1u);
  EXPECT_EQ(d.media[0].rtcp, "9 IN IP4 0.0.0.0");
  EXPECT_EQ(d.media[0].iceOptions, "trickle");
  // Both raw lists must be empty: the good line went into its field and the empty one left no
  // trace.
  EXPECT_TRUE(d.otherAttributes.empty());
  EXPECT_TRUE(d.media[0].otherAttributes.empty());
  EXPECT_EQ(parsed(writeSdp(d)), d);
}

TEST(ParseSdp, RefusesWhatIsNotAnSdp) {
  // A complete session part, so that a case built on it can only be refused for the line it adds.
  const std::string origin = "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // The numeric cases sit at or just past a limit: 65536 is one above the largest port, and the
  // last text exceeds kMaxSdpBytes by its session part and the attribute name. The short origin
  // has five fields where SDP asks for six.
  const Case cases[] = {
      {"empty", ""},
      {"blank lines only", "\r\n\n"},
      {"other first line", "o=- 1 2 IN IP4 127.0.0.1\nv=0\n"},
      {"version 1", "v=1\no=- 1 2 IN IP4 127.0.0.1\n"},
      {"no origin", "v=0\ns=-\nt=0 0\n"},
      {"short origin", "v=0\no=- 1 2 IN IP4\n"},
      {"m= without formats", origin + "m=audio 9 UDP/TLS/RTP/SAVPF\n"},
      {"m= port too large", origin + "m=audio 65536 UDP/TLS/RTP/SAVPF 111\n"},
      {"m= port not a number", origin + "m=audio nine UDP/TLS/RTP/SAVPF 111\n"},
      {"m= negative port", origin + "m=audio -9 UDP/TLS/RTP/SAVPF 111\n"},
      {"too large", origin + "a=x:" + std::string(kMaxSdpBytes, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parseSdp(c.text).ok()) << c.name;
  }
}

// Tests both sides of the limit: exactly kMaxMediaSections sections parse, one more is refused.
// Each section takes 20 bytes here, so a much higher limit could make the first check fail on
// kMaxSdpBytes instead.
TEST(ParseSdp, BoundsTheNumberOfSections) {
  std::string text = "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\n";
  for (size_t i = 0; i < kMaxMediaSections; ++i) text += "m=audio 0 RTP/AVP 0\n";
  ASSERT_TRUE(parseSdp(text).ok());
  text += "m=audio 0 RTP/AVP 0\n";
  EXPECT_FALSE(parseSdp(text).ok());
}

}  // namespace
}  // namespace rtc::sdp
