// The one unit that includes Beast: WebSocketClient, httpGet and dialTcp, which share the dialling
// and error-text code below (the TLS set-up is tls_client.cpp's). Every step of a connection attempt runs under one deadline timer; when it
// fires, the socket is closed and the failing step reports "context deadline exceeded".
#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared

#include "net/web_socket_client.h"

#include <deque>
#include <limits>
#include <optional>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/error_text.h"
#include "net/host_port.h"
#include "net/dialer.h"
#include "net/http_client.h"
#include "net/tls_client.h"
#include "net/url.h"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// How long a close has for the messages still queued and the server's answer to our close frame.
constexpr std::chrono::seconds kCloseTimeout = 2s;
// LiveKit pings every 10 s; silence for two of those periods means the connection is dead. Beast
// also sends its own ping after half of this.
constexpr std::chrono::seconds kIdleTimeout = 20s;
// Enough of a refusal body to show the server's reason; the rest is of no use in a status line.
constexpr size_t kMaxRejectedBody = 4096;
// The size of one read while collecting an HTTP body.
constexpr size_t kBodyChunk = 4096;
// Goes out in the CONNECT request, the WebSocket upgrade and the plain GET. In the last two the
// caller's headers are set after it, so a User-Agent given by the caller replaces it.
constexpr char kUserAgent[] = "vornix-publish";

// Takes the place of the failing step's own text once the deadline has fired, since that step
// would report just the socket having been closed under it.
constexpr char kDeadlineText[] = "context deadline exceeded";
// Go's prefix for every failure at or through the proxy.
constexpr std::string_view kProxyFailurePrefix = "proxyconnect tcp ";

// ---- error texts ---------------------------------------------------------------------------------

struct SocketNames {
  // Both are "address:port" texts; one stays empty when its endpoint could not be read.
  std::string local;
  std::string remote;
};

// Reads the endpoints with error codes instead of exceptions, so a socket that is already closed
// gives empty names. The sessions call this right after the dial and keep the result, because a
// closed socket can no longer tell its addresses. Through a proxy the remote name is the proxy's.
SocketNames socketNames(beast::tcp_stream& stream) {
  beast::error_code ec1;
  beast::error_code ec2;
  const auto local = stream.socket().local_endpoint(ec1);
  const auto remote = stream.socket().remote_endpoint(ec2);
  SocketNames names;
  if (!ec1) names.local = formatEndpoint(local.address(), local.port());
  if (!ec2) names.remote = formatEndpoint(remote.address(), remote.port());
  return names;
}

