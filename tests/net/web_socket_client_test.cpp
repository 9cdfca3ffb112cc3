// WebSocketClient and httpGet against small blocking servers on 127.0.0.1, each on its own thread:
// a ws/wss server, an http/https server, a CONNECT proxy and a server that never answers. TLS uses a
// certificate made at run time.
#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared

#include "net/web_socket_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "net/dialer.h"
#include "net/error_text.h"
#include "net/http_client.h"
#include "scoped_env.h"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A refused connection's text: the call and the system's message, as Go prints them on this system.
#ifdef _WIN32
const std::string kRefused = "connectex: " + errnoText(WSAECONNREFUSED);
#else
const std::string kRefused = "connect: connection refused";
#endif

// A safety net so a broken client fails the test instead of hanging it; no assertion depends on it.
constexpr auto kRunLimit = 20s;
// Short enough to keep the test quick, long enough for loopback to answer.
constexpr std::chrono::milliseconds kConnectTimeout = 5000ms;
constexpr std::chrono::milliseconds kShortTimeout = 300ms;

// ---- certificates ------------------------------------------------------------------------------

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// A self-signed P-256 certificate that is also its own CA.
TestCert makeCert(const char* subjectAltNames) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vornix test"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subjectAltNames},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert, key, EVP_sha256());

  TestCert out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.certPem = bioText(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(bio);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

const TestCert& ipCert() {
  static const TestCert cert = makeCert("IP:127.0.0.1,DNS:localhost");
  return cert;
}

std::shared_ptr<ssl::context> serverTls(const TestCert& cert) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(cert.certPem));
  context->use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
  return context;
}

// ---- servers -----------------------------------------------------------------------------------

// What a server saw of the requests it was sent.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> targets;
  std::vector<std::string> authorizations;

  void record(const std::string& target, const std::string& authorization) {
    std::lock_guard lock(mutex);
    targets.push_back(target);
    authorizations.push_back(authorization);
  }
  std::vector<std::string> allTargets() {
    std::lock_guard lock(mutex);
    return targets;
  }
  std::vector<std::string> allAuthorizations() {
    std::lock_guard lock(mutex);
    return authorizations;
  }

  // What a WebSocket server read after the upgrade: each message's size and first bytes, and
  // "close" for the client's close frame.
  std::vector<std::string> events;
  void recordEvent(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> allEvents() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Accepts connections on 127.0.0.1 on its own thread and serves them one after another with blocking
// calls. The destructor wakes a pending accept and joins; a connection being served ends when the
// client side closes, so clients must be gone by then (declare the server first).
class TestServer {
 public:
  using Serve = std::function<void(tcp::socket& socket, asio::io_context& io)>;

  explicit TestServer(Serve serve) : mAcceptor(mIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    mThread = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        tcp::socket socket(mIo);
        beast::error_code ec;
        mAcceptor.accept(socket, ec);
        if (ec || mStopping) return;
        ++mConnections;
        serve(socket, mIo);
        mIo.restart();
      }
    });
  }

  ~TestServer() {
    mStopping = true;
    asio::io_context io;
    tcp::socket wake(io);
    beast::error_code ec;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
    mThread.join();
  }

  uint16_t port() const { return mAcceptor.local_endpoint().port(); }
  int connections() const { return mConnections; }

 private:
  asio::io_context mIo;
  tcp::acceptor mAcceptor;
  std::atomic<bool> mStopping{false};
  std::atomic<int> mConnections{0};
  std::thread mThread;
};

// A port with nothing listening on it.
uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Reads until the peer goes away, answering nothing.
void drainUntilClosed(tcp::socket& socket) {
  std::array<char, 4096> buffer;
  beast::error_code ec;
  while (!ec) socket.read_some(asio::buffer(buffer), ec);
}

// Record: read and record every message and the close frame, answer nothing else.
// StallThenRecord: read nothing for kStall, then record.
enum class WsAction { Echo, CloseGoingAway, DropTcp, SendTooBig, IgnoreClose, Record, StallThenRecord };

// Longer than the client's close timeout (2 s).
constexpr auto kStall = 3s;

std::string describeBytes(const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes.substr(0, 5); }

std::string describeMessage(const beast::flat_buffer& message) {
  return describeBytes(beast::buffers_to_string(message.data()));
}

struct WsScript {
  int rejectStatus = 0;  // answer the upgrade with this status instead
  std::string rejectBody;
  WsAction action = WsAction::Echo;
};

