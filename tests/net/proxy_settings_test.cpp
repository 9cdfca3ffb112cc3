#include "net/proxy_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

// The whole choice as a connection makes it: the six variables as the environment holds them, then
// the proxy (host:port) for one target, or "" for a direct connection.
struct SelectionCase {
  const char* env[6];  // HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy; null: unset
  bool secure;
  const char* host;
  uint16_t port;
  const char* proxy;
};

class ProxySelectionTest : public testing::TestWithParam<SelectionCase> {};

TEST_P(ProxySelectionTest, FromTheEnvironment) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' environment variable names ignore case";
#endif
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                                           "no_proxy"};
  const SelectionCase& c = GetParam();
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (size_t i = 0; i < 6; ++i) env.push_back(std::make_unique<ScopedEnv>(kNames[i], c.env[i]));
  auto route = selectProxy(ProxySettings::fromEnvironment(), c.secure, c.host, c.port);
  ASSERT_TRUE(route) << route.error().message();
  const std::string chosen = route->has_value() ? (*route)->host + ":" + std::to_string((*route)->port) : "";
  EXPECT_EQ(chosen, c.proxy) << (c.secure ? "secure " : "plain ") << c.host << ":" << c.port;
}

constexpr const char* kUnset = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Table, ProxySelectionTest,
    testing::Values(
        // Each scheme has its variable, and only that one.
        SelectionCase{{"plain:3128", kUnset, kUnset, kUnset, kUnset, kUnset}, false, "lk.example", 80, "plain:3128"},
        SelectionCase{{"plain:3128", kUnset, kUnset, kUnset, kUnset, kUnset}, true, "lk.example", 443, ""},
        SelectionCase{{kUnset, kUnset, "secure:8080", kUnset, kUnset, kUnset}, false, "lk.example", 80, ""},
        SelectionCase{{kUnset, kUnset, "secure:8080", kUnset, kUnset, kUnset}, true, "lk.example", 443, "secure:8080"},
        // Upper case wins; lower case when the upper is unset or empty.
        SelectionCase{{kUnset, kUnset, "UPPER:1", "lower:2", kUnset, kUnset}, true, "lk.example", 443, "upper:1"},
        SelectionCase{{kUnset, kUnset, "", "lower:2", kUnset, kUnset}, true, "lk.example", 443, "lower:2"},
        SelectionCase{{kUnset, "lower:3", kUnset, kUnset, kUnset, kUnset}, false, "lk.example", 80, "lower:3"},
        SelectionCase{{kUnset, kUnset, "p:1", kUnset, "", "lk.example"}, true, "lk.example", 443, ""},
        SelectionCase{{kUnset, kUnset, "p:1", kUnset, "other.example", "lk.example"}, true, "lk.example", 443, "p:1"},
        // The proxy's port: written, else 80 (also for https targets: the proxy speaks plain HTTP).
        SelectionCase{{kUnset, kUnset, "http://p", kUnset, kUnset, kUnset}, true, "lk.example", 443, "p:80"},
        SelectionCase{{kUnset, kUnset, "http://[::1]:3128/", kUnset, kUnset, kUnset}, true, "lk.example", 443,
                      "::1:3128"},
        SelectionCase{{kUnset, kUnset, " p:1 ", kUnset, kUnset, kUnset}, true, "lk.example", 443, "p:1"},
        // NO_PROXY: a port entry only for that port; IP literals exactly; "*" for everything.
        SelectionCase{{kUnset, kUnset, "p:1", kUnset, "lk.example:7880", kUnset}, true, "lk.example", 7880, ""},
        SelectionCase{{kUnset, kUnset, "p:1", kUnset, "lk.example:7880", kUnset}, true, "lk.example", 443, "p:1"},
        SelectionCase{{kUnset, kUnset, "p:1", kUnset, "10.0.0.5", kUnset}, true, "10.0.0.5", 443, ""},
        SelectionCase{{kUnset, kUnset, "p:1", kUnset, "10.0.0.5", kUnset}, true, "10.0.0.50", 443, "p:1"},
        SelectionCase{{kUnset, kUnset, "p:1", kUnset, "[2001:db8::1]", kUnset}, true, "2001:db8::1", 443, ""},
        SelectionCase{{kUnset, kUnset, "p:1", kUnset, "example", kUnset}, true, "10.0.0.5", 443, "p:1"},
        SelectionCase{{"p:1", kUnset, "p:1", kUnset, "*", kUnset}, false, "lk.example", 80, ""},
        SelectionCase{{"p:1", kUnset, "p:1", kUnset, "other.example, *", kUnset}, true, "10.0.0.5", 443, ""},
        // Loopback is proxied like any other host when nothing says otherwise.
        SelectionCase{{kUnset, kUnset, "p:1", kUnset, kUnset, kUnset}, true, "127.0.0.1", 443, "p:1"}));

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