// The peer's end of the connection shows up in three forms: Asio's eof on a plain socket, Beast's
// end_of_stream when no HTTP message had begun, and stream_truncated when TCP ended without the
// TLS close_notify.
bool isEndOfStream(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// Go's "read tcp 127.0.0.1:5->127.0.0.1:6: read: connection reset by peer", or "EOF".
std::string ioText(const char* op, const beast::error_code& ec, const SocketNames& names) {
  // Tested first, so an end of stream carries neither operation nor addresses.
  if (isEndOfStream(ec)) return "EOF";
  // Beast's own timer error is not in the system category, so without this case it would fall
  // through to the last line and lose the addresses.
  if (ec == beast::error::timeout) return std::string(op) + " tcp " + names.local + "->" + names.remote + ": i/o timeout";
  if (ec.category() == boost::system::system_category()) {
    return std::string(op) + " tcp " + names.local + "->" + names.remote + ": " + systemCallName(op) + ": " +
           errorText(ec);
  }
  // What remains are library errors such as a malformed HTTP header. They concern no system call,
  // so their text stands alone.
  return errorText(ec);
}

std::string tlsHandshakeText(const beast::error_code& ec, SSL* ssl, const std::string& host,
                             const SocketNames& names) {
  // tlsFailureText answers when it has a TLS-specific explanation. Without one the failure is
  // treated as a socket error while reading, for example a reset during the handshake.
  if (auto text = tlsFailureText(ec, ssl, host)) return *text;
  return ioText("read", ec, names);
}

// ---- dialling ------------------------------------------------------------------------------------

// Opens the TCP connection of one session: lookup, connect to each address in turn, and the
// CONNECT exchange when a proxy is used. A member of its session: every handler holds a strong
// reference to the session (locked from mOwner), which keeps this object alive.
class TcpDialer {
 public:
  using Done = std::function<void(std::string error)>;  // "" on success

  // The stream is borrowed, not owned: it must outlive the dialer and stay at the same address.
  // The owners therefore declare the stream before the dialer, so that it is destroyed after it.
  TcpDialer(asio::io_context& io, beast::tcp_stream& stream) : mResolver(io), mStream(stream) {}

  // presetAddresses: what the name of the host dialled (the proxy's when there is one) stands for,
  // from ClientOptions::hosts; empty to look it up.
  void start(std::string host, uint16_t port, std::optional<ProxyRoute> proxy, std::vector<std::string> presetAddresses,
             std::weak_ptr<void> owner, Done done) {
    mHost = std::move(host);
    mPort = port;
    mProxy = std::move(proxy);
    mOwner = std::move(owner);
    mDone = std::move(done);
    // Taken from the members because the arguments have been moved from by now. With a proxy only
    // the proxy's name is looked up here; the target's name travels unresolved in the CONNECT
    // request.
    const std::string& dialHost = mProxy ? mProxy->host : mHost;
    const uint16_t dialPort = mProxy ? mProxy->port : mPort;
    if (!presetAddresses.empty()) {
      for (const std::string& text : presetAddresses) {
        beast::error_code ec;
        const auto address = asio::ip::make_address(text, ec);
        // Text that is no IP address is skipped. If nothing usable remains, the posted task below
        // reports "no such host" and no lookup is tried.
        if (!ec) mEndpoints.emplace_back(address, dialPort);
      }
      // From a task of its own, like the resolver's answer.
      asio::post(mResolver.get_executor(), [this, keep = mOwner.lock()] {
        if (mCancelled) return finish("canceled");
        if (mEndpoints.empty()) return finish("dial tcp: lookup " + (mProxy ? mProxy->host : mHost) + ": no such host");
        connectNext();
      });
      return;
    }
    // numeric_service tells the resolver that the port text is a number, so it does not search the
    // service names for it.
    mResolver.async_resolve(dialHost, std::to_string(dialPort), tcp::resolver::numeric_service,
                            [this, keep = mOwner.lock()](beast::error_code ec, tcp::resolver::results_type results) {
                              onResolve(ec, std::move(results));
                            });
  }

  // Stops at the next step; the pending step completes with an error.
  void cancel() {
    // The flag is needed besides cancelling the resolver: a lookup or connect that has already
    // succeeded may have its handler queued, and cancelling no longer changes its result. A
    // connect or proxy exchange in progress is ended by the owner, which closes the stream.
    mCancelled = true;
    mResolver.cancel();
  }

 private:
  // Copies the resolver's answers in their given order, which is also the order in which they are
  // tried. An empty list has to end here, since connectNext reads mEndpoints[mNext] without a
  // check of its own.
  void onResolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return finish("dial tcp: lookup " + (mProxy ? mProxy->host : mHost) + ": " + errorText(ec));
    if (mCancelled) return finish("canceled");
    for (const auto& entry : results) mEndpoints.push_back(entry.endpoint());
    if (mEndpoints.empty()) return finish("dial tcp: lookup " + (mProxy ? mProxy->host : mHost) + ": no such host");
    connectNext();
  }

  // Precondition: mNext is below mEndpoints.size(). The index moves on before the connect starts,
  // so in onConnect it already points at the next candidate.
  void connectNext() {
    if (mNext > 0) {  // a socket whose connect failed is not reused for the next address
      beast::error_code ignored;
      mStream.socket().close(ignored);
    }
    const tcp::endpoint endpoint = mEndpoints[mNext++];
    mStream.async_connect(endpoint,
                          [this, endpoint, keep = mOwner.lock()](beast::error_code ec) { onConnect(ec, endpoint); });
  }

  // Walks the address list by calling connectNext again after each failure. With two addresses,
  // the first failure leaves mNext at 1, and 1 < 2 starts the second connect; if that fails too, 2
  // < 2 is false and the dial ends with the first address's error, not the last.
  void onConnect(beast::error_code ec, const tcp::endpoint& endpoint) {
    if (ec) {
      if (mFirstError.empty()) {
        mFirstError = "dial tcp " + formatEndpoint(endpoint.address(), endpoint.port()) + ": " +
                      systemCallName("connect") + ": " + errorText(ec);
      }
      // Without the mCancelled test, closing the stream would merely fail this address, and the
      // next async_connect would open the socket again.
      if (!mCancelled && mNext < mEndpoints.size()) return connectNext();
      return finish(mFirstError);
    }
    if (mCancelled) return finish("canceled");
    if (!mProxy) return finish("");

    // RFC 9110 section 9.3.6: CONNECT with the authority form of the target.
    const std::string authority = joinHostPort(mHost, mPort);
    // The third value is the HTTP version, 11 for HTTP/1.1. The request is a member because
    // async_write refers to it until the write has completed.
    mConnectRequest = {http::verb::connect, authority, 11};
    mConnectRequest.set(http::field::host, authority);
    mConnectRequest.set(http::field::user_agent, kUserAgent);
    if (!mProxy->authorization.empty()) {
      mConnectRequest.set(http::field::proxy_authorization, mProxy->authorization);
    }
    http::async_write(mStream, mConnectRequest,
                      [this, keep = mOwner.lock()](beast::error_code writeEc, size_t) { onProxyWrite(writeEc); });
  }

  void onProxyWrite(beast::error_code ec) {
    if (ec) return finish(ioText("write", ec, socketNames(mStream)));
    // A Beast parser serves one message and has no default state to return to, hence the optional
    // that is filled just before the read.
    mConnectResponse.emplace();
    mConnectResponse->skip(true);  // a 2xx answer to CONNECT has no body: the tunnel follows
    http::async_read_header(mStream, mBuffer, *mConnectResponse,
                            [this, keep = mOwner.lock()](beast::error_code readEc, size_t) { onProxyRead(readEc); });
  }

  void onProxyRead(beast::error_code ec) {
    if (ec) return finish(ioText("read", ec, socketNames(mStream)));
    const auto& response = mConnectResponse->get();
    // Integer division keeps the first digit: 200 and 204 give 2 and pass, 407 gives 4 and fails
    // with a text like "407 Proxy Authentication Required", to which finish adds the proxy prefix.
    if (response.result_int() / 100 != 2) {
      return finish(std::to_string(response.result_int()) + " " + std::string(response.reason()));
    }
    // The server speaks only after we do, so bytes past the header would belong to nobody.
    if (mBuffer.size() != 0) return finish("unexpected data after the proxy's CONNECT answer");
    finish("");
  }

  // The one way out of a dial. With a proxy every error gets the prefix that isProxyFailure looks
  // for, followed by shownUrl, the form of the proxy URL meant for display. The callback is moved
  // out before the call, so nothing it captured stays behind in the dialer.
  void finish(std::string error) {
    if (!error.empty() && mProxy) error = std::string(kProxyFailurePrefix) + mProxy->shownUrl + ": " + error;
    auto done = std::move(mDone);
    mDone = nullptr;
    done(std::move(error));
  }

  tcp::resolver mResolver;
  beast::tcp_stream& mStream;
  std::string mHost;
  uint16_t mPort = 0;
  std::optional<ProxyRoute> mProxy;
  std::weak_ptr<void> mOwner;
  Done mDone;
  bool mCancelled = false;
  std::vector<tcp::endpoint> mEndpoints;
  size_t mNext = 0;
  // Set once, by the first address that fails; later failures do not overwrite it.
  std::string mFirstError;
  http::request<http::empty_body> mConnectRequest;
  std::optional<http::response_parser<http::empty_body>> mConnectResponse;
  beast::flat_buffer mBuffer;
};

