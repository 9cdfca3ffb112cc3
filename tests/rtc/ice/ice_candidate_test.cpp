/*
 * Checks the ICE candidate code from text to values and back: IP strings become endpoints,
 * candidate lines and their JSON wrapper become structs, and priorities and random credentials
 * follow set rules. The parsing tests walk tables, and SCOPED_TRACE puts the entry at hand into
 * the failure message. A parse result tests false on failure and then carries an error message, so
 * the loops use ASSERT_TRUE before they read the value. A failed ASSERT leaves the whole test and
 * skips the remaining entries, while a failed EXPECT lets the table go on.
 */
#include "rtc/ice/ice_candidate.h"

#include <gtest/gtest.h>

#include <set>

namespace rtc::ice {
namespace {

TEST(EndpointTest, ParsesAndFormats) {
  struct Case {
    const char* ip;
    uint16_t port;
    const char* formatted;  // null: must fail
  };
  // Port 0 is accepted, so a zero port is no sign of failure here. An IPv6 address goes in bare
  // and comes out in brackets, which keeps its own colons apart from the one before the port. Host
  // names are refused, not resolved.
  const Case cases[] = {
      {"127.0.0.1", 7882, "127.0.0.1:7882"},
      {"2001:db8::1", 443, "[2001:db8::1]:443"},
      {"::ffff:1.2.3.4", 1, "[::ffff:1.2.3.4]:1"},
      {"1.2.3.4", 0, "1.2.3.4:0"},
      {"[2001:db8::1]", 443, nullptr},  // brackets belong to the endpoint's text, not the address
      {"1.2.3.4:80", 80, nullptr},
      {"example.org", 80, nullptr},
      {"1.2.3", 80, nullptr},
      {"", 80, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto endpoint = parseIpAddress(c.ip, c.port);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(endpoint);
    } else {
      ASSERT_TRUE(endpoint) << endpoint.error().message();
      EXPECT_EQ(endpoint->toString(), c.formatted);
    }
  }
  EXPECT_EQ(Endpoint::fromV4({127, 0, 0, 1}, 7882), parseIpAddress("127.0.0.1", 7882).value());
  // Only the port differs, 7883 against 7882, so equality has to cover the port as well as the
  // address bytes.
  EXPECT_NE(Endpoint::fromV4({127, 0, 0, 1}, 7882), parseIpAddress("127.0.0.1", 7883).value());
}

TEST(IceCandidateTest, ParsesCandidateLines) {
  struct Case {
    const char* text;
    IceCandidate expected;
  };
  // Members left out keep their defaults, so the comparisons hold only while the default transport
  // matches "udp" and the default type matches "typ host". Changing either default breaks this
  // table.
  const IceCandidate host{.foundation = "1", .priority = 2130706431, .address = "127.0.0.1", .port = 7882};
  // Filled from a line that also carries generation, network-id and network-cost. Those extensions
  // leave no trace in the struct, whereas ufrag, raddr and rport do.
  const IceCandidate srflx{.foundation = "842163049",
                           .priority = 1677729535,
                           .address = "203.0.113.5",
                           .port = 50000,
                           .type = IceCandidateType::ServerReflexive,
                           .relatedAddress = "10.0.0.1",
                           .relatedPort = 5000,
                           .ufrag = "abcd"};
  const IceCandidate tcp{.foundation = "2",
                         .transport = IceTransport::Tcp,
                         .priority = 1015023871,
                         .address = "127.0.0.1",
                         .port = 7881,
                         .tcpType = IceTcpType::Passive};
  const IceCandidate v6{.foundation = "3",
                        .priority = 2122262783,
                        .address = "2001:db8::5",
                        .port = 9,
                        .type = IceCandidateType::Relay};
  // The address is a .local name rather than an IP, and the parser must keep it as plain text.
  const IceCandidate mdns{.foundation = "4",
                          .priority = 2122260223,
                          .address = "1f4712db-ea17-4bcf-a596-105139dfd8bf.local",
                          .port = 54400};
  // The order matters: the checks after the loop pick entries 0, 5 and 6 by index, so add new
  // cases at the end. The first three entries share one expected value, which shows that the
  // "candidate:" prefix is optional, the transport ignores case and a trailing generation is
  // skipped.
  const Case cases[] = {
      {"candidate:1 1 udp 2130706431 127.0.0.1 7882 typ host", host},
      {"1 1 udp 2130706431 127.0.0.1 7882 typ host", host},
      {"candidate:1 1 UDP 2130706431 127.0.0.1 7882 typ host generation 0", host},
      {"candidate:842163049 1 udp 1677729535 203.0.113.5 50000 typ srflx raddr 10.0.0.1 rport 5000 generation 0 "
       "ufrag abcd network-id 1 network-cost 50",
       srflx},
      {"candidate:2 1 TCP 1015023871 127.0.0.1 7881 typ host tcptype passive", tcp},
      {"candidate:3 1 udp 2122262783 2001:db8::5 9 typ relay", v6},
      {"candidate:4 1 udp 2122260223 1f4712db-ea17-4bcf-a596-105139dfd8bf.local 54400 typ host generation 0", mdns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto candidate = parseIceCandidate(c.text);
    ASSERT_TRUE(candidate) << candidate.error().message();
    EXPECT_EQ(candidate.value(), c.expected);
  }

  auto parsedMdns = parseIceCandidate(cases[6].text);
  EXPECT_TRUE(parsedMdns->isMdns());
  // An mDNS name has no IP until it is resolved, so endpoint() comes back empty although the line
  // itself parsed. Callers have to test it before use.
  EXPECT_FALSE(parsedMdns->endpoint());
  EXPECT_FALSE(parseIceCandidate(cases[0].text)->isMdns());
  EXPECT_EQ(parseIceCandidate(cases[5].text)->endpoint()->toString(), "[2001:db8::5]:9");
}

TEST(IceCandidateTest, RejectsMalformedLines) {
  // Nearly every entry is a valid line with one thing spoiled, so a failure points at one rule.
  // The numeric ones sit just past a limit: 257 for the component, 4294967296 (2^32) for the
  // priority, 65536 for the port. Extensions come in name and value pairs, which is why a lone
  // "generation" at the end is an error even though its value would be ignored.
  const char* cases[] = {
      "",
      "candidate:",
      "candidate:1 1 udp 2130706431 127.0.0.1 7882 typ",        // no type
      "candidate:1 0 udp 2130706431 127.0.0.1 7882 typ host",   // component 0
      "candidate:1 257 udp 2130706431 127.0.0.1 7882 typ host", // component > 256
      "candidate:1 x udp 2130706431 127.0.0.1 7882 typ host",
      "candidate:1 1 sctp 2130706431 127.0.0.1 7882 typ host",
      "candidate:1 1 udp 4294967296 127.0.0.1 7882 typ host",   // priority beyond 32 bits
      "candidate:1 1 udp -5 127.0.0.1 7882 typ host",
      "candidate:1 1 udp 2130706431 127.0.0.1 65536 typ host",
      "candidate:1 1 udp 2130706431 127.0.0.1 port typ host",
      "candidate:1 1 udp 2130706431 127.0.0.1 7882 type host",
      "candidate:1 1 udp 2130706431 127.0.0.1 7882 typ server",
      "candidate:1 1 udp 2130706431 127.0.0.1 7882 typ host generation",  // extension without value
      "candidate:1 1 udp 2130706431 1.2.3.4 1 typ srflx raddr 10.0.0.1 rport x",
      "candidate:1 1 tcp 2130706431 127.0.0.1 7882 typ host",              // TCP without tcptype
      "candidate:1 1 tcp 2130706431 127.0.0.1 7882 typ host tcptype sideways",
      "candidate:123456789012345678901234567890123 1 udp 1 1.2.3.4 1 typ host",  // foundation of 33
      "candidate:a.b 1 udp 1 1.2.3.4 1 typ host",                               // '.' is no ice-char
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseIceCandidate(text));
  }
}

TEST(IceCandidateTest, FormatsWhatItParses) {
  const char* lines[] = {
      "candidate:1 1 udp 2130706431 127.0.0.1 7882 typ host",
      "candidate:842163049 1 udp 1677729535 203.0.113.5 50000 typ srflx raddr 10.0.0.1 rport 5000",
      "candidate:2 1 tcp 1015023871 127.0.0.1 9 typ host tcptype active",
      "candidate:3 1 udp 16777215 2001:db8::5 3478 typ relay raddr 0.0.0.0 rport 0",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    auto candidate = parseIceCandidate(line);
    ASSERT_TRUE(candidate) << candidate.error().message();
    EXPECT_EQ(formatIceCandidate(candidate.value()), line);
  }
}

TEST(IceCandidateTest, CandidateInitJson) {
  IceCandidateInit init{"candidate:1 1 udp 2130706431 127.0.0.1 7882 typ host", "0", 0, "abcd"};
  // Compared as a string, so the key order and the lack of spaces are part of the expectation.
  EXPECT_EQ(toCandidateInitJson(init),
            R"({"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 7882 typ host","sdpMid":"0","sdpMLineIndex":0,)"
            R"("usernameFragment":"abcd"})");
  // Absent optionals are written as null; their keys are not dropped.
  EXPECT_EQ(toCandidateInitJson(IceCandidateInit{"c", std::nullopt, std::nullopt, std::nullopt}),
            R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})");
  EXPECT_EQ(parseCandidateInitJson(toCandidateInitJson(init)).value(), init);

