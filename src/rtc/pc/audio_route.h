// The way from the audio sender's thread to the selected pair: one object per selected pair, made
// by the path layer (PathSet::select) for the kind of path it is, held by the AudioSender.
//
//   - a UDP path: the socket's descriptor and the peer's address; the writing thread hands the
//     packet to the kernel itself (::sendto never waits, datagram_send.h);
//   - an ICE-TCP path: the writing thread frames the packet (RFC 4571, the one copy) and posts it to
//     the loop, which writes it on the connection (framing, partial writes and one write in flight
//     belong to the loop);
//   - a TURN relay: the writing thread copies the packet and posts it; the loop hands it to the
//     relay, which adds its own header (ChannelData or a Send indication).
// The posting routes bound how many packets wait for the loop; late audio is worthless, so more is
// refused.
//
// Threads: send() from any thread (the AudioSender calls it under its own mutex, so one at a time);
// made on the loop's thread, and last released there (the path set keeps its own reference until
// close()). A route outlives nothing it points to: the sender drops it (under its mutex) before
// the socket of a UDP route closes, and a posting route's packets reach the loop side only while
// the path set that made it is open. What a posting route shares with the loop (its deliver
// function, the path set's LoopToken watch inside it) is touched on the loop only.
#pragma once

#include "util/socket_headers.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace rtc {

enum class RouteResult {
  kSent,       // handed to the kernel, or posted to the loop
  kRefused,    // the kernel refused the datagram (buffer full, no route), or it cannot be framed
  kQueueFull,  // the loop has not taken the packets already posted
};

class AudioRoute {
 public:
  virtual ~AudioRoute() = default;
  // One protected RTP or RTCP packet, valid during the call. Never blocks.
  virtual RouteResult send(std::span<const uint8_t> packet) = 0;
};

// A UDP path: ::sendto on the socket's descriptor from the calling thread.
class DatagramRoute final : public AudioRoute {
 public:
  // to: the peer's address, toLength at most sizeof(sockaddr_storage).
  DatagramRoute(int descriptor, const sockaddr* to, socklen_t toLength);
  RouteResult send(std::span<const uint8_t> packet) override;

 private:
  int mDescriptor;
  sockaddr_storage mTo{};
  socklen_t mToLength = 0;
};

// A stream or relay path: a copy of the packet (framed when `frame`) posted to the loop, where
// `deliver` writes it. At most maxWaiting packets wait for the loop.
class PostedRoute final : public AudioRoute {
 public:
  // Runs on the loop; whatever it captures is touched only there.
  using Deliver = std::function<void(std::vector<uint8_t> bytes)>;

  PostedRoute(boost::asio::io_context& io, bool frame, size_t maxWaiting, Deliver deliver);
  RouteResult send(std::span<const uint8_t> packet) override;

 private:
  // Shared with the posted tasks: the count is touched from both threads, deliver on the loop only.
  struct Shared {
    std::atomic<size_t> waiting{0};
    Deliver deliver;
  };
  boost::asio::io_context& mIo;
  bool mFrame;
  size_t mMaxWaiting;
  std::shared_ptr<Shared> mShared;
};

}  // namespace rtc