// Explicit settings in the options win over the environment, which is otherwise read anew on each
// call. An empty optional in a successful result means a direct connection; a failed result means
// the settings could not be used.
util::Result<std::optional<ProxyRoute>> proxyFor(const ClientOptions& options, bool secure, const std::string& host,
                                                 uint16_t port) {
  return selectProxy(options.proxy ? *options.proxy : ProxySettings::fromEnvironment(), secure, host, port);
}

// ClientOptions::hosts' addresses for the host a connection dials first: the proxy, else the server.
std::vector<std::string> presetAddresses(const ClientOptions& options, const std::optional<ProxyRoute>& proxy,
                                         const std::string& host) {
  // The key is the name actually dialled, so with a proxy an entry for the server itself has no
  // effect. An empty result sends TcpDialer to the resolver.
  const auto found = options.hosts.find(proxy ? proxy->host : host);
  return found == options.hosts.end() ? std::vector<std::string>{} : found->second;
}

// A TCP connection on its own, for a user that runs its own protocol over it (TURN).
class StandaloneDial final : public TcpDial, public std::enable_shared_from_this<StandaloneDial> {
 public:
  StandaloneDial(asio::io_context& io, TcpDialHandler handler)
      : mStream(io), mDialer(io, mStream), mHandler(std::move(handler)) {}

  void start(const std::string& host, uint16_t port, std::optional<ProxyRoute> proxy,
             std::vector<std::string> addresses) {
    // The callback can hold a bare this: the dialer's pending handlers keep a strong reference to
    // this object while they run, and a shared pointer stored in the dialer would make the object
    // own itself until the dial ended.
    mDialer.start(host, port, std::move(proxy), std::move(addresses), shared_from_this(),
                  [this](std::string error) { onDial(std::move(error)); });
  }

  // Does not drop the handler: a dial still under way ends with an error passed to it. After a
  // successful dial the socket has left mStream, so a late cancel does not reach the caller's
  // connection.
  void cancel() override {
    mDialer.cancel();
    beast::error_code ignored;
    mStream.socket().close(ignored);
  }

  // The proxy settings could not be read: the dial ends before it began.
  void failNow(const util::Error& error) { onDial(error.message()); }

 private:
  // Moving the handler out first means it runs at most once. On success release_socket hands the
  // connected socket to the caller, and with it the duty to close it.
  void onDial(std::string error) {
    auto handler = std::move(mHandler);
    mHandler = nullptr;
    if (!handler) return;
    if (!error.empty()) return handler(util::fail(std::move(error)));
    handler(mStream.release_socket());
  }

  beast::tcp_stream mStream;
  TcpDialer mDialer;
  TcpDialHandler mHandler;
};

// An empty name means the code is not in the table, and closeReason then leaves out the
// parentheses: 1001 becomes "websocket: close 1001 (going away)", 4000 just "websocket: close
// 4000".
std::string closeCodeName(uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

}  // namespace

std::shared_ptr<TcpDial> dialTcp(asio::io_context& io, const std::string& host, uint16_t port,
                                 const ClientOptions& options, TcpDialHandler handler) {
  // A raw TCP connection has no URL scheme to choose a proxy by, so it uses the choice made for
  // secure targets.
  auto proxy = proxyFor(options, /*secure=*/true, host, port);
  auto dial = std::make_shared<StandaloneDial>(io, std::move(handler));
  if (!proxy) {
    // Posted, so that the handler does not run inside dialTcp, before the caller has received the
    // returned object.
    asio::post(io, [dial, error = proxy.error()] { dial->failNow(error); });
    return dial;
  }
  auto addresses = presetAddresses(options, proxy.value(), host);
  dial->start(host, port, std::move(proxy.value()), std::move(addresses));
  return dial;
}

