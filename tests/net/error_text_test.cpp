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
  EXPECT_EQ(errnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(errnoText(ECONNRESET), "connection reset by peer");
  EXPECT_EQ(errorText(boost::system::error_code(error::connection_refused)), "connection refused");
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
