#include "lk/signal_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http_client.h"
#include "net/server_url.h"
#include "net/web_socket_client.h"
#include "util/grid.h"
#include "util/log.h"
#include "util/os_name.h"
#include "util/version.h"

namespace lk {
namespace {

constexpr int kProtocolVersion = 17;                          // what current LiveKit SDKs speak
constexpr const char* kSdkName = "cpp";
constexpr std::chrono::seconds kValidateTimeout{3};           // the validation request after a refused upgrade
constexpr size_t kValidateBodyLimit = 4096;                   // error bodies are short plain text
constexpr std::chrono::milliseconds kCloseTimeout{500};       // for what is queued and our close frame to go out

int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

net::Query signalQuery(const SignalParams& params) {
  net::Query query;
  query.push_back({"auto_subscribe", params.autoSubscribe ? "1" : "0"});
  query.push_back({"protocol", std::to_string(kProtocolVersion)});
  query.push_back({"sdk", kSdkName});
  query.push_back({"version", util::kVersion});
  query.push_back({"os", util::kOsName});
  if (params.reconnect) {
    query.push_back({"reconnect", "1"});
    query.push_back({"sid", params.participantSid});
    if (params.reconnectReason != 0) query.push_back({"reconnect_reason", std::to_string(params.reconnectReason)});
  }
  return query;
}

// A server's error body may quote the token it refused ("invalid token: <token>, error: ...");
// the token is a secret and must not reach a status line or a log.
std::string withoutToken(std::string text, const std::string& token) {
  static constexpr std::string_view kMask = "<token>";
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + kMask.size())) {
    text.replace(at, token.size(), kMask);
  }
  return text;
}

// Maps the validation endpoint's answer to the join error the program reports.
util::Error validationVerdict(const net::HttpResponse& response, const std::string& token) {
  const std::string body = withoutToken(response.body, token);
  switch (response.status) {
    case 200: return util::fail("could not establish signal connection");
    case 401: return util::fail("unauthorized: " + body);
    case 404: return util::fail("not found");
    case 503: return util::fail("unavailable: " + body);
    default: return util::fail(body);
  }
}

class SignalConnectionImpl final : public SignalConnection {
 public:
  explicit SignalConnectionImpl(boost::asio::io_context& loop)
      : mLoop(loop), mSocket(loop), mPingTimer(loop), mSilenceTimer(loop), mCloseTimer(loop) {}

  ~SignalConnectionImpl() override {
    mPingTimer.cancel();
    mSilenceTimer.cancel();
    mCloseTimer.cancel();
  }

  void setHandlers(MessageHandler onMessage, ClosedHandler onClosed) override {
    mOnMessage = std::move(onMessage);
    mOnClosed = std::move(onClosed);
  }

  void connect(const SignalParams& params, util::Duration timeout, std::function<void(util::Error)> done) override {
    auto server = net::parseServerUrl(params.url);
    if (!server) {
      done(server.error());
      return;
    }
    mServer = server.value();
    mQuery = signalQuery(params);
    mHeaders = {{"Authorization", "Bearer " + params.token}};
    mToken = params.token;
    mConnecting = true;

    std::weak_ptr<SignalConnection> weak = weak_from_this();
    mSocket.setOnMessage([weak](std::span<const uint8_t> bytes, bool binary) {
      if (auto self = weak.lock()) static_cast<SignalConnectionImpl&>(*self).onFrame(bytes, binary);
    });
    mSocket.setOnClosed([weak](util::Error reason) {
      if (auto self = weak.lock()) static_cast<SignalConnectionImpl&>(*self).onSocketClosed(std::move(reason));
    });
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    mSocket.connect(mServer, net::signallingTarget(mServer, mQuery), mHeaders, limit,
                    [weak, done = std::move(done)](util::Error error) mutable {
                      auto self = weak.lock();
                      if (!self) return;
                      static_cast<SignalConnectionImpl&>(*self).onConnected(std::move(error), std::move(done));
                    });
  }

  void startKeepAlive(std::chrono::seconds interval, std::chrono::seconds timeout) override {
    mPingInterval = interval;
    mPingTimeout = timeout;
    schedulePing();
    armSilenceTimer();
  }

  bool isConnected() const override { return mOpen && mSocket.isOpen(); }
  int validationStatus() const override { return mValidationStatus; }

  util::Error send(std::vector<uint8_t> frame) override {
    if (!isConnected()) return util::fail("signal transport is not connected");
    return mSocket.send(std::move(frame));
  }