template <class Stream>
void serveWebSocketOn(Stream& stream, tcp::socket& socket, const WsScript& script, Seen& seen) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  beast::error_code ec;
  http::read(stream, buffer, request, ec);
  if (ec) return;
  seen.record(std::string(request.target()), std::string(request[http::field::authorization]));
  if (script.rejectStatus != 0) {
    http::response<http::string_body> response{static_cast<http::status>(script.rejectStatus), 11};
    response.body() = script.rejectBody;
    response.prepare_payload();
    http::write(stream, response, ec);
    return;
  }
  websocket::stream<Stream&> ws(stream);
  ws.accept(request, ec);
  if (ec) return;
  switch (script.action) {
    case WsAction::CloseGoingAway:
      ws.close(websocket::close_reason(websocket::close_code::going_away, "bye"), ec);
      break;
    case WsAction::DropTcp:
      socket.close(ec);
      return;
    case WsAction::SendTooBig:
      ws.binary(true);
      ws.write(asio::buffer(std::string(WebSocketClient::kMaxMessageSize + 1, 'x')), ec);
      break;
    case WsAction::IgnoreClose:
      drainUntilClosed(socket);
      return;
    case WsAction::StallThenRecord:
      std::this_thread::sleep_for(kStall);
      [[fallthrough]];
    case WsAction::Record:
      for (;;) {
        beast::flat_buffer message;
        ws.read(message, ec);
        if (ec == websocket::error::closed) seen.recordEvent("close");
        if (ec) return;
        seen.recordEvent(describeMessage(message));
      }
    case WsAction::Echo:
      break;
  }
  for (;;) {  // echo until the client closes; reading also answers its close frame
    beast::flat_buffer message;
    ws.read(message, ec);
    if (ec) return;
    ws.binary(ws.got_binary());
    ws.write(message.data(), ec);
  }
}

TestServer::Serve webSocketServer(WsScript script, Seen& seen, std::shared_ptr<ssl::context> tls = nullptr) {
  return [script = std::move(script), &seen, tls](tcp::socket& socket, asio::io_context&) {
    if (!tls) return serveWebSocketOn(socket, socket, script, seen);
    ssl::stream<tcp::socket&> stream(socket, *tls);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) serveWebSocketOn(stream, socket, script, seen);
  };
}

struct HttpScript {
  int status = 200;
  std::string body;
  std::string cacheControl;  // sent when not empty
};

template <class Stream>
void serveHttpOn(Stream& stream, const HttpScript& script, Seen& seen) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  beast::error_code ec;
  http::read(stream, buffer, request, ec);
  if (ec) return;
  seen.record(std::string(request.target()), std::string(request[http::field::authorization]));
  http::response<http::string_body> response{static_cast<http::status>(script.status), 11};
  response.set(http::field::content_type, "text/plain");
  if (!script.cacheControl.empty()) response.set(http::field::cache_control, script.cacheControl);
  response.body() = script.body;
  response.prepare_payload();
  http::write(stream, response, ec);
}

TestServer::Serve httpServer(HttpScript script, Seen& seen, std::shared_ptr<ssl::context> tls = nullptr) {
  return [script = std::move(script), &seen, tls](tcp::socket& socket, asio::io_context&) {
    if (!tls) return serveHttpOn(socket, script, seen);
    ssl::stream<tcp::socket&> stream(socket, *tls);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) serveHttpOn(stream, script, seen);
  };
}

TestServer::Serve silentServer() {
  return [](tcp::socket& socket, asio::io_context&) { drainUntilClosed(socket); };
}

// Copies bytes one way until EOF, then passes the EOF on.
void pipe(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buffer) {
  from.async_read_some(asio::buffer(buffer), [&](beast::error_code ec, size_t size) {
    if (ec) {
      to.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    asio::async_write(to, asio::buffer(buffer.data(), size), [&](beast::error_code writeEc, size_t) {
      if (!writeEc) pipe(from, to, buffer);
    });
  });
}

// An HTTP CONNECT proxy: records the CONNECT target and Proxy-Authorization, then tunnels; or
// answers every CONNECT with `refuseStatus`.
TestServer::Serve connectProxy(Seen& seen, int refuseStatus = 0) {
  return [&seen, refuseStatus](tcp::socket& client, asio::io_context& io) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    beast::error_code ec;
    http::read_header(client, buffer, parser, ec);
    if (ec) return;
    const auto& request = parser.get();
    seen.record(std::string(request.target()), std::string(request[http::field::proxy_authorization]));
    http::response<http::empty_body> response{http::status::ok, 11};
    tcp::socket upstream(io);
    const std::string target(request.target());
    const size_t colon = target.rfind(':');
    if (refuseStatus != 0) {
      response.result(static_cast<http::status>(refuseStatus));
    } else {
      upstream.connect(tcp::endpoint(asio::ip::make_address(target.substr(0, colon)),
                                     static_cast<uint16_t>(std::stoi(target.substr(colon + 1)))),
                       ec);
      if (ec) response.result(http::status::bad_gateway);
    }
    http::response_serializer<http::empty_body> serializer(response);
    serializer.split(false);
    http::write_header(client, serializer, ec);
    if (ec || response.result() != http::status::ok) return;
    std::array<char, 16384> up;
    std::array<char, 16384> down;
    pipe(client, upstream, up);
    pipe(upstream, client, down);
    io.run();
  };
}

