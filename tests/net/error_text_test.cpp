#include "net/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/error.hpp>

#include "net/host_port.h"

namespace net {
namespace {

// The status lines carry these texts, so they must read like Go's.
TEST(ErrorTextTest, ReadsLikeGo) {
  namespace error = boost::asio::error;
#ifdef _WIN32
  // Windows' own messages (the texts differ between Windows versions and Wine): as the system
  // wrote them, without the line break; a code without one reads as Go's does.
  const std::string refused = errnoText(WSAECONNREFUSED);
  EXPECT_FALSE(refused.empty());
  EXPECT_NE(refused.back(), '\n');
  EXPECT_NE(refused.back(), '\r');
  EXPECT_EQ(refused.find("winapi error"), std::string::npos) << refused;
  EXPECT_EQ(errorText(boost::system::error_code(error::connection_refused)), refused);
  EXPECT_EQ(errnoText(0x2345678), "winapi error #36984440");
  EXPECT_EQ(systemCallName("connect"), "connectex");
  EXPECT_EQ(systemCallName("read"), "wsarecv");
#else
  EXPECT_EQ(errnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(errnoText(ECONNRESET), "connection reset by peer");
  EXPECT_EQ(errorText(boost::system::error_code(error::connection_refused)), "connection refused");
  EXPECT_EQ(systemCallName("connect"), "connect");
#endif
  EXPECT_EQ(errorText(boost::system::error_code(error::host_not_found)), "no such host");
  EXPECT_EQ(errorText(boost::system::error_code(error::host_not_found_try_again)),
            "temporary failure in name resolution");
  EXPECT_EQ(errorText(boost::system::error_code(error::eof)), "EOF");
  EXPECT_EQ(errorText(std::make_error_code(std::errc::broken_pipe)), "broken pipe");
  EXPECT_EQ(lowerFirst("TLS alert."), "TLS alert");
}

TEST(HostPortTest, BracketsIpv6) {
  EXPECT_EQ(joinHostPort("1.2.3.4", 5), "1.2.3.4:5");
  EXPECT_EQ(joinHostPort("example.com", 443), "example.com:443");
  EXPECT_EQ(joinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(formatEndpoint(boost::asio::ip::make_address("2001:db8::1"), 443), "[2001:db8::1]:443");
  EXPECT_EQ(formatEndpoint(boost::asio::ip::make_address("10.0.0.2"), 65535), "10.0.0.2:65535");
  EXPECT_TRUE(isIpLiteral("::1"));
  EXPECT_TRUE(isIpLiteral("127.0.0.1"));
  EXPECT_FALSE(isIpLiteral("localhost"));
  EXPECT_FALSE(isIpLiteral("[::1]"));
}

}  // namespace
}  // namespace net
