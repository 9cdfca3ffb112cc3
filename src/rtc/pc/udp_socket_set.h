// The UDP sockets of one peer connection: one per local address, each bound to an ephemeral port and
// receiving in a loop. Each socket is known by a small integer id, the id the ICE agent uses for the
// host candidate on it.
//
// Threads: every call and every listener callback on the io_context's thread. nativeHandle() hands
// out the descriptor for the one path that sends from another thread (AudioSender, through ::sendto,
// which the kernel serialises); the owner must withdraw it there before close().
#pragma once

#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared first

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/error.h"

namespace rtc {

class UdpSocketSet {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // One received datagram; the bytes are valid during the call only.
    virtual void onDatagram(int socketId, const boost::asio::ip::udp::endpoint& from,
                            std::span<const uint8_t> bytes) = 0;
  };

  struct LocalSocket {
    int id = 0;
    boost::asio::ip::udp::endpoint local;  // the bound address and the port the system chose
  };

  // Larger than any datagram on a path we use (the MTU is 1500; loopback allows 64 KiB, and a
  // truncated datagram would reach an engine as a corrupt one).
  static constexpr std::size_t kReceiveBufferSize = 65536;

  // The listener must outlive the set, or close() must run first.
  UdpSocketSet(boost::asio::io_context& io, Listener& listener);
  ~UdpSocketSet();
  UdpSocketSet(const UdpSocketSet&) = delete;
  UdpSocketSet& operator=(const UdpSocketSet&) = delete;

  // Binds one socket to port 0 on each address and starts receiving on it. An address that cannot
  // be bound is skipped; fails only when no socket could be opened, with the last system error
  // ("bind 192.0.2.1: Cannot assign requested address"). Call once.
  util::Result<std::vector<LocalSocket>> open(const std::vector<boost::asio::ip::address>& addresses);

  // Sends one datagram at once. Fails with the system's text for an unknown id, a closed set, or a
  // refused send; the caller counts, UDP has no delivery promise anyway.
  util::Error sendTo(int socketId, const boost::asio::ip::udp::endpoint& to,
                     std::span<const uint8_t> bytes);

  // The socket's descriptor, or -1 for an unknown id or after close().
  int nativeHandle(int socketId);

  // Closes one socket (its id stays taken); sends on it fail from now on.
  void closeOne(int socketId);

  // Closes every socket. Receives in flight end without reaching the listener; no callback follows.
  void close();

 private:
  struct Entry;
  void receive(const std::shared_ptr<Entry>& entry);

  boost::asio::io_context& mIo;
  Listener& mListener;
  std::vector<std::shared_ptr<Entry>> mEntries;  // index = socket id
  bool mClosed = false;
};

}  // namespace rtc