bool isProxyFailure(const util::Error& error) {
  // The prefix has to be at the very start. WebSocketClient and dialTcp pass the dialer's text on
  // unchanged, but httpGet puts Get and the URL in front, so its errors do not match. Neither does
  // an attempt ended by the deadline, whose text replaces the dialer's.
  return error.failed() && error.message().starts_with(kProxyFailurePrefix);
}

// ---- WebSocketClient ---------------------------------------------------------------------------

struct WebSocketClient::Handlers {
  // Shared by the client and its sessions through one shared_ptr, so a handler set during a
  // connection is used from the next event on, and a session that outlives the client still has a
  // valid object to look at.
  MessageHandler onMessage;
  ClosedHandler onClosed;
};

// Hides the plain and the TLS session behind one interface, so the client needs no template
// parameter and can hold either kind.
class WebSocketClient::Session {
 public:
  virtual ~Session() = default;
  virtual util::Error send(std::vector<uint8_t> bytes) = 0;
  virtual void close() = 0;
  virtual void detach() = 0;  // the client is gone: cancel everything, call nothing
  virtual bool isActive() const = 0;  // connecting, open or closing
  virtual bool isOpen() const = 0;
  // Filled when the server answers the upgrade with something other than a switch of protocols.
  // Both fields stay readable after the attempt has failed, until the next connect replaces the
  // session.
  int mRejectedStatus = 0;
  std::string mRejectedBody;
};