// No proxy variables leak in from the machine running the tests; a test sets the ones it needs.
class ProxyFreeEnvironment {
 public:
  ProxyFreeEnvironment() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      mCleared.emplace_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> mCleared;
};

ServerUrl localServer(bool secure, uint16_t port) {
  auto url = parseServerUrl(std::string(secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(url);
  return url.value();
}

// ---- WebSocketClient ---------------------------------------------------------------------------

class WebSocketClientTest : public testing::Test {
 protected:
  ProxyFreeEnvironment mEnvironment;
  asio::io_context mIo;
  Seen mSeen;
};

TEST_F(WebSocketClientTest, SendsTheHeadersAndEchoesBinaryThenClosesCleanly) {
  TestServer server(webSocketServer({}, mSeen));
  WebSocketClient client(mIo);
  std::vector<std::vector<uint8_t>> received;
  std::vector<bool> binaryFlags;
  std::vector<util::Error> closes;
  client.setOnMessage([&](std::span<const uint8_t> bytes, bool binary) {
    received.emplace_back(bytes.begin(), bytes.end());
    binaryFlags.push_back(binary);
    if (received.size() == 2) client.close();
  });
  client.setOnClosed([&](util::Error reason) { closes.push_back(reason); });

  std::optional<util::Error> connected;
  const std::vector<uint8_t> first = {0x00, 0x01, 0xfe, 0xff};
  const std::vector<uint8_t> second(70000, 0x5a);  // longer than one frame header's 16-bit length
  client.connect(localServer(false, server.port()), "/rtc?protocol=17&auto_subscribe=0",
                 {{"Authorization", "Bearer test-token"}}, kConnectTimeout, [&](util::Error error) {
                   connected = error;
                   EXPECT_FALSE(client.send(first).failed());
                   EXPECT_FALSE(client.send(second).failed());
                 });
  mIo.run_for(kRunLimit);

  ASSERT_TRUE(connected);
  EXPECT_FALSE(connected->failed()) << connected->message();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], first);
  EXPECT_EQ(received[1], second);
  EXPECT_EQ(binaryFlags, (std::vector<bool>{true, true}));
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(closes[0].failed()) << closes[0].message();
  EXPECT_EQ(mSeen.allTargets(), std::vector<std::string>{"/rtc?protocol=17&auto_subscribe=0"});
  EXPECT_EQ(mSeen.allAuthorizations(), std::vector<std::string>{"Bearer test-token"});
  EXPECT_FALSE(client.isOpen());
  EXPECT_TRUE(client.send({1}).failed());
}

struct EndCase {
  const char* name;
  WsAction action;
  const char* reason;  // what onClosed reports
};

class WebSocketEndTest : public WebSocketClientTest, public testing::WithParamInterface<EndCase> {};

TEST_P(WebSocketEndTest, ReportsTheEndOnce) {
  TestServer server(webSocketServer({0, "", GetParam().action}, mSeen));
  WebSocketClient client(mIo);
  std::vector<util::Error> closes;
  size_t messages = 0;
  client.setOnMessage([&](std::span<const uint8_t>, bool) { ++messages; });
  client.setOnClosed([&](util::Error reason) { closes.push_back(reason); });
  std::optional<util::Error> connected;
  client.connect(localServer(false, server.port()), "/rtc", {}, kConnectTimeout,
                 [&](util::Error error) { connected = error; });
  mIo.run_for(kRunLimit);

  ASSERT_TRUE(connected);
  EXPECT_FALSE(connected->failed()) << connected->message();
  EXPECT_EQ(messages, 0u);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_TRUE(closes[0].failed());
  EXPECT_EQ(closes[0].message(), GetParam().reason);
  EXPECT_TRUE(client.send({1}).failed());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WebSocketEndTest,
    testing::Values(EndCase{"PeerCloseFrame", WsAction::CloseGoingAway, "websocket: close 1001 (going away): bye"},
                    EndCase{"PeerDropsTcp", WsAction::DropTcp, "websocket: close 1006 (abnormal closure): unexpected EOF"},
                    EndCase{"MessageOverTheCap", WsAction::SendTooBig, "websocket: read limit exceeded"}),
    [](const testing::TestParamInfo<EndCase>& test) { return test.param.name; });

