#include "rtc/pc/turn_relay.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <string>
#include <vector>

#include "net/deadline_timer.h"
#include "net/dialer.h"
#include "net/tls_client.h"
#include "rtc/pc/stream_writer.h"
#include "rtc/turn/channel_data.h"
#include "util/log.h"

namespace rtc {

namespace ip = boost::asio::ip;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;


// Shared with the handlers in flight, so that one completing after close() or after the relay is
// gone finds its buffers alive and a cleared listener.
struct TurnRelay::Core final : turn::TurnClientListener, std::enable_shared_from_this<Core> {
  Core(boost::asio::io_context& ioContext, int relayId, turn::TurnServer turnServer, Listener& owner)
      : io(ioContext),
        id(relayId),
        server(std::move(turnServer)),
        listener(&owner),
        client(turn::TurnClientConfig{server.transport, server.username, server.password}, *this),
        resolver(ioContext),
        udp(ioContext),
        tcp(ioContext),
        connectTimer(ioContext),
        timer(ioContext),
        writer(ioContext, kMaxQueuedBytes) {}

  boost::asio::io_context& io;
  int id;
  turn::TurnServer server;
  Listener* listener;  // null once closed or failed
  turn::TurnClient client;
  ip::tcp::resolver resolver;
  ip::udp::socket udp;
  ip::tcp::socket tcp;  // plain TCP
  std::shared_ptr<net::TcpDial> dial;  // TCP and TLS, while connecting
  std::shared_ptr<ssl::context> tlsContext;
  std::unique_ptr<ssl::stream<ip::tcp::socket>> tls;
  boost::asio::steady_timer connectTimer;
  net::DeadlineTimer timer;  // the client's next deadline
  bool connected = false;
  bool ended = false;    // failed or closed: the sockets are shut or shutting
  bool deallocating = false;  // inside close(): the client's last request still goes out
  bool failed = false;
  StreamWriter writer;  // TCP and TLS
  turn::TurnStreamFramer framer;
  std::array<uint8_t, kReadBufferSize> buffer{};

  std::string name() const { return "turn " + server.toString(); }
  bool stream() const { return server.transport != turn::TurnTransport::Udp; }
  ip::tcp::socket& tcpSocket() { return tls ? tls->next_layer() : tcp; }

  // --- connect ---------------------------------------------------------------------------

  void start() {
    auto self = shared_from_this();
    connectTimer.expires_after(kConnectTimeout);
    connectTimer.async_wait([self](const error_code& ec) {
      if (ec || self->ended || self->connected) return;
      self->fail(util::fail(self->name() + ": no connection within " + std::to_string(kConnectTimeout.count()) + " s"));
    });
    if (stream()) {
      // TCP and TLS: the program's one way out (every address in turn, the HTTP proxy if any).
      dial = net::dialTcp(io, server.host, server.port, {}, [self](util::Result<ip::tcp::socket> socket) {
        if (!self->ended) self->onDialled(std::move(socket));
      });
      return;
    }
    error_code ec;
    const ip::address literal = ip::make_address(server.host, ec);
    if (!ec) {
      // UDP. From a task of its own, like the resolver's answer: a failure to set up the socket
      // reaches the listener after start() has returned.
      boost::asio::post(resolver.get_executor(), [self, endpoint = ip::tcp::endpoint(literal, server.port)] {
        if (!self->ended) self->connectTo(endpoint);
      });
      return;
    }
    resolver.async_resolve(server.host, std::to_string(server.port),
                           [self](const error_code& error, const ip::tcp::resolver::results_type& results) {
                             if (self->ended) return;
                             if (error) {
                               self->fail(util::fail(self->name() + ": resolve: " + error.message()));
                               return;
                             }
                             // IPv4 first: a relay of that family pairs with what servers offer most.
                             std::optional<ip::tcp::endpoint> chosen;
                             for (const auto& entry : results) {
                               if (!chosen || (entry.endpoint().address().is_v4() && !chosen->address().is_v4())) {
                                 chosen = entry.endpoint();
                               }
                             }
                             if (!chosen) {
                               self->fail(util::fail(self->name() + ": resolve: no address"));
                               return;
                             }
                             self->connectTo(*chosen);
                           });
  }