namespace {

// One connection from dial to close, used once. Every pending operation holds a shared_ptr to the
// session, so it can outlive the client; detach then keeps it silent while the operations run out.
// The kSecure branches must be if constexpr, because the plain stream has no TLS layer to call.
template <bool kSecure>
class WebSocketSession final : public WebSocketClient::Session,
                               public std::enable_shared_from_this<WebSocketSession<kSecure>> {
 public:
  using Stream = std::conditional_t<kSecure, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

  WebSocketSession(asio::io_context& io, std::shared_ptr<ssl::context> tls,
                   std::shared_ptr<WebSocketClient::Handlers> handlers)
      : mTls(std::move(tls)), mHandlers(std::move(handlers)), mDeadline(io) {
    if constexpr (kSecure) {
      mWs.emplace(io, *mTls);
    } else {
      mWs.emplace(io);
    }
    // The dialer keeps a reference into the stream held by mWs, so mWs must not be emplaced a
    // second time.
    mDialer.emplace(io, beast::get_lowest_layer(*mWs));
  }

  void start(const ServerUrl& server, std::string target, HttpHeaders headers, std::chrono::milliseconds timeout,
             std::optional<ProxyRoute> proxy, std::vector<std::string> addresses,
             WebSocketClient::ConnectHandler handler) {
    mHost = server.host;
    mAuthority = server.authority();
    mTarget = std::move(target);
    mHeaders = std::move(headers);
    mConnectHandler = std::move(handler);
    mState = State::Connecting;
    // A single timer spans the whole attempt and is not restarted between steps: with a timeout of
    // 10 s, a lookup that takes 4 s leaves 6 s for connect, proxy, TLS and upgrade together.
    mDeadline.expires_after(timeout);
    mDeadline.async_wait([self = this->shared_from_this()](beast::error_code ec) { self->onDeadline(ec); });
    mDialer->start(server.host, server.port, std::move(proxy), std::move(addresses), this->shared_from_this(),
                   [this](std::string error) { onDial(std::move(error)); });
  }

  util::Error send(std::vector<uint8_t> bytes) override {
    // Refusing messages while Closing means the queue can only shrink from then on, so the close
    // frame is sure to get its turn unless the close deadline comes first.
    if (mState != State::Open) return util::fail("websocket: connection is not open");
    mQueue.push_back(std::move(bytes));
    // Beast allows one write at a time on a stream. While one is running the message just waits,
    // and onWrite takes it from the queue.
    if (!mWriting) doWrite();
    return {};
  }

  void close() override {
    if (mState == State::Connecting) {
      // Set before the socket is closed, so that failConnect reports the close and not the error
      // it caused. The connect handler is still called, later, from the step that fails.
      mAborted = true;
      stopConnecting();
      return;
    }
    if (mState != State::Open) return;
    mState = State::Closing;
    // From here on the end of the connection is the caller's wish: closeReason and onWrite turn
    // any error into an empty one.
    mCloseRequested = true;
    mDeadline.expires_after(kCloseTimeout);
    mDeadline.async_wait([self = this->shared_from_this()](beast::error_code ec) { self->onCloseDeadline(ec); });
    if (!mWriting) sendCloseFrame();  // else once the queue has gone out (onWrite)
  }

  void detach() override {
    // Clearing the connect handler also releases what it captured, without waiting for the pending
    // operations to end. The state is left as it is; the cancelled operations bring it to Done,
    // and mDetached stops them from calling the client's handlers.
    mDetached = true;
    mConnectHandler = nullptr;
    mDeadline.cancel();
    mDialer->cancel();
    stopStream();
  }

  bool isActive() const override { return mState != State::Idle && mState != State::Done; }
  bool isOpen() const override { return mState == State::Open; }

 private:
  // Moves forward only: Idle, Connecting, Open, Closing, Done. A failed attempt goes from
  // Connecting to Done, and a connection lost without a local close from Open to Done. No path
  // leads back, so a new connection needs a new session.
  enum class State { Idle, Connecting, Open, Closing, Done };

  void onDeadline(beast::error_code ec) {
    if (ec) return;  // cancelled: the connection was established or given up
    mTimedOut = true;
    stopConnecting();
  }

  // Makes the pending connect step fail; its handler reports why.
  void stopConnecting() {
    mDialer->cancel();
    beast::get_lowest_layer(*mWs).close();
  }

  void onDial(std::string error) {
    if (!error.empty()) return failConnect(error);
    // Recorded while the socket is known to be connected; the error texts of all later steps use
    // this copy.
    mNames = socketNames(beast::get_lowest_layer(*mWs));
    if constexpr (kSecure) {
      // Given the server's host even when a proxy was dialled, since the TLS session runs through
      // the tunnel to the server itself.
      if (auto prepared = prepareTls(mWs->next_layer().native_handle(), mHost)) return failConnect(prepared.message());
      mWs->next_layer().async_handshake(
          ssl::stream_base::client,
          [self = this->shared_from_this()](beast::error_code ec) { self->onTlsHandshake(ec); });
    } else {
      upgrade();
    }
  }

  void onTlsHandshake(beast::error_code ec) {
    if constexpr (kSecure) {
      if (ec) return failConnect(tlsHandshakeText(ec, mWs->next_layer().native_handle(), mHost, mNames));
    }
    upgrade();
  }

  void upgrade() {
    // The decorator owns a copy of the headers. Because set replaces a field of the same name, two
    // caller headers with equal names leave the later one.
    mWs->set_option(websocket::stream_base::decorator([headers = mHeaders](websocket::request_type& request) {
      request.set(http::field::user_agent, kUserAgent);
      for (const HttpHeader& header : headers) request.set(header.name, header.value);
    }));
    // A longer message fails the read with message_too_big, which closeReason reports as "read
    // limit exceeded", and the connection ends.
    mWs->read_message_max(WebSocketClient::kMaxMessageSize);
    mWs->async_handshake(mResponse, mAuthority, mTarget,
                         [self = this->shared_from_this()](beast::error_code ec) { self->onUpgrade(ec); });
  }

  void onUpgrade(beast::error_code ec) {
    // The server did answer, but with another status than 101. This is the one failure that leaves
    // a status and body for rejectedStatus and rejectedBody; mResponse was filled by the
    // handshake.
    if (ec == websocket::error::upgrade_declined) {
      mRejectedStatus = mResponse.result_int();
      mRejectedBody = mResponse.body().substr(0, kMaxRejectedBody);
      return failConnect("websocket: bad handshake (HTTP " + std::to_string(mRejectedStatus) + ")");
    }
    // Socket errors and an early end get the read text with addresses or "EOF"; protocol errors,
    // such as a wrong accept key, get the "websocket: " prefix.
    if (ec) return failConnect(ec.category() == boost::system::system_category() || isEndOfStream(ec)
                                   ? ioText("read", ec, mNames)
                                   : "websocket: " + errorText(ec));
    // The upgrade may have succeeded with its handler already queued when close or the deadline
    // struck. The socket is closed by then, so the attempt counts as failed; the empty text is
    // replaced in failConnect, as one of the two flags is set.
    if (mAborted || mTimedOut) return failConnect("");

    mDeadline.cancel();
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = kCloseTimeout;  // after the upgrade this only bounds the closing handshake
    limits.idle_timeout = kIdleTimeout;
    limits.keep_alive_pings = true;
    mWs->set_option(limits);
    mWs->binary(true);
    mState = State::Open;
    // The state and the first read come before the handler, which may at once send, close or
    // destroy the client and has to find a session that is fully open.
    doRead();
    auto handler = std::move(mConnectHandler);
    if (handler) handler({});
  }

  void failConnect(const std::string& text) {
    // Lets the first failure through and ignores the rest, so the connect handler gets one answer.
    if (mState != State::Connecting) return;
    mState = State::Done;
    mDeadline.cancel();
    mDialer->cancel();
    beast::get_lowest_layer(*mWs).close();
    std::string reason = text;
    // The order matters when both flags are set: a close asked for by the caller wins over the
    // timeout.
    if (mTimedOut) reason = kDeadlineText;
    if (mAborted) reason = "websocket: connection closed before it was established";
    auto handler = std::move(mConnectHandler);
    if (handler && !mDetached) handler(util::fail(reason));
  }

  void doRead() {
    mWs->async_read(mReadBuffer, [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) return finish(closeReason(ec));
    if (!mDetached) {
      // The handler gets a view into mReadBuffer, valid during the call only, since the consume
      // below gives the bytes up. It must copy what it wants to keep.
      const auto data = mReadBuffer.cdata();
      auto handler = mHandlers->onMessage;  // a copy: the handler may replace itself or destroy the client
      if (handler) handler({static_cast<const uint8_t*>(data.data()), data.size()}, mWs->got_binary());
    }
    mReadBuffer.consume(mReadBuffer.size());
    // Checked again because the handler may have closed or destroyed the client. Reading goes on
    // while Closing, so messages from the server are still delivered while the queue drains.
    if (!mDetached && (mState == State::Open || mState == State::Closing)) doRead();
  }

  util::Error closeReason(const beast::error_code& ec) {
    // An empty error tells the closed handler that the end was asked for on this side.
    if (mCloseRequested) return {};
    if (ec == websocket::error::closed) {
      const websocket::close_reason& reason = mWs->reason();
      std::string text = "websocket: close " + std::to_string(reason.code);
      const std::string name = closeCodeName(reason.code);
      if (!name.empty()) text += " (" + name + ")";
      if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
      return util::fail(text);
    }
    if (ec == websocket::error::message_too_big) return util::fail("websocket: read limit exceeded");
    if (isEndOfStream(ec)) return util::fail("websocket: close 1006 (abnormal closure): unexpected EOF");
    if (ec == beast::error::timeout || ec.category() == boost::system::system_category()) {
      return util::fail(ioText("read", ec, mNames));
    }
    return util::fail("websocket: " + errorText(ec));
  }

  void doWrite() {
    mWriting = true;
    // The buffer points into the front element, which must stay in place until onWrite. Appending
    // to a deque does not move its elements, so send may go on queueing meanwhile.
    mWs->async_write(asio::buffer(mQueue.front()),
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    mWriting = false;
    // The front is still the message just written, even after finish, because dropQueued spares it
    // while mWriting is set. That makes this pop valid in every state.
    mQueue.pop_front();
    if (ec) {
      return finish(mCloseRequested ? util::Error() : util::fail(ioText("write", ec, mNames)));
    }
    if (mState != State::Open && mState != State::Closing) return;
    if (!mQueue.empty()) return doWrite();
    // Reached with an empty queue, so close lets the messages accepted before it go out first. If
    // close was called with no write running, it sent the frame itself.
    if (mState == State::Closing) sendCloseFrame();
  }

  // Closing: the queue has gone out (a leave behind a ping still reaches the server).
  void sendCloseFrame() {
    mWs->async_close(websocket::close_code::normal,
                     [self = this->shared_from_this()](beast::error_code ec) { self->onClose(ec); });
  }

  void onClose(beast::error_code) { finish({}); }

  // The queue and the closing handshake together had kCloseTimeout: give up on the peer.
  void onCloseDeadline(beast::error_code ec) {
    if (ec) return;  // cancelled: the close finished in time
    finish({});
  }

  // Closes the socket and stops Beast's idle timer, which would otherwise hold the io_context (and
  // this session) until it fires when the peer vanished without a close frame.
  void stopStream() {
    mWs->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                    false});
    beast::get_lowest_layer(*mWs).close();
  }

  // Keeps the message being written: Asio may still read its buffer until the write completes.
  void dropQueued() {
    while (mQueue.size() > (mWriting ? 1u : 0u)) mQueue.pop_back();
  }

  // Read, write, close and the close deadline can all end the connection, and stopping the stream
  // makes the others fail in turn. The Done test lets the first one report and silences the rest.
  void finish(util::Error reason) {
    if (mState == State::Done) return;
    mState = State::Done;
    mDeadline.cancel();
    dropQueued();
    stopStream();
    if (mDetached) return;
    // Copied, not moved: the Handlers object also serves the client's next session, and the copy
    // stays alive if the handler replaces itself or destroys the client.
    auto handler = mHandlers->onClosed;
    if (handler) handler(std::move(reason));
  }

  std::shared_ptr<ssl::context> mTls;  // outlives the stream that uses it
  std::shared_ptr<WebSocketClient::Handlers> mHandlers;
  asio::steady_timer mDeadline;
  std::optional<Stream> mWs;
  std::optional<TcpDialer> mDialer;
  State mState = State::Idle;
  std::string mHost;
  std::string mAuthority;
  std::string mTarget;
  HttpHeaders mHeaders;
  SocketNames mNames;
  WebSocketClient::ConnectHandler mConnectHandler;
  websocket::response_type mResponse;
  beast::flat_buffer mReadBuffer;
  std::deque<std::vector<uint8_t>> mQueue;
  bool mWriting = false;
  bool mCloseRequested = false;
  bool mTimedOut = false;
  bool mAborted = false;
  bool mDetached = false;
};

}  // namespace

