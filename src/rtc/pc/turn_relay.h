// One relayed candidate's transport: the connection to one TURN server (UDP, TCP, or TLS verified
// against the system's CA store, which honours SSL_CERT_FILE and SSL_CERT_DIR, with the host name
// or address checked) and the TurnClient that runs the allocation on it, with its timer.
//
// start() resolves the server's name, connects (TCP and TLS; one time limit for all of it) and
// allocates. Packets for peers go through sendTo(); what peers send comes back through the
// listener. A lost connection, a refused or expired allocation, or the time limit end the relay
// with onRelayFailed(), once; nothing follows it. close() deallocates (what is queued on a stream
// is written out within kCloseFlushTimeout) and nothing is reported after it.
//
// Threads: every call and every listener callback on the io_context's thread. A callback may call
// any method of the relay, close() included, but must not destroy it. Handlers still in flight
// after close() or destruction keep only their own state alive.
#pragma once

#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared first

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "rtc/ice/endpoint.h"
#include "rtc/turn/turn_client.h"
#include "rtc/turn/turn_server.h"
#include "util/error.h"

namespace rtc {

class TurnRelay {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void onRelayAllocated(int relayId, const ice::Endpoint& relayed, const ice::Endpoint& mapped) = 0;
    virtual void onRelayFailed(int relayId, const util::Error& reason) = 0;
    // What a peer sent to our relayed address; valid during the call only.
    virtual void onRelayPacket(int relayId, const ice::Endpoint& peer, std::span<const uint8_t> bytes) = 0;
  };

  // Name lookup, connect and TLS handshake together; the allocation's own exchange has the
  // client's transaction timeouts. ICE gives up on checks after 15 s, so a relay that takes
  // longer than this is of no use to it.
  static constexpr std::chrono::seconds kConnectTimeout{8};
  // Waiting behind the write in flight on a stream: over a second of audio and data.
  static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
  // close() writes out the Deallocate (and what is queued before it) for at most this long.
  static constexpr std::chrono::milliseconds kCloseFlushTimeout{500};
  static constexpr std::size_t kReadBufferSize = 65536;

  TurnRelay(boost::asio::io_context& io, int relayId, turn::TurnServer server, Listener& listener);
  ~TurnRelay();
  TurnRelay(const TurnRelay&) = delete;
  TurnRelay& operator=(const TurnRelay&) = delete;

  void start();
  // Relays one packet to the peer (see TurnClient::sendTo). Fails before the allocation exists,
  // after a failure or close(), and when the stream's queue is full.
  util::Error sendTo(const ice::Endpoint& peer, std::span<const uint8_t> bytes);
  // Binds a channel to the peer of the selected pair: less overhead per packet.
  void bindChannel(const ice::Endpoint& peer);
  void close();

  int id() const { return mId; }
  const turn::TurnServer& server() const { return mServer; }
  // Ended by a failure (reported with onRelayFailed), not by close().
  bool failed() const;
  const turn::TurnClientCounters& counters() const;

 private:
  struct Core;
  int mId;
  turn::TurnServer mServer;
  std::shared_ptr<Core> mCore;
};

}  // namespace rtc