  void connectTo(const ip::tcp::endpoint& endpoint) {
    util::logDebug(name() + ": sending to " + endpoint.address().to_string());
    const ip::udp::endpoint to(endpoint.address(), endpoint.port());
    error_code ec;
    udp.open(to.protocol(), ec);
    if (!ec) udp.connect(to, ec);  // only fixes the peer; nothing is sent
    if (ec) {
      fail(util::fail(name() + ": udp socket: " + ec.message()));
      return;
    }
    onConnected();
  }

  void onDialled(util::Result<ip::tcp::socket> socket) {
    dial.reset();
    if (!socket) {
      const util::Error error = socket.error().withContext(name());
      // The proxy refused the tunnel or cannot be reached: the user's settings to fix, so said
      // plainly (without its credentials, which the text never holds) even without debug output.
      if (net::isProxyFailure(socket.error())) util::logWarn(error.message());
      fail(error);
      return;
    }
    error_code ignored;
    socket->set_option(ip::tcp::no_delay(true), ignored);  // audio is small and late-sensitive
    if (server.transport != turn::TurnTransport::Tls) {
      tcp = std::move(socket.value());
      onConnected();
      return;
    }
    auto context = net::makeTlsContext();
    if (!context) {
      fail(context.error().withContext(name()));
      return;
    }
    tlsContext = context.value();
    tls = std::make_unique<ssl::stream<ip::tcp::socket>>(std::move(socket.value()), *tlsContext);
    if (auto error = net::prepareTls(tls->native_handle(), server.host)) {
      fail(error.withContext(name()));
      return;
    }
    tls->async_handshake(ssl::stream_base::client, [self = shared_from_this()](const error_code& error) {
      if (self->ended) return;
      if (error) {
        const auto text = net::tlsFailureText(error, self->tls->native_handle(), self->server.host);
        self->fail(util::fail(self->name() + ": tls handshake: " + text.value_or(error.message())));
        return;
      }
      self->onConnected();
    });
  }

  void onConnected() {
    connected = true;
    connectTimer.cancel();
    if (stream()) {
      Core* raw = this;  // the writer's handlers keep the core alive
      writer.start(
          [raw](boost::asio::const_buffer bytes, StreamWriter::Handler done) {
            auto onWrite = [done = std::move(done)](const error_code& ec, std::size_t) { done(ec); };
            if (raw->tls) {
              boost::asio::async_write(*raw->tls, bytes, std::move(onWrite));
            } else {
              boost::asio::async_write(raw->tcp, bytes, std::move(onWrite));
            }
          },
          weak_from_this(), [raw](const error_code& ec) { raw->fail(util::fail(raw->name() + ": write: " + ec.message())); });
    }
    util::logDebug(name() + ": connected; allocating");
    read();
    client.start(util::Clock::now());
    schedule();
  }

  // --- reading ---------------------------------------------------------------------------

  void read() {
    auto self = shared_from_this();
    auto onRead = [self](const error_code& ec, std::size_t size) {
      if (self->ended) return;
      self->onRead(ec, size);
    };
    if (!stream()) {
      udp.async_receive(boost::asio::buffer(buffer), onRead);
    } else if (tls) {
      tls->async_read_some(boost::asio::buffer(buffer), onRead);
    } else {
      tcp.async_read_some(boost::asio::buffer(buffer), onRead);
    }
  }

  void onRead(const error_code& ec, std::size_t size) {
    if (ec) {
      // A refused datagram (ICMP) tells of a server not listening; on a stream any error ends it.
      if (!stream() && ec != boost::asio::error::connection_refused) {
        read();
        return;
      }
      const std::string what = ec == boost::asio::error::eof ? "closed by the server" : ec.message();
      fail(util::fail(name() + ": read: " + what));
      return;
    }
    const util::TimePoint now = util::Clock::now();
    auto self = shared_from_this();  // a listener callback may close us
    if (!stream()) {
      client.handleMessage({buffer.data(), size}, now);
    } else {
      auto messages = framer.push({buffer.data(), size});
      if (!messages) {
        fail(messages.error().withContext(name()));
        return;
      }
      for (const auto& message : messages.value()) {
        client.handleMessage(message, now);
        if (ended) return;
      }
    }
    if (ended) return;
    schedule();
    read();
  }

  // --- writing ---------------------------------------------------------------------------