WebSocketClient::WebSocketClient(boost::asio::io_context& io, ClientOptions options)
    : mIo(io), mOptions(std::move(options)), mHandlers(std::make_shared<Handlers>()) {}

WebSocketClient::~WebSocketClient() {
  // Pending operations may still hold the session after this, so it has to be told not to call
  // back.
  if (mSession) mSession->detach();
}

void WebSocketClient::setOnMessage(MessageHandler handler) { mHandlers->onMessage = std::move(handler); }

void WebSocketClient::setOnClosed(ClosedHandler handler) { mHandlers->onClosed = std::move(handler); }

void WebSocketClient::connect(const ServerUrl& server, std::string target, HttpHeaders headers,
                              std::chrono::milliseconds timeout, ConnectHandler handler) {
  // Delivers the error from the io_context, never from inside connect. It moves the handler away,
  // so it can be used once per call, and each use returns at once.
  auto failSoon = [&](util::Error error) {
    asio::post(mIo, [handler = std::move(handler), error = std::move(error)] { handler(error); });
  };
  // Refused without touching the running session; the caller must close it and wait for its end
  // before connecting again.
  if (mSession && mSession->isActive()) return failSoon(util::fail("websocket: already connected or connecting"));
  // A finished session may still have operations running out. Letting go of it also resets
  // rejectedStatus and rejectedBody, which are read from the session.
  if (mSession) mSession->detach();
  mSession.reset();

  auto proxy = proxyFor(mOptions, server.secure, server.host, server.port);
  if (!proxy) return failSoon(proxy.error());
  auto addresses = presetAddresses(mOptions, proxy.value(), server.host);
  if (server.secure) {
    auto tls = makeTlsContext(mOptions.extraCaPem);
    if (!tls) return failSoon(tls.error());
    auto session = std::make_shared<WebSocketSession<true>>(mIo, std::move(tls.value()), mHandlers);
    mSession = session;
    session->start(server, std::move(target), std::move(headers), timeout, std::move(proxy.value()),
                   std::move(addresses), std::move(handler));
  } else {
    auto session = std::make_shared<WebSocketSession<false>>(mIo, nullptr, mHandlers);
    mSession = session;
    session->start(server, std::move(target), std::move(headers), timeout, std::move(proxy.value()),
                   std::move(addresses), std::move(handler));
  }
}