  struct Case {
    const char* json;
    std::optional<IceCandidateInit> expected;  // nullopt: must fail
  };
  // Key order is free, unknown keys are skipped, and a missing key means the same as null. Wrong
  // types are refused without conversion, so "0" is no index and 0 is no sdpMid. The index must be
  // a whole number from 0 to 65535.
  const Case cases[] = {
      {R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})",
       IceCandidateInit{"candidate:1 1 udp 1 1.2.3.4 5 typ host", "0", 0, std::nullopt}},
      {R"({"sdpMLineIndex":1,"sdpMid":"audio","candidate":"x"})", IceCandidateInit{"x", "audio", 1, std::nullopt}},
      {R"({"candidate":"x","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":"u","extra":[1,2]})",
       IceCandidateInit{"x", std::nullopt, std::nullopt, "u"}},
      {R"({})", IceCandidateInit{}},
      {R"({"candidate":""})", IceCandidateInit{}},
      {R"({"candidate":5})", std::nullopt},
      {R"({"candidate":"x","sdpMid":0})", std::nullopt},
      {R"({"candidate":"x","sdpMLineIndex":"0"})", std::nullopt},
      {R"({"candidate":"x","sdpMLineIndex":-1})", std::nullopt},
      {R"({"candidate":"x","sdpMLineIndex":65536})", std::nullopt},
      {R"({"candidate":"x","sdpMLineIndex":0.5})", std::nullopt},
      {R"({"candidate":"x","usernameFragment":{}})", std::nullopt},
      {R"(["candidate"])", std::nullopt},
      {R"("candidate")", std::nullopt},
      {R"({"candidate":"x")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = parseCandidateInitJson(c.json);
    // Failure is nullopt, which differs from IceCandidateInit{}: the input {} parses well and
    // yields an empty init.
    if (!c.expected) {
      EXPECT_FALSE(parsed);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed.value(), *c.expected);
    }
  }
}

