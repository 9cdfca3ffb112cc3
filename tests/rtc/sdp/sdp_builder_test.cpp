/*
 * Checks the SDP text written for a publisher's offer and for the answer to a server's offer. The
 * parameter helpers give a valid starting point, and a test changes the part it is about before
 * building. One offer is compared as exact text; many other results go through mustBuild and then
 * mustParse, so that the checks read parsed fields and the builder's output also has to satisfy
 * the parser. Refusal tests look at the builder's result directly, since mustBuild would fail the
 * test on an error.
 */
#include "rtc/sdp/sdp_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "rtc/sdp/pion_descriptions.h"
#include "rtc/sdp/must_parse.h"
#include "rtc/sdp/sdp_text.h"

namespace rtc::sdp {
namespace {

// Differs from the server's fingerprint, so a builder that copied the offer's value into the
// answer would be caught.
constexpr std::string_view kOurFingerprint =
    "34:60:BE:31:20:1E:69:FE:DA:A0:EE:E8:B9:99:7F:5C:7C:29:99:FD:AF:E5:93:25:3C:D6:54:AF:4D:FA:D7:14";

// Both credentials have the shortest length the builder takes: 4 characters for the ufrag and 22
// for the password. They include a plus and a slash, which ICE allows beside letters and digits,
// so a check for alphanumerics alone would fail these tests.
LocalTransport ourTransport() {
  return LocalTransport{IceCredentials{"Ab3+", "QwYeOdHaFwPfHcPfOmXo/9"},
                        Fingerprint{"sha-256", std::string(kOurFingerprint)}};
}

OfferSection dataSection(std::string mid) {
  OfferSection section;
  section.kind = OfferSection::Kind::Data;
  section.mid = std::move(mid);
  return section;
}

// Redundancy keeps its default, and the exact-text test shows that this means an offer without
// RED.
OfferSection audioSection(std::string mid) {
  OfferSection section;
  section.kind = OfferSection::Kind::Audio;
  section.mid = std::move(mid);
  section.audio = AudioSender{"ST_k3J9sLm2Qx7a", "TR_p0Oi9Uy8Tr7e", 3735928559u, "vornix-cname"};
  return section;
}

// A valid offer for tests to edit. They reach the sections by index, so data must stay at 0 and
// audio at 1. The session id is 2 to the power 62 plus 1, which has its top bit clear and is
// therefore written unchanged.
PublisherOfferParams offerParams() {
  PublisherOfferParams params;
  params.origin = SessionOrigin{4611686018427387905u, 2};
  params.transport = ourTransport();
  params.maxMessageSize = 262144;
  params.sections = {dataSection("0"), audioSection("1")};
  return params;
}

// Reports a failed build without stopping the test and hands back an empty string, so a caller
// that goes on to parse it may add a second failure; the first message is the one to read.
std::string mustBuild(const util::Result<std::string>& result) {
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
  return result.ok() ? result.value() : std::string();
}

using test::mustParse;

TEST(PublisherOffer, WritesDataThenOpusFirstAudio) {
  // The comparison covers line order and line endings, so a change to the builder's layout has to
  // be made here as well. The transport lines are repeated in both sections although the two are
  // bundled, and Opus leads the audio formats because their order states the preference.
  const std::string expected =
      "v=0\r\n"
      "o=- 4611686018427387905 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "a=msid-semantic: WMS *\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Ab3+\r\n"
      "a=ice-pwd:QwYeOdHaFwPfHcPfOmXo/9\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 " + std::string(kOurFingerprint) + "\r\n"
      "a=setup:actpass\r\n"
      "a=mid:0\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 9 0 8\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Ab3+\r\n"
      "a=ice-pwd:QwYeOdHaFwPfHcPfOmXo/9\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 " + std::string(kOurFingerprint) + "\r\n"
      "a=setup:actpass\r\n"
      "a=mid:1\r\n"
      "a=sendonly\r\n"
      "a=msid:ST_k3J9sLm2Qx7a TR_p0Oi9Uy8Tr7e\r\n"
      "a=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "a=rtpmap:9 G722/8000\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\n"
      "a=ssrc:3735928559 cname:vornix-cname\r\n"
      "a=ssrc:3735928559 msid:ST_k3J9sLm2Qx7a TR_p0Oi9Uy8Tr7e\r\n";
  EXPECT_EQ(mustBuild(buildPublisherOffer(offerParams())), expected);
}

// With redundancy the audio section offers red/48000/2 over Opus first, and nothing else changes.
TEST(PublisherOffer, PutsRedOverOpusAheadOfOpusWhenAsked) {
  PublisherOfferParams params = offerParams();
  // The same offer without redundancy is the baseline that the edited text must match at the end.
  const std::string plain = mustBuild(buildPublisherOffer(params));
  params.sections[1].audio.redundancy = true;
  std::string text = mustBuild(buildPublisherOffer(params));

  const std::string redLine = "m=audio 9 UDP/TLS/RTP/SAVPF 63 111 9 0 8\r\n";
  const std::string redMaps = "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n";
  // These checks must stop the test, because the positions are used for replacing below and
  // std::string::replace throws when given npos.
  ASSERT_NE(text.find(redLine), std::string::npos) << text;
  ASSERT_NE(text.find(redMaps + "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"),
            std::string::npos) << text;
  // Taking out the two RED lines and putting back the plain format list must give the baseline
  // exactly, which proves that redundancy touches nothing else in the offer.
  text.replace(text.find(redMaps), redMaps.size(), "");
  text.replace(text.find(redLine), redLine.size(), "m=audio 9 UDP/TLS/RTP/SAVPF 111 9 0 8\r\n");
  EXPECT_EQ(text, plain);

  // What LiveKit's server reads of it (participant_sdp.go): a red codec whose fmtp names Opus's type.
  const SessionDescription parsed = mustParse(mustBuild(buildPublisherOffer(params)));
  // Index 1 is the audio section, since data comes first in the parameters.
  const MediaSection& audio = parsed.media[1];
  EXPECT_EQ(audio.formats.front(), "63");
  ASSERT_NE(audio.rtpMap(63), nullptr);
  EXPECT_EQ(*audio.rtpMap(63), (RtpMap{63, "red", 48000, 2}));
  ASSERT_NE(audio.fmtp("63"), nullptr);
  EXPECT_EQ(audio.fmtp("63")->parameters, "111/111");
}

TEST(PublisherOffer, ReofferKeepsEarlierSectionsAndAppends) {
  // The first offer has the data section alone with version 2. The second keeps that section in
  // place, appends audio and goes out as version 3 of the same session.
  PublisherOfferParams params = offerParams();
  params.sections = {dataSection("0")};
  SessionDescription first = mustParse(mustBuild(buildPublisherOffer(params)));

  params.origin.sessionVersion = 3;
  params.sections.push_back(audioSection("1"));
  SessionDescription second = mustParse(mustBuild(buildPublisherOffer(params)));

  ASSERT_EQ(second.media.size(), 2u);
  // Sections are matched by position across offers, so the earlier one must come out identical,
  // transport values included.
  EXPECT_EQ(second.media[0], first.media[0]);
  EXPECT_EQ(second.origin.sessionId, first.origin.sessionId);
  EXPECT_EQ(second.origin.sessionVersion, "3");
  EXPECT_EQ(second.bundleMids, (std::vector<std::string>{"0", "1"}));
}

TEST(PublisherOffer, WritesOptionalCandidatesAndMasksSessionIdTopBit) {
  PublisherOfferParams params = offerParams();
  // With its top bit cleared, 2 to the power 64 minus 1 becomes 2 to the power 63 minus 1, the
  // 9223372036854775807 expected below. This keeps the id within a signed 64-bit number for peers
  // that read it as one.
  params.origin.sessionId = UINT64_MAX;
  params.sections = {dataSection("0")};
  // Candidates are passed without the a= prefix and the line ending; the builder adds both.
  params.sections[0].candidates = {"candidate:1 1 udp 2130706431 192.0.2.10 50000 typ host"};
  params.sections[0].endOfCandidates = true;
  std::string text = mustBuild(buildPublisherOffer(params));
  EXPECT_NE(text.find("o=- 9223372036854775807 2 IN IP4"), std::string::npos);
  // The candidates close their section, followed by the end marker, and here the data section is
  // also the end of the text.
  EXPECT_TRUE(text.ends_with("a=candidate:1 1 udp 2130706431 192.0.2.10 50000 typ host\r\n"
                             "a=end-of-candidates\r\n"));
}

// Each row breaks one value of an offer that is otherwise valid, so the refusal can be put down to
// that value.
TEST(PublisherOffer, RefusesBadInputs) {
  struct Case {
    const char* name;
    void (*edit)(PublisherOfferParams&);
  };
  // Several rows sit one step outside a limit: 3 characters of ufrag where 4 pass, 21 and 257 of
  // password, 65 of stream id and 256 of cname. Line breaks are refused because SDP is made of
  // lines, and a break inside a value would end its line and start another attribute.
  const Case cases[] = {
      {"no sections", [](PublisherOfferParams& p) { p.sections.clear(); }},
      {"ufrag too short", [](PublisherOfferParams& p) { p.transport.ice.ufrag = "abc"; }},
      {"ufrag with space", [](PublisherOfferParams& p) { p.transport.ice.ufrag = "ab cd"; }},
      {"pwd too short", [](PublisherOfferParams& p) { p.transport.ice.pwd = std::string(21, 'a'); }},
      {"pwd too long", [](PublisherOfferParams& p) { p.transport.ice.pwd = std::string(257, 'a'); }},
      {"pwd with line break",
       [](PublisherOfferParams& p) {
         p.transport.ice.pwd.assign(22, 'a');  // not string + "...": a false -Warray-bounds in g++ 12
         p.transport.ice.pwd += "\r\na=x";
       }},
      {"no fingerprint", [](PublisherOfferParams& p) { p.transport.fingerprint.value.clear(); }},
      {"fingerprint not hex", [](PublisherOfferParams& p) { p.transport.fingerprint.value = "ZZ:01"; }},
      {"no algorithm", [](PublisherOfferParams& p) { p.transport.fingerprint.algorithm.clear(); }},
      {"empty mid", [](PublisherOfferParams& p) { p.sections[1].mid.clear(); }},
      {"mid with space", [](PublisherOfferParams& p) { p.sections[1].mid = "a b"; }},
      {"repeated mid", [](PublisherOfferParams& p) { p.sections[1].mid = "0"; }},
      {"two data sections", [](PublisherOfferParams& p) { p.sections[1] = dataSection("1"); }},
      {"empty track id", [](PublisherOfferParams& p) { p.sections[1].audio.trackId.clear(); }},
      {"track id with line break",
       [](PublisherOfferParams& p) { p.sections[1].audio.trackId = "TR_a\r\na=inject"; }},
      {"stream id too long",
       [](PublisherOfferParams& p) { p.sections[1].audio.streamId = std::string(65, 's'); }},
      {"empty cname", [](PublisherOfferParams& p) { p.sections[1].audio.cname.clear(); }},
      {"cname over 255", [](PublisherOfferParams& p) { p.sections[1].audio.cname = std::string(256, 'c'); }},
      {"candidate without prefix",
       [](PublisherOfferParams& p) { p.sections[0].candidates = {"1 1 udp 1 192.0.2.1 9 typ host"}; }},
      {"candidate with line break",
       [](PublisherOfferParams& p) { p.sections[0].candidates = {"candidate:1\r\na=setup:active"}; }},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that one edit does not carry over into the next.
    PublisherOfferParams params = offerParams();
    c.edit(params);
    EXPECT_FALSE(buildPublisherOffer(params).ok()) << c.name;
  }
}

// The session id and version are our own and have no relation to those in the offer being
// answered.
AnswerParams answerParams() {
  return AnswerParams{SessionOrigin{77, 1}, ourTransport(), 262144};
}

// The offer leaves the role open with actpass, and the answer takes the active one, which makes
// our side start the DTLS handshake.
TEST(Answer, AcceptsDataOnlyOfferAsActive) {
  SessionDescription offer = mustParse(testing::pionOfferDataOnly());
  SessionDescription answer = mustParse(mustBuild(buildAnswer(offer, answerParams())));

  EXPECT_EQ(answer.bundleMids, (std::vector<std::string>{"0"}));
  ASSERT_EQ(answer.media.size(), 1u);
  const MediaSection& data = answer.media[0];
  EXPECT_EQ(data.kind, "application");
  // Port 9 is the usual placeholder when ICE finds the real address. What matters is that it is
  // not 0, which would mean a rejected section.
  EXPECT_EQ(data.port, 9);
  EXPECT_EQ(data.proto, "UDP/DTLS/SCTP");
  EXPECT_EQ(data.formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_EQ(data.mid, "0");
  EXPECT_EQ(data.setup, SetupRole::Active);
  EXPECT_EQ(data.ice, ourTransport().ice);
  EXPECT_EQ(data.fingerprint, ourTransport().fingerprint);
  EXPECT_EQ(data.sctpPort, 5000);
  // This is our own limit from the parameters. The offer states none, so the value cannot have
  // come from there.
  EXPECT_EQ(data.maxMessageSize, 262144u);
  EXPECT_TRUE(data.candidates.empty());
}

// Media we do not use is accepted as inactive and not rejected: the port stays 9 and the mid stays
// in the bundle group. One codec is kept in each media section, with its parameters.
TEST(Answer, KeepsExtraMediaSectionsInactiveInOrderAndBundled) {
  SessionDescription offer = mustParse(testing::pionOfferWithMedia());
  SessionDescription answer = mustParse(mustBuild(buildAnswer(offer, answerParams())));

  EXPECT_EQ(answer.bundleMids, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(answer.media.size(), 3u);
  EXPECT_EQ(answer.media[0].kind, "application");

  const MediaSection& audio = answer.media[1];
  EXPECT_EQ(audio.kind, "audio");
  EXPECT_EQ(audio.mid, "1");
  EXPECT_EQ(audio.port, 9);
  EXPECT_EQ(audio.direction, Direction::Inactive);
  EXPECT_EQ(audio.setup, SetupRole::Active);
  EXPECT_TRUE(audio.rtcpMux);
  // RED comes first in the offer but would name Opus, which the answer leaves out.
  EXPECT_EQ(audio.formats, (std::vector<std::string>{"111"}));
  EXPECT_EQ(audio.rtpMaps, (std::vector<RtpMap>{{111, "opus", 48000, 2}}));
  EXPECT_EQ(audio.fmtps, (std::vector<Fmtp>{{"111", "minptime=10;useinbandfec=1"}}));
  // These identify the server's track in the offer. An inactive section of ours sends nothing, so
  // it must not repeat them.
  EXPECT_FALSE(audio.msid);
  EXPECT_TRUE(audio.ssrcs.empty());

  const MediaSection& video = answer.media[2];
  EXPECT_EQ(video.kind, "video");
  EXPECT_EQ(video.mid, "2");
  EXPECT_EQ(video.direction, Direction::Inactive);
  // The retransmission format 97 is left out along with its rtpmap. The last 0 is the channel
  // count of an rtpmap that names none.
  EXPECT_EQ(video.rtpMaps, (std::vector<RtpMap>{{96, "VP8", 90000, 0}}));
  // Bundled sections share one transport, so each must carry the same credentials and fingerprint,
  // and they must be ours.
  for (const MediaSection& section : answer.media) {
    EXPECT_EQ(section.ice, ourTransport().ice) << section.mid;
    EXPECT_EQ(section.fingerprint, ourTransport().fingerprint) << section.mid;
  }
}

TEST(Answer, RejectsWhatOneTransportCannotCarry) {
  // mid 0: rejected by the offerer; 1: unknown kind; 2: data (accepted); 3: second data section;
  // 4: audio outside the BUNDLE group; 5: audio (accepted).
  SessionDescription offer = mustParse(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:sha-256 " + std::string(testing::kServerFingerprint) + "\r\n"
      "a=group:BUNDLE 0 1 2 3 5\r\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
      "m=text 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:1\r\na=setup:actpass\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\na=setup:actpass\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:3\r\na=setup:actpass\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:4\r\na=setup:actpass\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0 8\r\na=mid:5\r\na=setup:actpass\r\n");
  // Mid 4 is well formed but missing from the group line, so it would need a transport of its own.
  // Mid 3 would be a second data section, where the one association is already taken by mid 2.
  SessionDescription answer = mustParse(mustBuild(buildAnswer(offer, answerParams())));

  // The first accepted mid of the offer's group becomes the tag (RFC 8843 7.3.1).
  EXPECT_EQ(answer.bundleMids, (std::vector<std::string>{"2", "5"}));
  ASSERT_EQ(answer.media.size(), 6u);
  // Indexed like the offer's sections, where 0 means rejected: just mids 2 and 5 are accepted.
  const uint16_t expectedPorts[] = {0, 0, 9, 0, 0, 9};
  for (size_t i = 0; i < answer.media.size(); ++i) {
    const MediaSection& section = answer.media[i];
    // An answer needs one section for each in the offer, in the same order, so a rejected section
    // keeps its place, mid and kind and is not dropped.
    EXPECT_EQ(section.mid, offer.media[i].mid);
    EXPECT_EQ(section.kind, offer.media[i].kind);
    EXPECT_EQ(section.port, expectedPorts[i]) << "mid " << section.mid;
    if (section.rejected()) {
      // A media line must still list formats when rejected, so the offered ones are returned,
      // while transport values are left out because nothing will run there.
      EXPECT_EQ(section.formats, offer.media[i].formats);
      EXPECT_TRUE(section.ice.ufrag.empty());
      EXPECT_FALSE(section.fingerprint);
    }
  }
  // A static payload type without an rtpmap is answered with the format alone.
  EXPECT_EQ(answer.media[5].formats, (std::vector<std::string>{"0"}));
  EXPECT_TRUE(answer.media[5].rtpMaps.empty());
}

TEST(Answer, AnswersPassiveToAnActiveOfferer) {
  std::string text = testing::pionOfferDataOnly();
  // 15 is the length of a=setup:actpass, so the whole attribute is replaced and its line ending is
  // kept.
  text.replace(text.find("a=setup:actpass"), 15, "a=setup:active");
  SessionDescription answer =
      mustParse(mustBuild(buildAnswer(mustParse(text), answerParams())));
  ASSERT_EQ(answer.media.size(), 1u);
  // DTLS needs one side of each role, so an offerer that insists on active leaves us passive.
  EXPECT_EQ(answer.media[0].setup, SetupRole::Passive);
}

TEST(Answer, RefusesOffersItCannotAnswer) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  struct Case {
    const char* name;
    std::string offer;
  };
  const Case cases[] = {
      {"section without mid", head + "a=group:BUNDLE 0\r\n" + data},
      {"repeated mid", head + "a=group:BUNDLE 0\r\n" + data + "a=mid:0\r\n" +
                           "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n"},
      {"nothing acceptable", head + "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n"},
      {"no sections", head},
      {"two sections, no bundle",
       head + data + "a=mid:0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:1\r\n"},
  };
  for (const Case& c : cases) {
    // The parser has to accept these texts, so that the refusal below is known to come from
    // buildAnswer.
    auto offer = parseSdp(c.offer);
    ASSERT_TRUE(offer.ok()) << c.name;
    EXPECT_FALSE(buildAnswer(offer.value(), answerParams()).ok()) << c.name;
  }

  // The offer is one the builder can answer, which leaves our 5-character password as the reason
  // to refuse. The limit on password length therefore holds for answers as it does for offers.
  AnswerParams badTransport = answerParams();
  badTransport.transport.ice.pwd = "short";
  EXPECT_FALSE(buildAnswer(mustParse(testing::pionOfferDataOnly()), badTransport).ok());
}

}  // namespace
}  // namespace rtc::sdp