  void close(std::function<void()> done) override {
    mClosed = true;
    mPingTimer.cancel();
    mSilenceTimer.cancel();
    if (!mOpen) {
      // Still connecting: the socket is closed at once (the connect fails without a validation
      // request), so nothing is left to wait for.
      if (mConnecting) mSocket.close();
      done();
      return;
    }
    mOpen = false;
    mCloseDone = std::move(done);
    auto self = shared_from_this();  // keep the connection alive until the close finished
    mSocket.setOnClosed([self](util::Error) { static_cast<SignalConnectionImpl&>(*self).finishClose(); });
    mCloseTimer.expires_after(kCloseTimeout);
    mCloseTimer.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) static_cast<SignalConnectionImpl&>(*self).finishClose();
    });
    mSocket.close();
  }

 private:
  void onConnected(util::Error error, std::function<void(util::Error)> done) {
    mConnecting = false;
    if (!error) {
      mOpen = true;
      done(util::Error{});
      return;
    }
    if (mClosed) {
      done(std::move(error));  // our own close aborted it: nobody wants to know why
      return;
    }
    util::logWarn("signal connection failed: " + withoutToken(error.message(), mToken));
    // The handshake was refused or never happened: ask the validation endpoint why.
    std::weak_ptr<SignalConnection> weak = weak_from_this();
    net::httpGet(mLoop, net::validateUrl(mServer, mQuery), mHeaders, kValidateTimeout, kValidateBodyLimit,
                 [weak, done = std::move(done), token = mToken](util::Result<net::HttpResponse> response) mutable {
                   if (weak.expired()) return;
                   if (!response) {
                     done(util::fail(withoutToken(response.error().message(), token)));
                     return;
                   }
                   if (auto self = weak.lock()) {
                     static_cast<SignalConnectionImpl&>(*self).mValidationStatus = response->status;
                   }
                   done(validationVerdict(response.value(), token));
                 });
  }

  void onFrame(std::span<const uint8_t> bytes, bool binary) {
    if (!mOpen) return;
    armSilenceTimer();
    if (!binary) {
      util::logWarn("ignoring a text signal message");
      return;
    }
    auto message = decodeServerMessage(bytes.data(), bytes.size());
    if (!message) {
      util::logWarn(message.error().message());
      return;
    }
    if (auto* pong = std::get_if<PongMessage>(&message.value())) {
      if (pong->lastPingTimestampMs > 0) mRttMs = std::max<int64_t>(0, wallClockMs() - pong->lastPingTimestampMs);
      return;
    }
    // The handler may close this connection, which drops the handler: call a copy.
    if (auto handler = mOnMessage) handler(std::move(message.value()));
  }

  void onSocketClosed(util::Error reason) {
    if (!mOpen) return;
    mOpen = false;
    mPingTimer.cancel();
    mSilenceTimer.cancel();
    auto handler = std::move(mOnClosed);
    mOnClosed = nullptr;
    mOnMessage = nullptr;
    if (handler) handler(reason ? reason : util::fail("signal connection closed"));
  }

  void schedulePing() {
    if (mPingInterval.count() <= 0) return;
    // On the quiet grid, within the interval the server asked for: the ping shares its wake-up
    // with the consent checks and the other periodic work instead of a phase of its own.
    mPingTimer.expires_at(util::lastGridPointWithin(util::Clock::now(), mPingInterval, util::kQuietGrid));
    std::weak_ptr<SignalConnection> weak = weak_from_this();
    mPingTimer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      auto& impl = static_cast<SignalConnectionImpl&>(*self);
      if (!impl.isConnected()) return;
      (void)impl.mSocket.send(encodePingReq(wallClockMs(), impl.mRttMs));
      impl.schedulePing();
    });
  }

  // Any message from the server proves the connection alive; silence for the ping timeout ends it.
  void armSilenceTimer() {
    if (mPingTimeout.count() <= 0) return;
    mSilenceTimer.expires_after(mPingTimeout);
    std::weak_ptr<SignalConnection> weak = weak_from_this();
    mSilenceTimer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      auto& impl = static_cast<SignalConnectionImpl&>(*self);
      util::logWarn("no message from the server within the ping timeout");
      auto handler = std::move(impl.mOnClosed);
      impl.mOnClosed = nullptr;
      impl.mOnMessage = nullptr;
      impl.mOpen = false;
      impl.mPingTimer.cancel();
      impl.mSocket.close();
      if (handler) handler(util::fail("ping timeout"));
    });
  }

  void finishClose() {
    if (!mCloseDone) return;
    mCloseTimer.cancel();
    auto done = std::move(mCloseDone);
    mCloseDone = nullptr;
    // The socket's closed handler holds a reference to us; drop it once this call stack is gone.
    auto self = shared_from_this();
    boost::asio::post(mLoop, [self] { static_cast<SignalConnectionImpl&>(*self).mSocket.setOnClosed(nullptr); });
    done();
  }

  boost::asio::io_context& mLoop;
  net::WebSocketClient mSocket;
  net::ServerUrl mServer;
  net::Query mQuery;
  net::HttpHeaders mHeaders;
  std::string mToken;
  MessageHandler mOnMessage;
  ClosedHandler mOnClosed;
  bool mOpen = false;
  bool mConnecting = false;  // connect() called, its handshake not over
  bool mClosed = false;      // close() called
  int mValidationStatus = 0;
  std::chrono::seconds mPingInterval{0};
  std::chrono::seconds mPingTimeout{0};
  int64_t mRttMs = 0;
  boost::asio::steady_timer mPingTimer;
  boost::asio::steady_timer mSilenceTimer;
  boost::asio::steady_timer mCloseTimer;
  std::function<void()> mCloseDone;
};

}  // namespace

std::shared_ptr<SignalConnection> SignalConnection::create(boost::asio::io_context& loop) {
  return std::make_shared<SignalConnectionImpl>(loop);
}

}  // namespace lk