TEST(IceCandidateTest, Priorities) {
  // The values browsers put on their candidates with the RFC 8445 recommended preferences.
  EXPECT_EQ(computeCandidatePriority(IceCandidateType::Host, 65535), 2130706431u);
  // The sum is type preference * 2^24 + local preference * 2^8 + (256 - component). Here that is
  // 100 * 16777216 + 65535 * 256 + 255 = 1694498815.
  EXPECT_EQ(computeCandidatePriority(IceCandidateType::ServerReflexive, 65535), 1694498815u);
  EXPECT_EQ(computeCandidatePriority(IceCandidateType::PeerReflexive, 65535), 1862270975u);
  // Relay has type preference 0, so only 65535 * 256 + 255 remains.
  EXPECT_EQ(computeCandidatePriority(IceCandidateType::Relay, 65535), 16777215u);
  // Component 2 adds 254 instead of 255, one less than the first host value.
  EXPECT_EQ(computeCandidatePriority(IceCandidateType::Host, 65535, 2), 2130706430u);
  // RFC 6544 4.2 direction preferences.
  EXPECT_EQ(tcpLocalPreference(IceTcpType::Active, 0), 6 << 13);
  // The direction sits above the low 13 bits, and 8191 is the largest value those bits hold. The
  // result, 40959, still stays below the 49152 of an active candidate with 0, so direction
  // outweighs the other preference.
  EXPECT_EQ(tcpLocalPreference(IceTcpType::Passive, 8191), (4 << 13) + 8191);
  EXPECT_EQ(tcpLocalPreference(IceTcpType::SimultaneousOpen, 1), (2 << 13) + 1);
}

TEST(IceCandidateTest, CredentialsAreRandomIceChars) {
  std::set<std::string> seen;
  // Twenty draws make 190 pairs. Even with 4 characters out of 64 a chance repeat would turn up
  // about once in 88,000 runs, so a repeated ufrag points to a broken generator.
  for (int i = 0; i < 20; ++i) {
    IceCredentials credentials = generateIceCredentials();
    // ICE sets these minimum lengths; longer values are fine.
    EXPECT_GE(credentials.ufrag.size(), 4u);
    EXPECT_GE(credentials.pwd.size(), 22u);
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    for (char c : credentials.ufrag + credentials.pwd)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << c;
    seen.insert(credentials.ufrag);
  }
  EXPECT_EQ(seen.size(), 20u);
  // Two separate calls, so a constant or identically reseeded generator would fail.
  EXPECT_NE(generateTieBreaker(), generateTieBreaker());
}

}  // namespace
}  // namespace rtc::ice
