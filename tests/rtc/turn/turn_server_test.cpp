/*
 * Checks how TURN URLs turn into server settings and back, using literal strings with no network.
 * parseTurnUrl is tried with accepted and refused forms, toString with a parsed server that has
 * been given credentials, and turnServersFrom with a mixed URL list.
 */
#include "rtc/turn/turn_server.h"

#include <gtest/gtest.h>

namespace rtc::turn {
namespace {

TEST(TurnUrlTest, ParsesWhatLiveKitHandsOut) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    TurnTransport transport;
  };
  for (const Case& c : {
           // The scheme and the transport parameter decide together: turn with tcp gives Tcp,
           // while turns with tcp gives Tls. Brackets around an IPv6 address are not part of the
           // expected host.
           Case{"turn:127.0.0.1:3479?transport=udp", "127.0.0.1", 3479, TurnTransport::Udp},
           Case{"turns:turn.example.com:443?transport=tcp", "turn.example.com", 443, TurnTransport::Tls},
           Case{"turn:198.51.100.7:3478?transport=tcp", "198.51.100.7", 3478, TurnTransport::Tcp},
           Case{"turn:example.net", "example.net", 3478, TurnTransport::Udp},    // RFC 7065 defaults
           Case{"turns:example.net", "example.net", 5349, TurnTransport::Tls},
           Case{"turn:[2001:db8::1]:3478", "2001:db8::1", 3478, TurnTransport::Udp},
       }) {
    SCOPED_TRACE(c.url);
    auto server = parseTurnUrl(c.url);
    // ASSERT ends the test here on a failed parse, because the lines below dereference the result.
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ(server->host, c.host);
    EXPECT_EQ(server->port, c.port);
    EXPECT_EQ(server->transport, c.transport);
  }
}

TEST(TurnUrlTest, RefusesWhatWeCannotUse) {
  // The ports 0 and 65536 lie just outside the usable range of 1 to 65535, and an empty port after
  // the colon does not fall back to the default.
  for (const char* url : {"stun:127.0.0.1:3478", "turns:example.net?transport=udp", "turn:example.net:0",
                          "turn:example.net:65536", "turn:example.net:", "turn::3478", "turn:[2001:db8::1",
                          "turn:example.net?transport=sctp", "turn:exa mple.net", "http://example.net"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parseTurnUrl(url));
  }
}

TEST(TurnUrlTest, FormatsBackWithoutCredentials) {
  auto server = parseTurnUrl("turns:127.0.0.1:443?transport=tcp");
  ASSERT_TRUE(server);
  server->username = "user";
  server->password = "secret";
  EXPECT_EQ(server->toString(), "turns:127.0.0.1:443?transport=tcp");
}

TEST(TurnUrlTest, TakesTheTurnUrlsOfAnIceServerEntry) {
  const std::vector<std::string> urls = {"stun:127.0.0.1:3478", "turn:127.0.0.1:3479?transport=udp",
                                         "turns:turn.example.com:443?transport=tcp", "turns:x?transport=udp"};
  auto servers = turnServersFrom(urls, "user", "secret");
  // The stun entry and the turns entry over UDP are dropped without failing the rest, and the
  // survivors keep their input order. The size must hold before the indexing below.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].transport, TurnTransport::Udp);
  EXPECT_EQ(servers[1].transport, TurnTransport::Tls);
  for (const TurnServer& server : servers) {
    EXPECT_EQ(server.username, "user");
    EXPECT_EQ(server.password, "secret");
  }
  EXPECT_TRUE(turnServersFrom(urls, "", "secret").empty());  // no credentials, no TURN
}

}  // namespace
}  // namespace rtc::turn