TEST_F(WebSocketClientTest, CloseGivesUpWhenThePeerNeverAnswers) {
  TestServer server(webSocketServer({0, "", WsAction::IgnoreClose}, mSeen));
  WebSocketClient client(mIo);
  std::vector<util::Error> closes;
  client.setOnClosed([&](util::Error reason) { closes.push_back(reason); });
  client.connect(localServer(false, server.port()), "/rtc", {}, kConnectTimeout, [&](util::Error error) {
    EXPECT_FALSE(error.failed()) << error.message();
    client.close();
    client.close();  // a second close changes nothing
  });
  mIo.run_for(kRunLimit);

  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(closes[0].failed()) << closes[0].message();
}

// A close sends what is queued behind the message being written (a leave behind a ping), then the
// close frame; a peer that reads nothing holds the close up for no more than the close timeout.
TEST_F(WebSocketClientTest, CloseSendsWhatIsQueuedFirst) {
  struct Case {
    WsAction action;
    std::vector<std::string> events;  // what the server read
  };
  // Large enough to be still in flight when the next send and the close are called.
  const std::string inFlight = "ping:" + std::string(1 << 20, 'p');
  const std::string leave = "leave";
  const Case cases[] = {
      {WsAction::Record, {describeBytes(inFlight), describeBytes(leave), "close"}},
      {WsAction::StallThenRecord, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    Seen seen;
    // Big enough that a peer which reads nothing cannot take it into its socket buffers.
    const std::string first = c.action == WsAction::Record ? inFlight : std::string(64 << 20, 's');
    {
      TestServer server(webSocketServer({0, "", c.action}, seen));  // gone (joined) before the check
      WebSocketClient client(mIo);
      std::vector<util::Error> closes;
      client.setOnClosed([&](util::Error reason) { closes.push_back(reason); });
      client.connect(localServer(false, server.port()), "/rtc", {}, kConnectTimeout, [&](util::Error error) {
        ASSERT_FALSE(error.failed()) << error.message();
        EXPECT_FALSE(client.send({first.begin(), first.end()}).failed());
        EXPECT_FALSE(client.send({leave.begin(), leave.end()}).failed());
        client.close();
        EXPECT_TRUE(client.send({1}).failed());
      });
      mIo.restart();
      mIo.run_for(kRunLimit);
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_FALSE(closes[0].failed()) << closes[0].message();
    }
    if (c.action == WsAction::Record) {
      EXPECT_EQ(seen.allEvents(), c.events);
    } else {  // the leave never went out: the close gave up before the first message was through
      for (const std::string& event : seen.allEvents()) EXPECT_NE(event, describeBytes(leave));
    }
  }
}

TEST_F(WebSocketClientTest, RefusedUpgradeExposesStatusAndBody) {
  TestServer server(webSocketServer({401, "invalid token", WsAction::Echo}, mSeen));
  WebSocketClient client(mIo);
  int closes = 0;
  client.setOnClosed([&](util::Error) { ++closes; });
  std::optional<util::Error> connected;
  client.connect(localServer(false, server.port()), "/rtc", {{"Authorization", "Bearer test-token"}},
                 kConnectTimeout, [&](util::Error error) { connected = error; });
  mIo.run_for(kRunLimit);

  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->message(), "websocket: bad handshake (HTTP 401)");
  EXPECT_EQ(connected->message().find("test-token"), std::string::npos);
  EXPECT_EQ(client.rejectedStatus(), 401);
  EXPECT_EQ(client.rejectedBody(), "invalid token");
  EXPECT_EQ(closes, 0);
}

