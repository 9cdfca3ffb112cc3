/*
 * Checks what is read out of a remote description once it is parsed: the Opus and RED payload
 * types, the data channel limits, and the ICE, DTLS and role values of a section. Most tests join
 * a few SDP lines to a shared session head, parse them with mustParse and compare one lookup per
 * row. The lookups take a parsed description and a mid, or search for the data section themselves.
 * Several tests end with the server-style answer, to show that the rules hold on a full
 * description too.
 */
#include "rtc/sdp/sdp_negotiation.h"

#include <gtest/gtest.h>

#include <string>

#include "rtc/sdp/pion_descriptions.h"
#include "rtc/sdp/must_parse.h"
#include "rtc/sdp/sdp_text.h"

namespace rtc::sdp {
namespace {

using test::mustParse;

// Ends before any media section, so lines joined directly to it count as session attributes until
// the first m= line. It has no ICE, fingerprint or setup values, which lets a test decide what is
// missing.
const std::string kHead = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

// A format counts when its section has the asked mid and is not rejected, the media line lists it,
// and its rtpmap says Opus, in any letter case, at 48000 Hz with two channels. An rtpmap that
// leaves out the channel count means one channel and does not match.
TEST(OpusPayloadType, PicksFirstFormatMappedToOpus48kStereo) {
  struct Case {
    const char* name;
    std::string section;
    std::optional<uint8_t> expected;
  };
  // In the format order row both 96 and 111 map to Opus. The rtpmap of 111 is written first, but
  // 96 leads the media line, so 96 is the answer.
  const Case cases[] = {
      {"pion answer", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=rtpmap:111 opus/48000/2\r\n", 111},
      {"other case and type", "m=audio 9 UDP/TLS/RTP/SAVPF 109\r\na=mid:1\r\na=rtpmap:109 OPUS/48000/2\r\n",
       109},
      {"format order decides",
       "m=audio 9 UDP/TLS/RTP/SAVPF 96 111\r\na=mid:1\r\n"
       "a=rtpmap:111 opus/48000/2\r\na=rtpmap:96 Opus/48000/2\r\n",
       96},
      {"red before opus",
       "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:1\r\n"
       "a=rtpmap:63 red/48000/2\r\na=rtpmap:111 opus/48000/2\r\n",
       111},
      {"rtpmap for an unlisted format",
       "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:1\r\na=rtpmap:111 opus/48000/2\r\n", std::nullopt},
      {"one channel", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=rtpmap:111 opus/48000\r\n",
       std::nullopt},
      {"other clock", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=rtpmap:111 opus/16000/2\r\n",
       std::nullopt},
      {"rejected", "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=rtpmap:111 opus/48000/2\r\n",
       std::nullopt},
      {"other mid", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=rtpmap:111 opus/48000/2\r\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opusPayloadType(mustParse(kHead + c.section), "1"), c.expected) << c.name;
  }
  EXPECT_EQ(opusPayloadType(mustParse(testing::pionAnswer()), "1"), 111);
}

// RED is taken only when the answer prefers it, over the Opus the answer chose, as a browser
// sending with the answer's first format would.
TEST(RedPayloadType, OnlyWhenTheAnswerPrefersRedOverItsOpus) {
  struct Case {
    const char* name;
    std::string section;
    std::optional<uint8_t> expected;
  };
  // The fmtp of RED lists the payload type of each block it carries; here a redundant and a
  // primary block are both Opus as 111.
  const std::string red = "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n";
  const std::string opus = "a=rtpmap:111 opus/48000/2\r\n";
  // Each block named in the fmtp must be the Opus type passed in, and there may be more than two.
  // So 111/111/111 is taken, while 109/109, 111/0 and 111/ with its empty last block are not. In
  // the rows without a value the caller is left with plain Opus.
  const Case cases[] = {
      {"LiveKit's answer: red first, over 111", "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:1\r\n" + red + opus, 63},
      {"other type and case, three blocks",
       "m=audio 9 UDP/TLS/RTP/SAVPF 96 111\r\na=mid:1\r\na=rtpmap:96 RED/48000/2\r\na=fmtp:96 111/111/111\r\n" + opus,
       96},
      {"opus first: plain Opus", "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\na=mid:1\r\n" + red + opus, std::nullopt},
      {"answer without red: plain Opus", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n" + opus, std::nullopt},
      {"red over another codec, then opus",
       "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:1\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 109/109\r\n" + opus,
       std::nullopt},
      {"red mixing blocks",
       "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:1\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/0\r\n" + opus,
       std::nullopt},
      {"red with an empty block",
       "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:1\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/\r\n" + opus,
       std::nullopt},
      {"red without fmtp", "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:1\r\na=rtpmap:63 red/48000/2\r\n" + opus,
       std::nullopt},
      {"red at another clock",
       "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:1\r\na=rtpmap:63 red/8000/1\r\na=fmtp:63 111/111\r\n" + opus,
       std::nullopt},
      {"red listed but not mapped", "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:1\r\n" + opus, std::nullopt},
      {"rejected", "m=audio 0 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:1\r\n" + red + opus, std::nullopt},
  };
  for (const Case& c : cases) {
    // The last argument is the Opus type already chosen from the same answer, which is 111 in each
    // row.
    EXPECT_EQ(redPayloadType(mustParse(kHead + c.section), "1", 111), c.expected) << c.name;
  }
  // The server-style answer lists Opus alone, so there is no RED to take.
  EXPECT_EQ(redPayloadType(mustParse(testing::pionAnswer()), "1", 111), std::nullopt);
}

TEST(DataSectionValues, FallBackToRfcDefaults) {
  struct Case {
    const char* name;
    std::string sections;
    uint64_t maxMessageSize;
    uint16_t sctpPort;
  };
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
  // A missing maximum message size reads as 65535, but an explicit 0 is passed on as 0, so callers
  // must treat 0 as no limit and not as a size. In the last row the rejected section's size of 1
  // is skipped and the 2 of the next section is used; its port is absent and falls back to 5000.
  const Case cases[] = {
      {"both present", data + "a=sctp-port:5001\r\na=max-message-size:262144\r\n", 262144, 5001},
      {"both absent", data, 65535, 5000},
      {"zero means unlimited", data + "a=max-message-size:0\r\n", 0, 5000},
      {"no data section", "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n", 65535, 5000},
      {"rejected data section skipped",
       "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\na=max-message-size:1\r\n" +
           std::string("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"
                       "a=max-message-size:2\r\n"),
       2, 5000},
  };
  for (const Case& c : cases) {
    SessionDescription d = mustParse(kHead + c.sections);
    EXPECT_EQ(remoteMaxMessageSize(d), c.maxMessageSize) << c.name;
    EXPECT_EQ(remoteSctpPort(d), c.sctpPort) << c.name;
  }
  EXPECT_EQ(remoteMaxMessageSize(mustParse(testing::pionAnswer())), 1073741823u);
}

TEST(RemoteTransport, TakesSectionValuesOverSessionValues) {
  // Mid 0 brings no transport values of its own. Mid 1 brings a ufrag, a fingerprint and a role,
  // but deliberately no password.
  SessionDescription d = mustParse(
      kHead +
      "a=ice-ufrag:sessUfrag\r\na=ice-pwd:sessPwd\r\na=fingerprint:sha-256 AA:BB\r\n"
      "a=setup:passive\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:1\r\na=ice-ufrag:ownUfrag\r\n"
      "a=fingerprint:sha-384 CC:DD\r\na=setup:active\r\n");

  auto atSession = remoteTransport(d, "0");
  ASSERT_TRUE(atSession.ok());
  EXPECT_EQ(atSession->ice, (IceCredentials{"sessUfrag", "sessPwd"}));
  EXPECT_EQ(atSession->fingerprint, (Fingerprint{"sha-256", "AA:BB"}));
  EXPECT_EQ(atSession->setup, SetupRole::Passive);

  auto mixed = remoteTransport(d, "1");
  ASSERT_TRUE(mixed.ok());
  // The fallback works value by value: the section's own ufrag is paired with the session's
  // password.
  EXPECT_EQ(mixed->ice, (IceCredentials{"ownUfrag", "sessPwd"}));
  EXPECT_EQ(mixed->fingerprint, (Fingerprint{"sha-384", "CC:DD"}));
  EXPECT_EQ(mixed->setup, SetupRole::Active);

  // The reverse mix of levels, as the server writes it: credentials and role from the section,
  // fingerprint from the session.
  auto pion = remoteTransport(mustParse(testing::pionAnswer()), "0");
  ASSERT_TRUE(pion.ok());
  EXPECT_EQ(pion->fingerprint.value, testing::kServerFingerprint);
  EXPECT_EQ(pion->ice.ufrag, "pQwErTyUiOpAsDfG");
  EXPECT_EQ(pion->setup, SetupRole::Passive);
}

TEST(RemoteTransport, FailsWhenSomethingIsMissing) {
  const std::string complete = "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 AA\r\n";
  const std::string section = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* mid;
  };
  // The first row has complete values but asks for a mid that does not exist. The others each
  // leave out one of the three values a transport cannot do without.
  const Case cases[] = {
      {"unknown mid", kHead + complete + section, "9"},
      {"no ufrag", kHead + "a=ice-pwd:p\r\na=fingerprint:sha-256 AA\r\n" + section, "0"},
      {"no pwd", kHead + "a=ice-ufrag:u\r\na=fingerprint:sha-256 AA\r\n" + section, "0"},
      {"no fingerprint", kHead + "a=ice-ufrag:u\r\na=ice-pwd:p\r\n" + section, "0"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(remoteTransport(mustParse(c.text), c.mid).ok()) << c.name;
  }
  // The full set succeeds, so the failures above come from what was left out. It has no setup line
  // either, which shows that a missing role is not an error.
  EXPECT_TRUE(remoteTransport(mustParse(kHead + complete + section), "0").ok());
}

}  // namespace
}  // namespace rtc::sdp
