#include "net/proxy_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "scoped_env.h"

namespace net {
namespace {

struct NoProxyCase {
  const char* noProxy;
  const char* host;
  uint16_t port;
  bool direct;
};

class NoProxyTest : public testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyTest, Matches) {
  const NoProxyCase& c = GetParam();
  EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.direct)
      << "NO_PROXY=\"" << c.noProxy << "\" host " << c.host << ":" << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoProxyTest,
    testing::Values(NoProxyCase{"", "example.com", 443, false}, NoProxyCase{"*", "anything.org", 1, true},
                    NoProxyCase{"example.com", "example.com", 443, true},
                    NoProxyCase{"example.com", "api.example.com", 443, true},
                    NoProxyCase{"example.com", "badexample.com", 443, false},
                    NoProxyCase{".example.com", "api.example.com", 443, true},
                    NoProxyCase{".example.com", "example.com", 443, true},
                    NoProxyCase{"example.com:8443", "example.com", 443, false},
                    NoProxyCase{"example.com:8443", "example.com", 8443, true},
                    NoProxyCase{" other.org , EXAMPLE.com ", "Api.Example.Com", 443, true},
                    NoProxyCase{"other.org,,", "example.com", 443, false},
                    NoProxyCase{"127.0.0.1", "127.0.0.1", 7880, true},
                    NoProxyCase{"127.0.0.1", "127.0.0.10", 7880, false},
                    NoProxyCase{"0.0.1", "127.0.0.1", 7880, false},
                    NoProxyCase{"::1", "::1", 7880, true},
                    NoProxyCase{"[::1]:7880", "::1", 7880, true},
                    NoProxyCase{"[::1]:7880", "::1", 7881, false},
                    NoProxyCase{"*.example.com", "api.example.com", 443, false}));

TEST(SelectProxyTest, PicksTheVariableByScheme) {
  const ProxySettings settings{"plain-proxy:3128", "http://secure-proxy:8080", ""};
  auto plain = selectProxy(settings, false, "example.com", 80);
  ASSERT_TRUE(plain && plain->has_value());
  EXPECT_EQ((*plain)->host, "plain-proxy");
  EXPECT_EQ((*plain)->port, 3128);
  EXPECT_EQ((*plain)->authorization, "");
  auto secure = selectProxy(settings, true, "example.com", 443);
  ASSERT_TRUE(secure && secure->has_value());
  EXPECT_EQ((*secure)->host, "secure-proxy");
  EXPECT_EQ((*secure)->port, 8080);
  EXPECT_EQ((*secure)->shownUrl, "http://secure-proxy:8080");

  auto none = selectProxy(ProxySettings{"", "", ""}, true, "example.com", 443);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto bypassed = selectProxy(ProxySettings{"p:1", "p:1", "example.com"}, true, "example.com", 443);
  ASSERT_TRUE(bypassed);
  EXPECT_FALSE(bypassed->has_value());
}

TEST(SelectProxyTest, UserInfoBecomesBasicAuthorization) {
  auto route = selectProxy(ProxySettings{"", "http://user:p%40ss@[::1]", ""}, true, "h", 443);
  ASSERT_TRUE(route && route->has_value());
  EXPECT_EQ((*route)->authorization, "Basic dXNlcjpwQHNz");  // user:p@ss
  EXPECT_EQ((*route)->host, "::1");
  EXPECT_EQ((*route)->port, 80);
  EXPECT_EQ((*route)->shownUrl, "http://[::1]:80");
}

TEST(SelectProxyTest, BadProxyFailsWithoutShowingThePassword) {
  for (const char* proxy : {"socks5://u:secret@p:1080", "http://u:secret@:80", "http://u:secret@p:99999"}) {
    auto route = selectProxy(ProxySettings{"", proxy, ""}, true, "h", 443);
    ASSERT_FALSE(route) << proxy;
    EXPECT_NE(route.error().message().find("proxy"), std::string::npos) << route.error().message();
    EXPECT_EQ(route.error().message().find("secret"), std::string::npos) << route.error().message();
  }
}

TEST(ProxySettingsTest, UpperCaseWinsAndLowerCaseIsTheFallback) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' environment variable names ignore case: HTTPS_PROXY is https_proxy";
#endif
  ScopedEnv a("HTTPS_PROXY", "upper:1");
  ScopedEnv b("https_proxy", "lower:2");
  ScopedEnv c("HTTP_PROXY", nullptr);
  ScopedEnv d("http_proxy", "lower:3");
  ScopedEnv e("NO_PROXY", "");
  ScopedEnv f("no_proxy", "example.com");
  const ProxySettings settings = ProxySettings::fromEnvironment();
  EXPECT_EQ(settings.httpsProxy, "upper:1");
  EXPECT_EQ(settings.httpProxy, "lower:3");
  EXPECT_EQ(settings.noProxy, "example.com");
}

TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64Encode(in), out) << in;
}

}  // namespace
}  // namespace net