TEST_F(WebSocketClientTest, ConnectFailuresReadLikeGo) {
  TestServer silent(silentServer());
  const uint16_t refusedPort = closedPort();
  struct Case {
    ServerUrl server;
    std::chrono::milliseconds timeout;
    std::string error;
  };
  const Case cases[] = {
      {localServer(false, refusedPort), kConnectTimeout,
       "dial tcp 127.0.0.1:" + std::to_string(refusedPort) + ": " + kRefused},
      {localServer(false, silent.port()), kShortTimeout, "context deadline exceeded"},
      {localServer(true, silent.port()), kShortTimeout, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    WebSocketClient client(mIo);
    std::optional<util::Error> connected;
    client.connect(c.server, "/rtc", {}, c.timeout, [&](util::Error error) { connected = error; });
    mIo.restart();
    mIo.run_for(kRunLimit);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->message(), c.error);
    EXPECT_EQ(client.rejectedStatus(), 0);
  }
}

TEST_F(WebSocketClientTest, DestroyingTheClientSilencesItsCallbacks) {
  TestServer server(webSocketServer({}, mSeen));
  auto client = std::make_unique<WebSocketClient>(mIo);
  int calls = 0;
  client->setOnClosed([&](util::Error) { ++calls; });
  client->connect(localServer(false, server.port()), "/rtc", {}, kConnectTimeout, [&](util::Error error) {
    EXPECT_FALSE(error.failed()) << error.message();
    EXPECT_FALSE(client->send({1, 2, 3}).failed());
    client.reset();  // from inside its own callback
  });
  mIo.run_for(kRunLimit);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(calls, 0);
}

struct TlsCase {
  const char* name;
  const char* subjectAltNames;
  bool trust;
  const char* error;  // "" for success
};

class WebSocketTlsTest : public WebSocketClientTest, public testing::WithParamInterface<TlsCase> {};