util::Error WebSocketClient::send(std::vector<uint8_t> bytes) {
  // Covers a client that has not connected yet; a session that is not open answers with the same
  // text.
  if (!mSession) return util::fail("websocket: connection is not open");
  return mSession->send(std::move(bytes));
}

void WebSocketClient::close() {
  if (mSession) mSession->close();
}

bool WebSocketClient::isOpen() const { return mSession && mSession->isOpen(); }

int WebSocketClient::rejectedStatus() const { return mSession ? mSession->mRejectedStatus : 0; }

const std::string& WebSocketClient::rejectedBody() const {
  // Static, so the returned reference stays valid when there is no session. Otherwise it refers
  // into the session and ends with the next connect or with the client.
  static const std::string kEmpty;
  return mSession ? mSession->mRejectedBody : kEmpty;
}

// ---- httpGet -------------------------------------------------------------------------------------

namespace {

// A single GET over its own connection. Nobody but its pending operations owns it: httpGet lets go
// of it after start, and it disappears when the last handler has run.
template <bool kSecure>
class HttpGetOperation final : public std::enable_shared_from_this<HttpGetOperation<kSecure>> {
 public:
  using Stream = std::conditional_t<kSecure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  HttpGetOperation(asio::io_context& io, std::shared_ptr<ssl::context> tls, std::string url, Url parsed,
                   size_t maxBody, HttpGetHandler handler)
      : mTls(std::move(tls)),
        mDeadline(io),
        mUrl(std::move(url)),
        mParsed(std::move(parsed)),
        mMaxBody(maxBody),
        mHandler(std::move(handler)) {
    if constexpr (kSecure) {
      mStream.emplace(io, *mTls);
    } else {
      mStream.emplace(io);
    }
    mDialer.emplace(io, beast::get_lowest_layer(*mStream));
  }

  void start(HttpHeaders headers, std::chrono::milliseconds timeout, std::optional<ProxyRoute> proxy,
             std::vector<std::string> addresses) {
    const uint16_t port = mParsed.port.value_or(kSecure ? 443 : 80);
    std::string target = mParsed.path.empty() ? "/" : mParsed.path;
    if (mParsed.hasQuery) target += "?" + mParsed.query;
    mRequest = {http::verb::get, target, 11};
    // parseUrl removed the brackets of an IPv6 literal, and a Host field needs them: host "::1"
    // with port 8080 written gives "[::1]:8080". A port that was not written is left out, although
    // the default is used for dialling.
    std::string host = mParsed.host.find(':') != std::string::npos ? "[" + mParsed.host + "]" : mParsed.host;
    if (mParsed.port) host += ":" + std::to_string(port);
    mRequest.set(http::field::host, host);
    mRequest.set(http::field::user_agent, kUserAgent);
    // Set last, so a caller's header replaces the Host or User-Agent from above.
    for (const HttpHeader& header : headers) mRequest.set(header.name, header.value);

    mDeadline.expires_after(timeout);
    mDeadline.async_wait([self = this->shared_from_this()](beast::error_code ec) { self->onDeadline(ec); });
    mDialer->start(mParsed.host, port, std::move(proxy), std::move(addresses), this->shared_from_this(),
                   [this](std::string error) { onDial(std::move(error)); });
  }

 private:
  void onDeadline(beast::error_code ec) {
    if (ec) return;
    // Set before the close, so that fail, called by the step this breaks, reports the deadline
    // instead of the closed socket.
    mTimedOut = true;
    mDialer->cancel();
    beast::get_lowest_layer(*mStream).close();
  }

  void onDial(std::string error) {
    if (!error.empty()) return fail(error);
    mNames = socketNames(beast::get_lowest_layer(*mStream));
    if constexpr (kSecure) {
      if (auto prepared = prepareTls(mStream->native_handle(), mParsed.host)) return fail(prepared.message());
      mStream->async_handshake(ssl::stream_base::client,
                               [self = this->shared_from_this()](beast::error_code ec) { self->onTlsHandshake(ec); });
    } else {
      write();
    }
  }

  void onTlsHandshake(beast::error_code ec) {
    if constexpr (kSecure) {
      if (ec) return fail(tlsHandshakeText(ec, mStream->native_handle(), mParsed.host, mNames));
    }
    write();
  }

