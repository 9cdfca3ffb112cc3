// The outgoing TCP connections of one peer connection for ICE-TCP (RFC 6544): one per pair of a
// local active TCP candidate (known by its ICE socket id) and a remote passive candidate. A
// connection is opened by the first packet sent on it, with a time limit on the connect; every
// packet on the stream carries the RFC 4571 two-byte length, and what arrives is split back into
// packets with Rfc4571Framer before it reaches the listener.
//
// One write in flight per connection; what waits behind it is queued up to kMaxQueuedBytes, and
// anything beyond is dropped (the send fails), as a full socket buffer drops a UDP datagram.
// A connection that fails (refused, timed out, reset, closed by the peer) stays in the set as a
// dead entry: later sends to it fail at once instead of dialling again on every retransmitted
// check. closeAllExcept() and close() remove entries; a removed pair may be dialled anew.
//
// Threads: every call and every listener callback on the io_context's thread. A listener callback
// may call any method, close() included, but must not destroy the set.
#pragma once

#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared first

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rtc/ice/endpoint.h"
#include "util/error.h"

namespace rtc {

class TcpConnectionSet {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // One packet (the framing removed) that arrived on the connection of this pair; valid during
    // the call only.
    virtual void onTcpPacket(int socketId, const ice::Endpoint& remote, std::span<const uint8_t> packet) = 0;
    // The connection failed or ended; reason holds the step and the system's text. Not called for
    // connections the owner closed.
    virtual void onTcpLost(int socketId, const ice::Endpoint& remote, const util::Error& reason) = 0;
  };

  struct Key {
    int socketId = 0;
    ice::Endpoint remote;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // A connect to a reachable peer finishes in one round trip, or after a lost SYN in about 1 s
  // (RFC 6298 initial RTO) or 3 s; giving up after this leaves ICE time to use another pair
  // within its 15 s of checks.
  static constexpr std::chrono::seconds kConnectTimeout{5};
  // What may wait behind the write in flight on one connection: over a second of anything we
  // send (audio is ~10 KiB/s, SCTP retransmits what it loses); beyond this the peer is not
  // reading and more queueing only adds delay.
  static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
  // Dialled connections per peer connection: local TCP candidates times remote passive ones.
  // A server offers one or two; the bound keeps a hostile candidate list from opening many.
  static constexpr std::size_t kMaxConnections = 16;
  // close() lets open connections write out what waits (the engines' last words: DTLS
  // close_notify, SCTP ABORT) for at most this long before the socket closes.
  static constexpr std::chrono::milliseconds kCloseFlushTimeout{500};
  // One read; a frame may span several reads (Rfc4571Framer reassembles).
  static constexpr std::size_t kReadBufferSize = 16384;

  // The listener must outlive the set, or close() must run first. connectTimeout: tests shorten it.
  TcpConnectionSet(boost::asio::io_context& io, Listener& listener,
                   std::chrono::milliseconds connectTimeout = kConnectTimeout);
  ~TcpConnectionSet();
  TcpConnectionSet(const TcpConnectionSet&) = delete;
  TcpConnectionSet& operator=(const TcpConnectionSet&) = delete;

  // Frames packet and sends it on the connection of this pair; when there is none yet, opens one
  // from localAddress (port chosen by the system) to key.remote first and queues the packet until
  // it is up. Fails on a packet larger than a frame, a dead connection, a full queue, too many
  // connections, a closed set, or a socket that cannot be opened or bound (system text).
  util::Error send(const Key& key, const boost::asio::ip::address& localAddress, std::span<const uint8_t> packet);
  // Sends a packet already framed (RFC 4571) on an existing connection; never dials. Fails as
  // send() does, and when no connection of this pair exists.
  util::Error sendFramed(const Key& key, std::vector<uint8_t> framed);

  // Whether the pair has a connection that is connecting or open.
  bool isUsable(const Key& key) const;
  // Connections that are connecting or open.
  std::size_t usableCount() const;
  uint64_t connectsStarted() const { return mConnectsStarted; }

  // Closes and removes every connection but the one of `keep` (none when nullopt), dead ones
  // included. No callback follows for the removed ones.
  void closeAllExcept(const std::optional<Key>& keep);
  // Closes and removes the connection of this pair, if any. No callback follows.
  void closeOne(const Key& key);
  // Closes everything; later sends fail. No callback follows. What waits on an open connection is
  // still written, within kCloseFlushTimeout, even after the set is destroyed. Idempotent.
  void close();

 private:
  struct Connection;
  std::shared_ptr<Connection> find(const Key& key) const;
  util::Error enqueue(const std::shared_ptr<Connection>& connection, std::vector<uint8_t> framed);
  void startConnect(const std::shared_ptr<Connection>& connection, const boost::asio::ip::address& localAddress);
  void onConnect(const std::shared_ptr<Connection>& connection, const boost::system::error_code& ec);
  void read(const std::shared_ptr<Connection>& connection);
  void onRead(const std::shared_ptr<Connection>& connection, const boost::system::error_code& ec, std::size_t size);
  void lose(Connection& connection, const util::Error& reason);
  static void shut(Connection& connection);
  static void drainThenShut(const std::shared_ptr<Connection>& connection);

  boost::asio::io_context& mIo;
  Listener& mListener;
  std::chrono::milliseconds mConnectTimeout;
  std::vector<std::shared_ptr<Connection>> mConnections;
  bool mClosed = false;
  uint64_t mConnectsStarted = 0;
};

}  // namespace rtc