TEST_P(WebSocketTlsTest, VerifiesTheServerCertificate) {
  const TestCert cert = makeCert(GetParam().subjectAltNames);
  TestServer server(webSocketServer({}, mSeen, serverTls(cert)));
  ClientOptions options;
  if (GetParam().trust) options.extraCaPem = cert.certPem;
  WebSocketClient client(mIo, options);
  std::vector<uint8_t> echoed;
  client.setOnMessage([&](std::span<const uint8_t> bytes, bool) {
    echoed.assign(bytes.begin(), bytes.end());
    client.close();
  });
  std::optional<util::Error> connected;
  client.connect(localServer(true, server.port()), "/rtc", {{"Authorization", "Bearer test-token"}},
                 kConnectTimeout, [&](util::Error error) {
                   connected = error;
                   if (!error) {
                     EXPECT_FALSE(client.send({7, 8, 9}).failed());
                   }
                 });
  mIo.run_for(kRunLimit);

  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->message(), GetParam().error);
  if (!connected->failed()) {
    EXPECT_EQ(echoed, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(mSeen.allAuthorizations(), std::vector<std::string>{"Bearer test-token"});
  } else {
    EXPECT_TRUE(mSeen.allAuthorizations().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, WebSocketTlsTest,
    testing::Values(TlsCase{"Untrusted", "IP:127.0.0.1", false,
                            "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
                    TlsCase{"TrustedInjectedCa", "IP:127.0.0.1", true, ""},
                    TlsCase{"WrongAddress", "DNS:localhost,IP:127.0.0.2", true,
                            "tls: failed to verify certificate: x509: certificate is not valid for 127.0.0.1"}),
    [](const testing::TestParamInfo<TlsCase>& test) { return test.param.name; });

TEST_F(WebSocketClientTest, TunnelsThroughTheProxyFromTheEnvironment) {
  TestServer server(webSocketServer({}, mSeen, serverTls(ipCert())));
  Seen proxySeen;
  TestServer proxy(connectProxy(proxySeen));
  const std::string proxyUrl = "http://user:pass@127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env("HTTPS_PROXY", proxyUrl.c_str());
  ClientOptions options;
  options.extraCaPem = ipCert().certPem;
  WebSocketClient client(mIo, options);
  std::vector<uint8_t> echoed;
  client.setOnMessage([&](std::span<const uint8_t> bytes, bool) {
    echoed.assign(bytes.begin(), bytes.end());
    client.close();
  });
  std::optional<util::Error> connected;
  client.connect(localServer(true, server.port()), "/rtc", {{"Authorization", "Bearer test-token"}},
                 kConnectTimeout, [&](util::Error error) {
                   connected = error;
                   if (!error) {
                     EXPECT_FALSE(client.send({4, 2}).failed());
                   }
                 });
  mIo.run_for(kRunLimit);

  ASSERT_TRUE(connected);
  EXPECT_FALSE(connected->failed()) << connected->message();
  EXPECT_EQ(echoed, (std::vector<uint8_t>{4, 2}));
  EXPECT_EQ(proxySeen.allTargets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(proxySeen.allAuthorizations(), std::vector<std::string>{"Basic dXNlcjpwYXNz"});  // user:pass
  EXPECT_EQ(mSeen.allAuthorizations(), std::vector<std::string>{"Bearer test-token"});
}

TEST_F(WebSocketClientTest, NoProxyGoesDirectAndAProxyRefusalIsReported) {
  TestServer server(webSocketServer({}, mSeen));
  Seen proxySeen;
  TestServer refusingProxy(connectProxy(proxySeen, 407));
  const std::string proxyUrl = "127.0.0.1:" + std::to_string(refusingProxy.port());
  ScopedEnv env("http_proxy", proxyUrl.c_str());

  auto connectOnce = [&] {
    WebSocketClient client(mIo);
    std::optional<util::Error> connected;
    client.connect(localServer(false, server.port()), "/rtc", {}, kConnectTimeout, [&](util::Error error) {
      connected = error;
      client.close();
    });
    mIo.restart();
    mIo.run_for(kRunLimit);
    EXPECT_TRUE(connected);
    return connected.value_or(util::fail("no answer"));
  };

  const util::Error refused = connectOnce();
  EXPECT_EQ(refused.message(), "proxyconnect tcp http://127.0.0.1:" + std::to_string(refusingProxy.port()) +
                                   ": 407 Proxy Authentication Required");
  EXPECT_EQ(refusingProxy.connections(), 1);

  const std::string noProxy = "example.com, 127.0.0.1";
  ScopedEnv bypass("NO_PROXY", noProxy.c_str());
  const util::Error direct = connectOnce();
  EXPECT_FALSE(direct.failed()) << direct.message();
  EXPECT_EQ(refusingProxy.connections(), 1);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(WebSocketClientTest, NamesFromTheOptionsHostsAreTriedInTurn) {
  TestServer server(webSocketServer({}, mSeen));
  ClientOptions options;
  options.hosts["station.test"] = {"127.0.0.2", "127.0.0.1"};  // nothing listens on the first
  WebSocketClient client(mIo, options);
  auto url = parseServerUrl("ws://station.test:" + std::to_string(server.port()));
  ASSERT_TRUE(url);
  std::optional<util::Error> connected;
  client.connect(url.value(), "/rtc", {}, kConnectTimeout, [&](util::Error error) {
    connected = error;
    client.close();
  });
  mIo.run_for(kRunLimit);
  ASSERT_TRUE(connected);
  EXPECT_FALSE(connected->failed()) << connected->message();
  EXPECT_EQ(server.connections(), 1);
}

// ---- dialTcp -----------------------------------------------------------------------------------

class DialTcpTest : public testing::Test {
 protected:
  // The connected socket, or the failure's text.
  util::Result<tcp::socket> dial(const std::string& host, uint16_t port, const ClientOptions& options) {
    std::optional<util::Result<tcp::socket>> result;
    auto pending = dialTcp(mIo, host, port, options, [&](util::Result<tcp::socket> r) { result.emplace(std::move(r)); });
    mIo.restart();
    mIo.run_for(kRunLimit);
    if (!result) return util::fail("no answer");
    return std::move(*result);
  }

  // One request through the connection: the bytes reach the server and its answer comes back.
  static int getStatus(tcp::socket& socket) {
    http::request<http::empty_body> request{http::verb::get, "/through", 11};
    request.set(http::field::host, "example.test");
    beast::error_code ec;
    http::write(socket, request, ec);
    if (ec) return -1;
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response, ec);
    return ec ? -1 : response.result_int();
  }

  ProxyFreeEnvironment mEnvironment;
  asio::io_context mIo;
  Seen mSeen;
};

// The addresses of a name are tried in turn (here they come from ClientOptions::hosts, as the
// system's resolver is not the test's); when none accepts, the first failure is the one reported.
TEST_F(DialTcpTest, TriesEachAddressInTurn) {
  TestServer server(httpServer({204, "", ""}, mSeen));  // listens on 127.0.0.1 only
  const std::string port = std::to_string(server.port());
  struct Case {
    std::vector<std::string> addresses;
    std::string error;  // "" when it connects
  };
  const Case cases[] = {
      {{"127.0.0.1"}, ""},
      {{"127.0.0.2", "127.0.0.1"}, ""},
      {{"127.0.0.2", "127.0.0.3", "127.0.0.1"}, ""},
      {{"127.0.0.2"}, "dial tcp 127.0.0.2:" + port + ": " + kRefused},
      {{"127.0.0.3", "127.0.0.2"}, "dial tcp 127.0.0.3:" + port + ": " + kRefused},
      {{"no address"}, "dial tcp: lookup station.test: no such host"},
  };
  int connects = 0;
  for (const Case& c : cases) {
    ClientOptions options;
    options.hosts["station.test"] = c.addresses;
    auto socket = dial("station.test", server.port(), options);
    const std::string shown = testing::PrintToString(c.addresses);
    if (c.error.empty()) {
      ASSERT_TRUE(socket) << shown << ": " << socket.error().message();
      EXPECT_EQ(socket->remote_endpoint().address().to_string(), "127.0.0.1") << shown;
      EXPECT_EQ(getStatus(*socket), 204) << shown;
      ++connects;
    } else {
      ASSERT_FALSE(socket) << shown;
      EXPECT_EQ(socket.error().message(), c.error) << shown;
      EXPECT_FALSE(isProxyFailure(socket.error())) << shown;
    }
  }
  EXPECT_EQ(mSeen.allTargets(), std::vector<std::string>(connects, "/through"));
}

// What the proxy answers to CONNECT decides the dial; a failure names the proxy, never its password.
TEST_F(DialTcpTest, ThroughTheProxyOrItsRefusal) {
  TestServer server(httpServer({204, "", ""}, mSeen));
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  const uint16_t deadPort = closedPort();
  struct Case {
    int refuseStatus;  // 0: the proxy tunnels
    bool reachable;
    std::string error;  // after "proxyconnect tcp http://127.0.0.1:<proxy port>: "; "" when it connects
  };
  const Case cases[] = {
      {0, true, ""},
      {403, true, "403 Forbidden"},
      {407, true, "407 Proxy Authentication Required"},
      {502, true, "502 Bad Gateway"},
      {0, false, "dial tcp 127.0.0.2:" + std::to_string(deadPort) + ": " + kRefused},  // the first address's
  };
  for (const Case& c : cases) {
    Seen proxySeen;
    TestServer proxy(connectProxy(proxySeen, c.refuseStatus));
    const std::string proxyPort = std::to_string(c.reachable ? proxy.port() : deadPort);
    ClientOptions options;
    // The proxy by name, with an address before it where nothing listens.
    options.proxy = ProxySettings{"", "http://station:s3cret%21@proxy.test:" + proxyPort, ""};
    options.hosts["proxy.test"] = {"127.0.0.2", "127.0.0.1"};
    auto socket = dial("127.0.0.1", server.port(), options);
    const std::string label = "refusing with " + std::to_string(c.refuseStatus) + (c.reachable ? "" : ", unreachable");
    if (c.error.empty()) {
      ASSERT_TRUE(socket) << label << ": " << socket.error().message();
      EXPECT_EQ(getStatus(*socket), 204);
    } else {
      ASSERT_FALSE(socket) << label;
      EXPECT_EQ(socket.error().message(), "proxyconnect tcp http://proxy.test:" + proxyPort + ": " + c.error) << label;
      EXPECT_TRUE(isProxyFailure(socket.error())) << label;
      EXPECT_EQ(socket.error().message().find("s3cret"), std::string::npos) << label;
    }
    const std::vector<std::string> asked = c.reachable ? std::vector<std::string>{target} : std::vector<std::string>{};
    EXPECT_EQ(proxySeen.allTargets(), asked) << label;
    if (c.reachable) {
      EXPECT_EQ(proxySeen.allAuthorizations(), std::vector<std::string>{"Basic c3RhdGlvbjpzM2NyZXQh"}) << label;
    }
  }
  EXPECT_EQ(server.connections(), 1);
}

// ---- httpGet -------------------------------------------------------------------------------------

class HttpGetTest : public testing::Test {
 protected:
  util::Result<HttpResponse> get(const std::string& url, std::chrono::milliseconds timeout = kConnectTimeout,
                                 size_t maxBody = 4096, ClientOptions options = {}) {
    std::optional<util::Result<HttpResponse>> result;
    httpGet(mIo, url, {{"Authorization", "Bearer test-token"}}, timeout, maxBody,
            [&](util::Result<HttpResponse> r) { result.emplace(std::move(r)); }, std::move(options));
    mIo.restart();
    mIo.run_for(kRunLimit);
    if (!result) return util::fail("no answer");
    return std::move(*result);
  }

  ProxyFreeEnvironment mEnvironment;
  asio::io_context mIo;
  Seen mSeen;
};

TEST_F(HttpGetTest, ReturnsStatusAndBodyForAnyStatus) {
  const std::pair<int, std::string> cases[] = {{200, "success"},
                                               {401, "invalid authorization token"},
                                               {404, "requested room does not exist"},
                                               {503, ""}};
  for (const auto& [status, body] : cases) {
    TestServer server(httpServer({status, body, ""}, mSeen));
    auto response = get("http://127.0.0.1:" + std::to_string(server.port()) + "/rtc/validate?protocol=17");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, body);
  }
  EXPECT_EQ(mSeen.allTargets(), std::vector<std::string>(4, "/rtc/validate?protocol=17"));
  EXPECT_EQ(mSeen.allAuthorizations(), std::vector<std::string>(4, "Bearer test-token"));
}

TEST_F(HttpGetTest, ReportsCacheControl) {
  for (const std::string cacheControl : {"public, max-age=30", ""}) {
    TestServer server(httpServer({200, R"({"regions":[]})", cacheControl}, mSeen));
    auto response = get("http://127.0.0.1:" + std::to_string(server.port()) + "/settings/regions");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->cacheControl, cacheControl);
  }
}

TEST_F(HttpGetTest, ReadsAtMostMaxBody) {
  std::string big(3 * 4096 + 17, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TestServer server(httpServer({200, big, ""}, mSeen));
  for (size_t cap : {size_t{5000}, size_t{4096}, size_t{0}, big.size() + 1}) {
    auto response = get("http://127.0.0.1:" + std::to_string(server.port()) + "/", kConnectTimeout, cap);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, big.substr(0, cap)) << cap;
  }
}

TEST_F(HttpGetTest, FailuresReadLikeGo) {
  TestServer silent(silentServer());
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/rtc/validate";
  const std::string hanging = "http://127.0.0.1:" + std::to_string(silent.port()) + "/rtc/validate";
  const std::string noHost = "http://nohost.invalid/rtc/validate";
  const std::string badScheme = "ftp://127.0.0.1/";

  EXPECT_EQ(get(refused).error().message(), "Get \"" + refused + "\": dial tcp " + refused.substr(7, refused.find("/rtc") - 7) +
                                                ": " + kRefused);
  EXPECT_EQ(get(hanging, kShortTimeout).error().message(), "Get \"" + hanging + "\": context deadline exceeded");
  const std::string lookup = get(noHost).error().message();
  EXPECT_EQ(lookup.rfind("Get \"" + noHost + "\": dial tcp: lookup nohost.invalid: ", 0), 0u) << lookup;
  EXPECT_EQ(get(badScheme).error().message(), "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"");
}

TEST_F(HttpGetTest, HttpsVerifiesAndWorksThroughAProxy) {
  TestServer server(httpServer({200, "success", ""}, mSeen, serverTls(ipCert())));
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/rtc/validate";
  EXPECT_EQ(get(url).error().message(),
            "Get \"" + url + "\": tls: failed to verify certificate: x509: certificate signed by unknown authority");

  Seen proxySeen;
  TestServer proxy(connectProxy(proxySeen));
  ClientOptions options;
  options.extraCaPem = ipCert().certPem;
  options.proxy = ProxySettings{"", "127.0.0.1:" + std::to_string(proxy.port()), ""};
  auto response = get(url, kConnectTimeout, 4096, options);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "success");
  EXPECT_EQ(proxySeen.allTargets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
}

TEST_F(HttpGetTest, NamesFromTheOptionsHostsAreTriedInTurn) {
  TestServer server(httpServer({200, "success", ""}, mSeen));
  ClientOptions options;
  options.hosts["station.test"] = {"127.0.0.2", "127.0.0.1"};
  const std::string url = "http://station.test:" + std::to_string(server.port()) + "/rtc/validate";
  auto response = get(url, kConnectTimeout, 4096, options);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "success");
  options.hosts["station.test"] = {"127.0.0.2"};
  EXPECT_EQ(get(url, kConnectTimeout, 4096, options).error().message(),
            "Get \"" + url + "\": dial tcp 127.0.0.2:" + std::to_string(server.port()) + ": " + kRefused);
}

}  // namespace
}  // namespace net