  void sendToServer(std::span<const uint8_t> bytes) override {
    if (!connected || (ended && !writer.draining() && !deallocating)) return;
    if (!stream()) {
      error_code ec;
      udp.send(boost::asio::buffer(bytes.data(), bytes.size()), 0, ec);
      if (ec) util::logDebug(name() + ": send: " + ec.message());  // UDP: lost like any datagram
      return;
    }
    if (!writer.push({bytes.begin(), bytes.end()})) {
      util::logDebug(name() + ": queue full; dropped " + std::to_string(bytes.size()) + " bytes");
    }
  }

  // --- client events and timer -----------------------------------------------------------

  void onAllocated(const ice::Endpoint& relayed, const ice::Endpoint& mapped) override {
    util::logDebug(name() + ": relayed address " + relayed.toString() + " (we are " + mapped.toString() + ")");
    if (listener) listener->onRelayAllocated(id, relayed, mapped);
  }

  void onFailed(const util::Error& reason) override { fail(reason.withContext(name())); }

  void onPeerData(const ice::Endpoint& peer, std::span<const uint8_t> data) override {
    if (listener) listener->onRelayPacket(id, peer, data);
  }

  void schedule() {
    if (ended) return;
    timer.arm(client.nextDeadline(), [self = shared_from_this()] {
      if (self->ended) return;
      self->client.handleTimeout(util::Clock::now());
      self->schedule();
    });
  }

  // --- ending ----------------------------------------------------------------------------

  void fail(const util::Error& reason) {
    if (ended) return;
    util::logDebug(reason.message());  // the peer connection counts it; ICE may not need this relay
    Listener* owner = listener;
    ended = true;
    failed = true;
    listener = nullptr;
    client.close();  // nothing to deallocate on a lost connection; on a live one, the server's refusal
    shut();
    if (owner) owner->onRelayFailed(id, reason);
  }

  void close() {
    if (ended) return;
    const turn::TurnClientCounters& c = client.counters();
    util::logDebug(name() + ": closing; " + std::to_string(c.sentIndications) + " send indications, " +
                   std::to_string(c.sentChannelData) + " channel data, " + std::to_string(c.malformed) +
                   " malformed, " + std::to_string(c.unmatched) + " unmatched, " + std::to_string(c.unauthenticated) +
                   " unauthenticated, " + std::to_string(c.permissionFailures) + " permission failures, " +
                   std::to_string(c.retransmissions) + " retransmissions");
    ended = true;
    listener = nullptr;
    deallocating = true;
    client.close();  // the Deallocate: sent at once over UDP, queued on a stream
    deallocating = false;
    if (!stream() || !connected) {
      shut();
      return;
    }
    writer.drainThenShut(kCloseFlushTimeout, [raw = this] { raw->shut(); });
  }

  void shut() {
    connected = false;
    connectTimer.cancel();
    timer.cancel();
    resolver.cancel();
    if (dial) dial->cancel();
    error_code ignored;
    udp.close(ignored);
    tcpSocket().close(ignored);
    writer.stop();  // after the close: the write in flight no longer reads its queue
  }
};

TurnRelay::TurnRelay(boost::asio::io_context& io, int relayId, turn::TurnServer server, Listener& listener)
    : mId(relayId), mServer(server), mCore(std::make_shared<Core>(io, relayId, std::move(server), listener)) {}

TurnRelay::~TurnRelay() { close(); }

void TurnRelay::start() {
  if (mCore->ended || mCore->connected) return;
  mCore->start();
}

util::Error TurnRelay::sendTo(const ice::Endpoint& peer, std::span<const uint8_t> bytes) {
  if (mCore->ended) return util::fail("turn relay closed");
  auto error = mCore->client.sendTo(peer, bytes, util::Clock::now());
  mCore->schedule();
  return error;
}

void TurnRelay::bindChannel(const ice::Endpoint& peer) {
  if (mCore->ended) return;
  if (auto error = mCore->client.bindChannel(peer, util::Clock::now())) {
    util::logDebug(mCore->name() + ": " + error.message());
  }
  mCore->schedule();
}

void TurnRelay::close() { mCore->close(); }

bool TurnRelay::failed() const { return mCore->failed; }

const turn::TurnClientCounters& TurnRelay::counters() const { return mCore->client.counters(); }

}  // namespace rtc
