// The one way out to a server for every TCP connection the program opens: the signalling WebSocket
// and the validation request (web_socket_client.cpp, which uses the same dialler inside) and TURN
// over TCP or TLS (dialTcp below). The name is looked up and each of its addresses tried in turn;
// when the HTTP proxy variables (or ClientOptions::proxy) name a proxy for this host, the
// connection is a CONNECT tunnel through it, with Proxy-Authorization when the proxy URL carries
// user:password@ (never shown: error texts name the proxy without its credentials).
//
// Threads: call from the io_context's thread; the handler runs there, exactly once, never from
// inside dialTcp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/client_options.h"
#include "util/error.h"

namespace net {

class TcpDial {
 public:
  virtual ~TcpDial() = default;
  // Stops the dial: the handler still runs, with an error.
  virtual void cancel() = 0;
};

using TcpDialHandler = std::function<void(util::Result<boost::asio::ip::tcp::socket>)>;

// Connects to host:port, through the proxy for https URLs of that host if there is one (a tunnel
// is what a browser opens for TURN over TCP or TLS too). Failures read like Go's:
// "dial tcp 127.0.0.1:3478: connect: connection refused", "dial tcp: lookup h: no such host",
// "proxyconnect tcp http://proxy:3128: 407 Proxy Authentication Required". When no address of the
// name accepts, the first one's failure is the one reported, as in Go. No time limit of its own:
// the caller cancels.
std::shared_ptr<TcpDial> dialTcp(boost::asio::io_context& io, const std::string& host, uint16_t port,
                                 const ClientOptions& options, TcpDialHandler handler);

// Whether a dial failed at the proxy: it could not be reached, refused the tunnel (403, 407 for
// missing or wrong credentials, 502) or broke it. The text starts "proxyconnect tcp <proxy>: ".
// Something for the user to fix in the proxy settings, not a passing network fault.
bool isProxyFailure(const util::Error& error);

}  // namespace net