  void write() {
    http::async_write(*mStream, mRequest,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    if (ec) return fail(ioText("write", ec, mNames));
    // We stop reading at mMaxBody ourselves. Not boost::none: Boost 1.74 compares a Content-Length
    // against an empty limit as "exceeded".
    mParser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(*mStream, mBuffer, mParser,
                            [self = this->shared_from_this()](beast::error_code readEc, size_t) {
                              self->onReadHeader(readEc);
                            });
  }

  void onReadHeader(beast::error_code ec) {
    if (ec) return fail(ioText("read", ec, mNames));
    mResponse.status = mParser.get().result_int();
    mResponse.cacheControl = std::string(mParser.get()[http::field::cache_control]);
    // Any status counts as success here, a redirect or a 404 included; judging it is left to the
    // caller. With mMaxBody at 0 the caller wants the status and header alone, and the body is not
    // read.
    if (mParser.is_done() || mMaxBody == 0) return succeed();
    readBody();
  }

  void readBody() {
    // The parser moves data forward and lowers size as it fills the chunk, so both must be set
    // again before every read.
    mParser.get().body().data = mChunk.data();
    mParser.get().body().size = mChunk.size();
    http::async_read(*mStream, mBuffer, mParser,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onReadBody(ec); });
  }

  void onReadBody(beast::error_code ec) {
    // need_buffer means that the chunk is full and more body follows, which is the normal case for
    // a long body and no failure.
    if (ec == http::error::need_buffer) ec = {};
    // What was filled is the chunk size less the room left. With mMaxBody 5000, a first full chunk
    // adds 4096 bytes; of a second full one, min(4096, 5000 - 4096) = 904 are kept and the loop
    // ends. The subtraction cannot wrap, because another read starts only while the body is
    // shorter than mMaxBody.
    const size_t got = mChunk.size() - mParser.get().body().size;
    mResponse.body.append(mChunk.data(), std::min(got, mMaxBody - mResponse.body.size()));
    // A TLS server that closes without close_notify ends a body delimited by the connection's end.
    if (ec && ec != ssl::error::stream_truncated) return fail(ioText("read", ec, mNames));
    if (ec || mParser.is_done() || mResponse.body.size() >= mMaxBody) return succeed();
    readBody();
  }

  void fail(const std::string& text) {
    finish(util::fail("Get \"" + mUrl + "\": " + (mTimedOut ? std::string(kDeadlineText) : text)));
  }

  void succeed() { finish(std::move(mResponse)); }

  void finish(util::Result<HttpResponse> result) {
    // An empty handler marks the operation as finished. Cancelling and closing below make pending
    // operations complete with errors, and these stop here.
    if (!mHandler) return;
    mDeadline.cancel();
    mDialer->cancel();
    beast::get_lowest_layer(*mStream).close();
    auto handler = std::move(mHandler);
    mHandler = nullptr;
    handler(std::move(result));
  }

  std::shared_ptr<ssl::context> mTls;  // outlives the stream that uses it
  asio::steady_timer mDeadline;
  std::optional<Stream> mStream;
  std::optional<TcpDialer> mDialer;
  std::string mUrl;
  Url mParsed;
  size_t mMaxBody;
  HttpGetHandler mHandler;
  SocketNames mNames;
  bool mTimedOut = false;
  http::request<http::empty_body> mRequest;
  beast::flat_buffer mBuffer;
  http::response_parser<http::buffer_body> mParser;
  std::array<char, kBodyChunk> mChunk{};
  HttpResponse mResponse;
};

}  // namespace

void httpGet(boost::asio::io_context& io, const std::string& url, HttpHeaders headers,
             std::chrono::milliseconds timeout, size_t maxBody, HttpGetHandler handler, ClientOptions options) {
  // Moves the handler away, so each use must be followed by a return. Posting keeps the handler
  // from running inside httpGet.
  auto failSoon = [&](const util::Error& error) {
    asio::post(io, [handler = std::move(handler), error] { handler(error); });
  };
  auto parsed = parseUrl(url);
  if (!parsed) return failSoon(util::fail("Get \"" + url + "\": " + parsed.error().message()));
  // A plain comparison is enough, as parseUrl gives the scheme in lower case.
  const bool secure = parsed->scheme == "https";
  if (!secure && parsed->scheme != "http") {
    return failSoon(util::fail("Get \"" + url + "\": unsupported protocol scheme \"" + parsed->scheme + "\""));
  }
  const uint16_t port = parsed->port.value_or(secure ? 443 : 80);
  auto proxy = proxyFor(options, secure, parsed->host, port);
  if (!proxy) return failSoon(util::fail("Get \"" + url + "\": " + proxy.error().message()));
  // Like the port and the proxy choice, this has to be worked out before parsed is moved into the
  // operation.
  auto addresses = presetAddresses(options, proxy.value(), parsed->host);
  if (secure) {
    auto tls = makeTlsContext(options.extraCaPem);
    if (!tls) return failSoon(util::fail("Get \"" + url + "\": " + tls.error().message()));
    auto operation = std::make_shared<HttpGetOperation<true>>(io, std::move(tls.value()), url,
                                                              std::move(parsed.value()), maxBody, std::move(handler));
    operation->start(std::move(headers), timeout, std::move(proxy.value()), std::move(addresses));
  } else {
    auto operation = std::make_shared<HttpGetOperation<false>>(io, nullptr, url, std::move(parsed.value()), maxBody,
                                                               std::move(handler));
    operation->start(std::move(headers), timeout, std::move(proxy.value()), std::move(addresses));
  }
}

}  // namespace net
