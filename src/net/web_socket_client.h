// A WebSocket client (RFC 6455) over TCP or TLS, optionally through an HTTP CONNECT proxy.
//
// Threads: every member runs on the io_context given to the constructor, and must be called from its
// thread (or before it runs); every callback runs there too. Destroying the client cancels everything
// it started; no callback runs after the destructor. A callback may destroy the client.
// TLS: the server certificate is verified against the system CA store plus ClientOptions::extraCaPem,
// with host-name (or IP address) verification and SNI.
// Incoming messages larger than kMaxMessageSize fail the connection. Pings are answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/client_options.h"
#include "net/server_url.h"
#include "util/error.h"

namespace net {

class WebSocketClient {
 public:
  // The signalling server may send large join responses; 4 MiB is twice its own read limit.
  static constexpr size_t kMaxMessageSize = 4 * 1024 * 1024;

  using ConnectHandler = std::function<void(util::Error)>;
  using MessageHandler = std::function<void(std::span<const uint8_t> bytes, bool binary)>;
  using ClosedHandler = std::function<void(util::Error reason)>;

  explicit WebSocketClient(boost::asio::io_context& io, ClientOptions options = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Set before connect; called for every message of an established connection.
  void setOnMessage(MessageHandler handler);
  // Called exactly once when an established connection ends, whatever the cause: a success value
  // when close() ended it, otherwise a failure such as "websocket: close 1000 (normal)",
  // "websocket: close 1006 (abnormal closure): unexpected EOF", "read tcp a->b: read: connection
  // reset by peer" or "websocket: read limit exceeded". Never called when connect failed.
  void setOnClosed(ClosedHandler handler);

  // Resolves, connects (through a proxy when the environment or the options say so), runs TLS for
  // wss and the WebSocket upgrade for `target` ("/rtc?..."), all within `timeout`. The handler gets a
  // success value once messages may flow, or a failure in Go's shape: "dial tcp 127.0.0.1:1: connect:
  // connection refused", "dial tcp: lookup x.invalid: no such host", "context deadline exceeded",
  // "tls: failed to verify certificate: x509: ...", "websocket: bad handshake (HTTP 401)". When the
  // server answered the upgrade with an HTTP status, rejectedStatus() and rejectedBody() hold it.
  // One connection at a time: calling connect while one is open or being opened fails at once.
  void connect(const ServerUrl& server, std::string target, HttpHeaders headers,
               std::chrono::milliseconds timeout, ConnectHandler handler);

  // Queues one binary message; messages go out in order, one write at a time. Fails when the
  // connection is not open (not yet connected, closing, or closed).
  util::Error send(std::vector<uint8_t> bytes);

  // Sends the messages still queued, then a close frame (1000), and ends the connection when the
  // peer answers or kCloseTimeout (2 s) after the call, whichever comes first; what has not gone out
  // by then is dropped. onClosed follows with a success value. send() fails from this call on.
  // During connect it aborts the attempt (the connect handler gets a failure). Otherwise a no-op.
  void close();

  bool isOpen() const;

  // The HTTP status of a refused upgrade (e.g. 401), 0 if the last connect got no HTTP answer.
  int rejectedStatus() const;
  // Its body (at most the first 4 KiB).
  const std::string& rejectedBody() const;

  // Defined in the .cpp: one connection attempt, and the callbacks it shares with the client.
  class Session;
  struct Handlers;

 private:
  boost::asio::io_context& mIo;
  ClientOptions mOptions;
  std::shared_ptr<Handlers> mHandlers;
  std::shared_ptr<Session> mSession;
};

}  // namespace net
