/*
 * Runs the listener against real loopback sockets, comparing complete error messages and address
 * texts. The table tests call listen() with one address per row and look at either the error or
 * the bound address. Listeners that must succeed ask for port 0, so the system picks a free port
 * and portOf() reads it back from localAddress(). The last test needs no socket and checks the
 * IPv6 formatter on raw address bytes.
 */
#include "app/tcp_listener.h"

#include <gtest/gtest.h>

#include <cstring>

#include "util/errno_text.h"
#include "app/socket_address.h"
#include "app/socket_platform.h"
#include "port_of.h"

namespace {

// The system's own texts in the errors below: the C library's on Linux, Windows' messages there.
#ifdef _WIN32
const std::string kAddressNotAvailable = util::errnoText(WSAEADDRNOTAVAIL);
const std::string kAddressInUse = util::errnoText(WSAEADDRINUSE);
const std::string kClosedSocket = util::errnoText(WSAENOTSOCK);
#else
// Literals here, unlike the Windows branch, so these tests also pin the exact lower-case wording.
const std::string kAddressNotAvailable = "cannot assign requested address";
const std::string kAddressInUse = "address already in use";
const std::string kClosedSocket = "bad file descriptor";
#endif

// The port part of "host:port".
using apptest::portOf;

// Tries a real bind to ::1, because an IPv6 socket can be created on a host where that address is
// not configured. The port stays 0 from the zero initialisation, so a busy port cannot cause a
// false negative.
bool hasIpv6Loopback() {
  const int fd = app::openStreamSocket(AF_INET6);
  if (fd < 0) return false;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  app::closeSocket(fd);
  return ok;
}

// Returns a connected socket that the caller must close, or -1 when the connection is refused. The
// connect completes once the kernel has queued the connection, without waiting for an accept(),
// which lets one thread play both sides.
int connectTo(const std::string& ipv4, int port) {
  const int fd = app::openStreamSocket(AF_INET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    app::closeSocket(fd);
    return -1;
  }
  return fd;
}

struct ListenErrorCase {
  std::string address;
  std::string error;
};

// Texts as Go's net.Listen("tcp", address) gives them (checked side by side).
const std::vector<ListenErrorCase> kListenErrors = {
    {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
    {"::1:0", "listen tcp: address ::1:0: too many colons in address"},
    {"[::1", "listen tcp: address [::1: missing ']' in address"},
    {"[::1]", "listen tcp: address [::1]: missing port in address"},
    {"[::1]x:0", "listen tcp: address [::1]x:0: missing port in address"},
    {"[::1]:0]", "listen tcp: address [::1]:0]: unexpected ']' in address"},
    {"a[b:0", "listen tcp: address a[b:0: unexpected '[' in address"},
    {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
    {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
    {"127.0.0.1:99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
    {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
    {"127.1:0", "listen tcp: lookup 127.1: no such host"},
    {"1.2.3.4.5:0", "listen tcp: lookup 1.2.3.4.5: no such host"},
    {"10.1.2.3:0", "listen tcp 10.1.2.3:0: bind: " + kAddressNotAvailable},
    {"[2001:DB8::1]:0", "listen tcp [2001:db8::1]:0: bind: " + kAddressNotAvailable},
    {"[::ffff:10.1.2.3]:7", "listen tcp 10.1.2.3:7: bind: " + kAddressNotAvailable},
};

TEST(TcpListenerTest, RefusesAddressesWithGoNetTexts) {
  for (const ListenErrorCase& c : kListenErrors) {
    SCOPED_TRACE(c.address);
    util::Result<app::TcpListener> listener = app::TcpListener::listen(c.address);
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().message(), c.error);
  }
}

struct BoundCase {
  std::string address;
  std::string boundPrefix;  // the bound address up to its port
  bool needsIpv6;
};

// The rows ask for port 0 in various spellings, including "+0" and an empty port, so the final
// port is unknown beforehand. Hence the host part is compared as a prefix and the port is just
// required to be above 0.
TEST(TcpListenerTest, ReportsTheBoundAddress) {
  const std::vector<BoundCase> cases = {
      {"127.0.0.1:0", "127.0.0.1:", false},
      {"127.0.0.1:", "127.0.0.1:", false},
      {"127.0.0.1:+0", "127.0.0.1:", false},
      {"[127.0.0.1]:0", "127.0.0.1:", false},
      {"[::ffff:127.0.0.1]:0", "127.0.0.1:", false},
      {"localhost:0", "127.0.0.1:", false},
      {"[0:0:0:0:0:0:0:1]:0", "[::1]:", true},
      {":0", "[::]:", true},
      {"", "[::]:", true},
      {"0.0.0.0:0", "[::]:", true},
      {"[::]:0", "[::]:", true},
  };
  const bool ipv6 = hasIpv6Loopback();
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.address);
    // Without a usable ::1 these rows are skipped and the IPv4 rows still run.
    if (c.needsIpv6 && !ipv6) continue;
    util::Result<app::TcpListener> listener = app::TcpListener::listen(c.address);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    const std::string& bound = listener->localAddress();
    EXPECT_EQ(bound.substr(0, c.boundPrefix.size()), c.boundPrefix);
    EXPECT_GT(portOf(bound), 0);
  }
}

TEST(TcpListenerTest, BusyPortGivesBindErrorWithResolvedAddress) {
  // Must stay open through the loop, as it is what keeps the port busy.
  util::Result<app::TcpListener> first = app::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  const std::string port = std::to_string(portOf(first->localAddress()));
  for (const auto& [address, shown] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:" + port, "127.0.0.1:" + port},
           {"localhost:" + port, "127.0.0.1:" + port},
       }) {
    util::Result<app::TcpListener> second = app::TcpListener::listen(address);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "listen tcp " + shown + ": bind: " + kAddressInUse);
  }
}

TEST(TcpListenerTest, AcceptsInQueueOrderWithPeerAddress) {
  util::Result<app::TcpListener> listener = app::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const int port = portOf(listener->localAddress());
  // Both connect before any accept: the listen queue holds them.
  const int first = connectTo("127.0.0.1", port);
  const int second = connectTo("127.0.0.1", port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  sockaddr_in firstLocal{};
  socklen_t length = sizeof firstLocal;
  ::getsockname(first, reinterpret_cast<sockaddr*>(&firstLocal), &length);

  util::Result<app::TcpConnection> accepted = listener->accept();
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->remoteAddress, "127.0.0.1:" + std::to_string(ntohs(firstLocal.sin_port)));
  EXPECT_EQ(accepted->localAddress, listener->localAddress());
  app::closeSocket(first);
  app::closeSocket(second);
}

TEST(TcpListenerTest, AcceptOnClosedSocketFails) {
  util::Result<app::TcpListener> listener = app::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  // Copied before close(), so the expected text does not depend on what the closed listener still
  // reports.
  const std::string local = listener->localAddress();
  listener->close();
  util::Result<app::TcpConnection> accepted = listener->accept();
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().message(),
            "accept tcp " + local + ": " + app::kAcceptCallName + ": " + kClosedSocket);
}

TEST(SocketAddressTest, FormatsIpv6AsRfc5952) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},      // the longer run is collapsed
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},          // on a tie, the first
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::1.2.3.4", "::102:304"},
      {"fe80::abcd:ef01", "fe80::abcd:ef01"},
  };
  for (const auto& [input, expected] : cases) {
    in6_addr address{};
    ASSERT_EQ(::inet_pton(AF_INET6, input.c_str(), &address), 1) << input;
    uint8_t bytes[16];
    std::memcpy(bytes, &address, sizeof bytes);
    EXPECT_EQ(app::formatIpv6(bytes), expected) << input;
  }
}

}  // namespace
