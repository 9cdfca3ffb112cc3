// One signalling connection to a LiveKit server: the /rtc WebSocket, the validation request that
// explains a failed handshake, and the ping/pong keep-alive. A new connection is made for every join
// or resume attempt.
//
// Threads: every call and callback runs on the client's event loop thread.
// The token only ever travels in the Authorization header; it is not logged and not part of any URL.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lk/signal_messages.h"
#include "util/clock.h"
#include "util/error.h"

namespace boost::asio {
class io_context;
}

namespace lk {

struct SignalParams {
  std::string url;    // the user's server URL: ws, wss, http or https, optional path prefix
  std::string token;  // access token
  bool autoSubscribe = false;
  bool reconnect = false;  // resume an existing session
  std::string participantSid;  // with reconnect
  int reconnectReason = 0;     // with reconnect
};

class SignalConnection : public std::enable_shared_from_this<SignalConnection> {
 public:
  using MessageHandler = std::function<void(ServerMessage)>;
  using ClosedHandler = std::function<void(util::Error reason)>;

  static std::shared_ptr<SignalConnection> create(boost::asio::io_context& loop);
  virtual ~SignalConnection() = default;

  // Opens the WebSocket within timeout. On a failed handshake asks the validation endpoint (3 s) and
  // fails with its verdict: "could not establish signal connection", "unauthorized: <body>",
  // "not found", "unavailable: <body>", the body for any other status, or the HTTP client's error.
  virtual void connect(const SignalParams& params, util::Duration timeout,
                       std::function<void(util::Error)> done) = 0;

  // Called for every message after connect succeeded; set before connect.
  virtual void setHandlers(MessageHandler onMessage, ClosedHandler onClosed) = 0;

  // Starts ping_req every interval; a connection that receives nothing for timeout is closed and
  // reported through the closed handler with "ping timeout".
  virtual void startKeepAlive(std::chrono::seconds interval, std::chrono::seconds timeout) = 0;

  virtual bool isConnected() const = 0;

  // The HTTP status the validation request answered after a failed handshake; 0 when there was
  // none (the handshake succeeded, or the request itself failed).
  virtual int validationStatus() const { return 0; }

  // Queues one binary frame. Fails when the connection is not open.
  virtual util::Error send(std::vector<uint8_t> frame) = 0;

  // Sends what is queued (a leave queued behind a ping still goes), then closes. done runs once the
  // close finished or gave up, at most 500 ms after the call. No closed handler call results.
  // During connect it closes the socket at once and runs done; the connect's completion then
  // fails without a validation request.
  virtual void close(std::function<void()> done) = 0;
};

}  // namespace lk
