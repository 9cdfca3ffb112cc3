#include "rtc/pc/tcp_connection_set.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <deque>
#include <string>

#include "rtc/ice/rfc4571_framer.h"
#include "util/log.h"

namespace rtc {

namespace ip = boost::asio::ip;

namespace {

ip::address toAddress(const ice::Endpoint& endpoint) {
  if (!endpoint.v6) {
    ip::address_v4::bytes_type bytes;
    std::copy_n(endpoint.ip.begin(), bytes.size(), bytes.begin());
    return ip::address_v4(bytes);
  }
  ip::address_v6::bytes_type bytes;
  std::copy_n(endpoint.ip.begin(), bytes.size(), bytes.begin());
  return ip::address_v6(bytes);
}

}  // namespace

// Shared between the set and the handlers in flight, so that a handler completing after the
// connection was closed (or the set destroyed) finds its buffers alive and a cleared owner.
struct TcpConnectionSet::Connection {
  Connection(boost::asio::io_context& io, Key k) : key(std::move(k)), socket(io), connectTimer(io) {}

  Key key;
  ip::tcp::socket socket;
  boost::asio::steady_timer connectTimer;
  TcpConnectionSet* owner = nullptr;  // null once closed or removed
  bool connected = false;
  bool dead = false;  // failed; kept so that sends fail instead of dialling again
  bool timedOut = false;
  bool writing = false;
  bool draining = false;  // closed by the owner; writing out the queue, then shutting
  std::deque<std::vector<uint8_t>> queue;  // framed packets; the front one is being written
  std::size_t queuedBytes = 0;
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

util::Error TcpConnectionSet::send(const Key& key, const ip::address& localAddress, std::span<const uint8_t> packet) {
  if (mClosed) return util::fail("tcp send: closed");
  auto framed = ice::Rfc4571Framer::frame(packet);
  if (!framed) return framed.error().withContext("tcp send");
  if (auto existing = find(key)) return enqueue(existing, std::move(framed.value()));

  if (mConnections.size() >= kMaxConnections) return util::fail("tcp send: too many connections");
  auto connection = std::make_shared<Connection>(mIo, key);
  const ip::tcp::endpoint bindTo(localAddress, 0);
  boost::system::error_code ec;
  connection->socket.open(bindTo.protocol(), ec);
  if (!ec) connection->socket.bind(bindTo, ec);
  // Audio and ICE checks are small and latency-bound; Nagle would hold them back.
  if (!ec) connection->socket.set_option(ip::tcp::no_delay(true), ec);
  if (ec) {
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    return util::fail("tcp bind " + localAddress.to_string() + ": " + ec.message());
  }
  connection->owner = this;
  mConnections.push_back(connection);
  startConnect(connection, localAddress);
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
  if (connection->queuedBytes + framed.size() > kMaxQueuedBytes) return util::fail("tcp send: queue full");
  connection->queuedBytes += framed.size();
  connection->queue.push_back(std::move(framed));
  if (connection->connected && !connection->writing) write(connection);
  return {};
}

void TcpConnectionSet::startConnect(const std::shared_ptr<Connection>& connection, const ip::address& localAddress) {
  ++mConnectsStarted;
  util::logDebug("tcp connect " + localAddress.to_string() + " -> " + connection->key.remote.toString());
  connection->connectTimer.expires_after(mConnectTimeout);
  connection->connectTimer.async_wait([connection](const boost::system::error_code& ec) {
    if (ec || connection->owner == nullptr || connection->connected) return;
    // Closing the socket ends the connect with operation_aborted; onConnect reports the timeout.
    connection->timedOut = true;
    boost::system::error_code ignored;
    connection->socket.close(ignored);
  });
  const ip::tcp::endpoint to(toAddress(connection->key.remote), connection->key.remote.port);
  connection->socket.async_connect(to, [this, connection](const boost::system::error_code& ec) {
    if (connection->owner == nullptr) return;
    onConnect(connection, ec);
  });
}

void TcpConnectionSet::onConnect(const std::shared_ptr<Connection>& connection, const boost::system::error_code& ec) {
  connection->connectTimer.cancel();
  if (connection->timedOut) {
    lose(connection, util::fail("tcp connect " + connection->key.remote.toString() + ": timed out after " +
                                std::to_string(mConnectTimeout.count()) + " ms"));
    return;
  }
  if (ec) {
    lose(connection, util::fail("tcp connect " + connection->key.remote.toString() + ": " + ec.message()));
    return;
  }
  connection->connected = true;
  read(connection);
  if (!connection->queue.empty()) write(connection);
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
    lose(connection, util::fail("tcp read " + connection->key.remote.toString() + ": " + what));
    return;
  }
  const Key key = connection->key;
  for (const auto& packet : connection->framer.push({connection->buffer.data(), size})) {
    mListener.onTcpPacket(key.socketId, key.remote, packet);
    if (connection->owner == nullptr) return;  // the listener closed it
  }
  read(connection);
}

void TcpConnectionSet::write(const std::shared_ptr<Connection>& connection) {
  connection->writing = true;
  // async_write finishes partial writes itself; the front stays queued (and alive) until then.
  boost::asio::async_write(connection->socket, boost::asio::buffer(connection->queue.front()),
                           [this, connection](const boost::system::error_code& ec, std::size_t) {
                             if (connection->draining) {  // the set may be gone; touch only the connection
                               connection->writing = false;
                               if (ec || connection->queue.empty()) {  // failed, or shut meanwhile
                                 shut(*connection);
                                 return;
                               }
                               connection->queue.pop_front();
                               drainNext(connection);
                               return;
                             }
                             if (connection->owner == nullptr) return;
                             onWrite(connection, ec);
                           });
}

void TcpConnectionSet::onWrite(const std::shared_ptr<Connection>& connection, const boost::system::error_code& ec) {
  connection->writing = false;
  if (ec) {
    lose(connection, util::fail("tcp write " + connection->key.remote.toString() + ": " + ec.message()));
    return;
  }
  connection->queuedBytes -= connection->queue.front().size();
  connection->queue.pop_front();
  if (!connection->queue.empty()) write(connection);
}

void TcpConnectionSet::lose(const std::shared_ptr<Connection>& connection, const util::Error& reason) {
  if (connection->dead) return;
  util::logDebug(reason.message());
  shut(*connection);  // still listed, as a dead entry
  connection->dead = true;
  mListener.onTcpLost(connection->key.socketId, connection->key.remote, reason);
}

// Closes the socket and drops what waits. Handlers still in flight see no owner and stop.
void TcpConnectionSet::shut(Connection& connection) {
  connection.owner = nullptr;
  connection.connected = false;
  connection.connectTimer.cancel();
  // Closed first: a write in flight is cancelled and no longer reads the queue's front.
  boost::system::error_code ignored;
  connection.socket.close(ignored);
  connection.queue.clear();
  connection.queuedBytes = 0;
}

bool TcpConnectionSet::isUsable(const Key& key) const {
  auto connection = find(key);
  return connection && !connection->dead;
}

std::size_t TcpConnectionSet::usableCount() const {
  return static_cast<std::size_t>(
      std::count_if(mConnections.begin(), mConnections.end(), [](const auto& c) { return !c->dead; }));
}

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
  mClosed = true;
  for (const auto& connection : mConnections) drainThenShut(connection);
  mConnections.clear();
}

void TcpConnectionSet::drainThenShut(const std::shared_ptr<Connection>& connection) {
  if (!connection->connected || connection->dead || connection->queue.empty()) {
    shut(*connection);
    return;
  }
  connection->owner = nullptr;  // the set's handlers stop; the reader in flight ends with the socket
  connection->draining = true;
  connection->connectTimer.expires_after(kCloseFlushTimeout);
  connection->connectTimer.async_wait([connection](const boost::system::error_code& ec) {
    if (!ec) shut(*connection);
  });
  if (!connection->writing) drainNext(connection);
}

void TcpConnectionSet::drainNext(const std::shared_ptr<Connection>& connection) {
  if (connection->queue.empty() || !connection->socket.is_open()) {
    shut(*connection);
    return;
  }
  connection->writing = true;
  boost::asio::async_write(connection->socket, boost::asio::buffer(connection->queue.front()),
                           [connection](const boost::system::error_code& ec, std::size_t) {
                             connection->writing = false;
                             if (ec || connection->queue.empty()) {  // failed, or shut meanwhile
                               shut(*connection);
                               return;
                             }
                             connection->queue.pop_front();
                             drainNext(connection);
                           });
}

}  // namespace rtc
