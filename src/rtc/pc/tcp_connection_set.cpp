/*
 * Carries framed packets over outgoing TCP connections, one per key, dialling on the first send. A
 * send finds or creates an entry and queues the packet in its writer, which starts once the
 * connect succeeds; from then on a read loop hands unframed packets to the listener. Each handler
 * holds its connection by shared pointer and checks the owner pointer before touching the set, so
 * clearing that pointer is what detaches a connection. Failures go through lose(), which keeps a
 * dead entry and tells the listener, while removal by the caller goes through shut() or
 * drainThenShut(), which are silent.
 */
#include "rtc/pc/tcp_connection_set.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <string>

#include "rtc/ice/rfc4571_framer.h"
#include "rtc/pc/asio_endpoint.h"
#include "rtc/pc/stream_writer.h"
#include "util/log.h"

namespace rtc {

namespace ip = boost::asio::ip;

// Shared between the set and the handlers in flight, so that a handler completing after the
// connection was closed (or the set destroyed) finds its buffers alive and a cleared owner.
struct TcpConnectionSet::Connection {
  Connection(boost::asio::io_context& io, Key k)
      : key(std::move(k)), socket(io), connectTimer(io), writer(io, kMaxQueuedBytes) {}

  Key key;
  ip::tcp::socket socket;
  boost::asio::steady_timer connectTimer;
  TcpConnectionSet* owner = nullptr;  // null once closed or removed
  bool connected = false;
  bool dead = false;  // failed; kept so that sends fail instead of dialling again
  // Set by the connect timer before it closes the socket, so that onConnect can tell a timeout
  // from other errors.
  bool timedOut = false;
  StreamWriter writer;  // framed packets
  ice::Rfc4571Framer framer;
  std::array<uint8_t, kReadBufferSize> buffer{};
};

TcpConnectionSet::TcpConnectionSet(boost::asio::io_context& io, Listener& listener,
                                   std::chrono::milliseconds connectTimeout)
    : mIo(io), mListener(listener), mConnectTimeout(connectTimeout) {}

TcpConnectionSet::~TcpConnectionSet() { close(); }

std::shared_ptr<TcpConnectionSet::Connection> TcpConnectionSet::find(const Key& key) const {
  for (const auto& connection : mConnections)
    if (connection->key == key) return connection;
  return nullptr;
}

// Framing comes before the lookup, so a packet too large for a frame never causes a dial.
util::Error TcpConnectionSet::send(const Key& key, const ip::address& localAddress, std::span<const uint8_t> packet) {
  if (mClosed) return util::fail("tcp send: closed");
  auto framed = ice::Rfc4571Framer::frame(packet);
  if (!framed) return framed.error().withContext("tcp send");
  if (auto existing = find(key)) return enqueue(existing, std::move(framed.value()));

  // Dead entries count too: with 16 listed, a 17th pair is refused even if all 16 have failed,
  // until some are removed.
  if (mConnections.size() >= kMaxConnections) return util::fail("tcp send: too many connections");
  auto connection = std::make_shared<Connection>(mIo, key);
  const ip::tcp::endpoint bindTo(localAddress, 0);
  boost::system::error_code ec;
  connection->socket.open(bindTo.protocol(), ec);
  if (!ec) connection->socket.bind(bindTo, ec);
  // Audio and ICE checks are small and latency-bound; Nagle would hold them back.
  if (!ec) connection->socket.set_option(ip::tcp::no_delay(true), ec);
  // The connection is not listed yet, so a failure here leaves no dead entry and the next send for
  // this pair tries again.
  if (ec) {
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    return util::fail("tcp bind " + localAddress.to_string() + ": " + ec.message());
  }
  // Must be set before any handler runs, since a null owner makes them all return early.
  connection->owner = this;
  mConnections.push_back(connection);
  startConnect(connection, localAddress);
  // The connect handler cannot run inside startConnect, so the packet is in the queue before
  // onConnect starts the writer.
  return enqueue(connection, std::move(framed.value()));
}

util::Error TcpConnectionSet::sendFramed(const Key& key, std::vector<uint8_t> framed) {
  if (mClosed) return util::fail("tcp send: closed");
  auto connection = find(key);
  if (!connection) return util::fail("tcp send: no connection to " + key.remote.toString());
  return enqueue(connection, std::move(framed));
}

util::Error TcpConnectionSet::enqueue(const std::shared_ptr<Connection>& connection, std::vector<uint8_t> framed) {
  if (connection->dead) return util::fail("tcp send: connection to " + connection->key.remote.toString() + " is gone");
  if (!connection->writer.push(std::move(framed))) return util::fail("tcp send: queue full");
  return {};
}

void TcpConnectionSet::startConnect(const std::shared_ptr<Connection>& connection, const ip::address& localAddress) {
  ++mConnectsStarted;
  util::logDebug("tcp connect " + localAddress.to_string() + " -> " + connection->key.remote.toString());
  connection->connectTimer.expires_after(mConnectTimeout);
  connection->connectTimer.async_wait([connection](const boost::system::error_code& ec) {
    // An error means the timer was cancelled. The connected check covers an expiry already queued
    // when the connect finished, which cancel() can no longer take back.
    if (ec || connection->owner == nullptr || connection->connected) return;
    // Closing the socket ends the connect with operation_aborted; onConnect reports the timeout.
    connection->timedOut = true;
    boost::system::error_code ignored;
    connection->socket.close(ignored);
  });
  const ip::tcp::endpoint to(toAddress(connection->key.remote), connection->key.remote.port);
  // Capturing this is sound because close(), which the destructor runs, clears every listed owner,
  // and the handler tests that first.
  connection->socket.async_connect(to, [this, connection](const boost::system::error_code& ec) {
    if (connection->owner == nullptr) return;
    onConnect(connection, ec);
  });
}

void TcpConnectionSet::onConnect(const std::shared_ptr<Connection>& connection, const boost::system::error_code& ec) {
  connection->connectTimer.cancel();
  // Tested before ec: the timer may close the socket when a successful connect is already waiting
  // to be handled, and ec would then show no error.
  if (connection->timedOut) {
    lose(*connection, util::fail("tcp connect " + connection->key.remote.toString() + ": timed out after " +
                                std::to_string(mConnectTimeout.count()) + " ms"));
    return;
  }
  if (ec) {
    lose(*connection, util::fail("tcp connect " + connection->key.remote.toString() + ": " + ec.message()));
    return;
  }
  connection->connected = true;
  read(connection);
  Connection* raw = connection.get();  // the writer's handlers keep the connection alive
  connection->writer.start(
      [raw](boost::asio::const_buffer bytes, StreamWriter::Handler done) {
        boost::asio::async_write(raw->socket, bytes,
                                 [done = std::move(done)](const boost::system::error_code& written, std::size_t) { done(written); });
      },
      connection, [raw](const boost::system::error_code& failure) {
        // The owner is already null while a closed connection drains, so a write failure then goes
        // unreported.
        if (raw->owner != nullptr) {
          raw->owner->lose(*raw, util::fail("tcp write " + raw->key.remote.toString() + ": " + failure.message()));
        }
      });
}

void TcpConnectionSet::read(const std::shared_ptr<Connection>& connection) {
  connection->socket.async_read_some(boost::asio::buffer(connection->buffer),
                                     [this, connection](const boost::system::error_code& ec, std::size_t size) {
                                       if (connection->owner == nullptr) return;
                                       onRead(connection, ec, size);
                                     });
}

void TcpConnectionSet::onRead(const std::shared_ptr<Connection>& connection, const boost::system::error_code& ec,
                              std::size_t size) {
  if (ec) {
    const std::string what = ec == boost::asio::error::eof ? "closed by the peer" : ec.message();
    lose(*connection, util::fail("tcp read " + connection->key.remote.toString() + ": " + what));
    return;
  }
  const Key key = connection->key;
  // One read can yield several packets or none: a 20000-byte frame cannot fit in one 16384-byte
  // read, so its packet comes out of a later push.
  for (const auto& packet : connection->framer.push({connection->buffer.data(), size})) {
    mListener.onTcpPacket(key.socketId, key.remote, packet);
    if (connection->owner == nullptr) return;  // the listener closed it
  }
  // Started only after the loop, so a single read at a time uses the buffer.
  read(connection);
}

// Reports a failure once. The entry is shut and marked dead before the listener is called, so a
// send() for the same pair from inside the callback fails instead of dialling.
void TcpConnectionSet::lose(Connection& connection, const util::Error& reason) {
  if (connection.dead) return;
  util::logDebug(reason.message());
  shut(connection);  // still listed, as a dead entry
  connection.dead = true;
  mListener.onTcpLost(connection.key.socketId, connection.key.remote, reason);
}

// Closes the socket and drops what waits. Handlers still in flight see no owner and stop.
void TcpConnectionSet::shut(Connection& connection) {
  connection.owner = nullptr;
  connection.connected = false;
  connection.connectTimer.cancel();
  // Closed first: a write in flight is cancelled and no longer reads the writer's queue.
  boost::system::error_code ignored;
  connection.socket.close(ignored);
  connection.writer.stop();
}

bool TcpConnectionSet::isUsable(const Key& key) const {
  auto connection = find(key);
  return connection && !connection->dead;
}

std::size_t TcpConnectionSet::usableCount() const {
  return static_cast<std::size_t>(
      std::count_if(mConnections.begin(), mConnections.end(), [](const auto& c) { return !c->dead; }));
}

// shut() never calls the listener, so nothing can re-enter and change the vector while erase_if
// walks it.
void TcpConnectionSet::closeAllExcept(const std::optional<Key>& keep) {
  std::erase_if(mConnections, [&](const std::shared_ptr<Connection>& connection) {
    if (keep && connection->key == *keep) return false;
    shut(*connection);
    return true;
  });
}

void TcpConnectionSet::closeOne(const Key& key) {
  std::erase_if(mConnections, [&](const std::shared_ptr<Connection>& connection) {
    if (!(connection->key == key)) return false;
    shut(*connection);
    return true;
  });
}

void TcpConnectionSet::close() {
  if (mClosed) return;
  // Set first, so send() and sendFramed() are refused from here on and a second close() does
  // nothing.
  mClosed = true;
  for (const auto& connection : mConnections) drainThenShut(connection);
  mConnections.clear();
}

// Only an open connection can flush; one still connecting is shut at once and its queued packets
// are dropped. This and shut() are static because the flush may finish after the set is gone.
void TcpConnectionSet::drainThenShut(const std::shared_ptr<Connection>& connection) {
  if (!connection->connected || connection->dead) {
    shut(*connection);
    return;
  }
  connection->owner = nullptr;  // the set's handlers stop; the reader in flight ends with the socket
  Connection* raw = connection.get();
  connection->writer.drainThenShut(kCloseFlushTimeout, [raw] { shut(*raw); });
}

}  // namespace rtc
