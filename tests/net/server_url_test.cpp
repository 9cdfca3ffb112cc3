#include "net/server_url.h"

#include <gtest/gtest.h>

#include "net/url.h"

namespace net {
namespace {

struct GoodUrlCase {
  const char* input;
  bool secure;
  const char* host;
  uint16_t port;
  const char* prefix;
  const char* authority;
};

class ServerUrlGoodTest : public testing::TestWithParam<GoodUrlCase> {};

TEST_P(ServerUrlGoodTest, ParsesAndBuildsBothUrls) {
  const GoodUrlCase& c = GetParam();
  auto parsed = parseServerUrl(c.input);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->secure, c.secure);
  EXPECT_EQ(parsed->host, c.host);
  EXPECT_EQ(parsed->port, c.port);
  EXPECT_EQ(parsed->pathPrefix, c.prefix);
  EXPECT_EQ(parsed->authority(), c.authority);

  const Query query = {{"auto_subscribe", "0"}, {"protocol", "17"}};
  EXPECT_EQ(signallingTarget(*parsed, query), std::string(c.prefix) + "/rtc?auto_subscribe=0&protocol=17");
  EXPECT_EQ(validateUrl(*parsed, query), std::string(c.secure ? "https://" : "http://") + c.authority + c.prefix +
                                             "/rtc/validate?auto_subscribe=0&protocol=17");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerUrlGoodTest,
    testing::Values(GoodUrlCase{"wss://example.com", true, "example.com", 443, "", "example.com"},
                    GoodUrlCase{"ws://example.com", false, "example.com", 80, "", "example.com"},
                    GoodUrlCase{"https://example.com:7880/", true, "example.com", 7880, "", "example.com:7880"},
                    GoodUrlCase{"http://Example.COM/lk/", false, "example.com", 80, "/lk", "example.com"},
                    GoodUrlCase{"WSS://h:443/a/b", true, "h", 443, "/a/b", "h:443"},
                    GoodUrlCase{"ws://127.0.0.1:7880/x//", false, "127.0.0.1", 7880, "/x", "127.0.0.1:7880"},
                    GoodUrlCase{"ws://[::1]:7880/lk", false, "::1", 7880, "/lk", "[::1]:7880"},
                    GoodUrlCase{"wss://[2001:DB8::1]", true, "2001:db8::1", 443, "", "[2001:db8::1]"},
                    GoodUrlCase{"ws://h:", false, "h", 80, "", "h"}));

struct BadUrlCase {
  const char* input;
  const char* mentions;  // part of the message that says what is wrong
};

class ServerUrlBadTest : public testing::TestWithParam<BadUrlCase> {};

TEST_P(ServerUrlBadTest, FailsWithAClearMessage) {
  const BadUrlCase& c = GetParam();
  auto parsed = parseServerUrl(c.input);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message().find(c.mentions), std::string::npos) << parsed.error().message();
}

INSTANTIATE_TEST_SUITE_P(Table, ServerUrlBadTest,
                         testing::Values(BadUrlCase{"ftp://example.com", "unsupported scheme \"ftp\""},
                                         BadUrlCase{"example.com", "missing scheme"},
                                         BadUrlCase{"", "missing scheme"},
                                         BadUrlCase{"wss://", "empty host"},
                                         BadUrlCase{"wss://:443/x", "empty host"},
                                         BadUrlCase{"wss://h/rtc?access_token=x", "query"},
                                         BadUrlCase{"wss://h/#frag", "fragment"},
                                         BadUrlCase{"wss://h:0", "port"},
                                         BadUrlCase{"wss://h:65536", "port"},
                                         BadUrlCase{"wss://h:12ab", "invalid port"},
                                         BadUrlCase{"ws://::1:80", "brackets"},
                                         BadUrlCase{"ws://[::1:80", "']'"},
                                         BadUrlCase{"ws://[host]:80", "not IPv6"},
                                         BadUrlCase{"wss://user@h", "user info"},
                                         BadUrlCase{"ws://h /x", "space"}));

TEST(ServerUrlTest, ErrorNamesTheUrlButHidesAPassword) {
  auto parsed = parseUrl("http://me:secret@[::1");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message().find("secret"), std::string::npos) << parsed.error().message();
  EXPECT_NE(parsed.error().message().find("http://me:xxxxx@[::1"), std::string::npos);
}

TEST(ServerUrlTest, QueryValuesArePercentEncodedInOrder) {
  const Query query = {{"sdk", "c++"}, {"os", "linux"}, {"name", "a b&c=d/\xc3\xa9~_.-"}};
  EXPECT_EQ(buildQuery(query), "sdk=c%2B%2B&os=linux&name=a%20b%26c%3Dd%2F%C3%A9~_.-");
  auto server = parseServerUrl("wss://h/lk/");
  ASSERT_TRUE(server);
  EXPECT_EQ(signallingTarget(*server, {}), "/lk/rtc");
  EXPECT_EQ(validateUrl(*server, {}), "https://h/lk/rtc/validate");
}

TEST(ServerUrlTest, PercentDecodeRejectsBrokenEscapes) {
  EXPECT_EQ(percentDecode("p%40ss%2f").value(), "p@ss/");
  EXPECT_FALSE(percentDecode("abc%4"));
  EXPECT_FALSE(percentDecode("abc%"));
  EXPECT_FALSE(percentDecode("%zz"));
}

}  // namespace
}  // namespace net
