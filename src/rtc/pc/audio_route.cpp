/*
 * Moves one packet from the sending thread towards the network, either straight into the kernel or
 * as an owned copy posted to the event loop. A posted packet takes a slot in a shared counter
 * before it is copied and gives it back when its task starts, or at once when framing fails.
 */
#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared first

#include "rtc/pc/audio_route.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "rtc/ice/rfc4571_framer.h"
#include "rtc/pc/datagram_send.h"

namespace rtc {

DatagramRoute::DatagramRoute(int descriptor, const sockaddr* to, socklen_t toLength) : mDescriptor(descriptor) {
  // A rejected address leaves mToLength at 0, which send() answers with kRefused.
  if (to == nullptr || toLength == 0 || static_cast<size_t>(toLength) > sizeof mTo) return;
  std::memcpy(&mTo, to, toLength);
  mToLength = toLength;
}

RouteResult DatagramRoute::send(std::span<const uint8_t> packet) {
  if (mDescriptor < 0 || mToLength == 0) return RouteResult::kRefused;
  const bool sent = sendDatagramNow(mDescriptor, packet.data(), packet.size(), reinterpret_cast<const sockaddr*>(&mTo),
                                    mToLength);
  return sent ? RouteResult::kSent : RouteResult::kRefused;
}

PostedRoute::PostedRoute(boost::asio::io_context& io, bool frame, size_t maxWaiting, Deliver deliver)
    : mIo(io), mFrame(frame), mMaxWaiting(maxWaiting), mShared(std::make_shared<Shared>()) {
  mShared->deliver = std::move(deliver);
}

RouteResult PostedRoute::send(std::span<const uint8_t> packet) {
  // fetch_add returns the count before this packet: with a limit of 2, the values 0 and 1 pass and
  // 2 is refused. A refused packet must undo its own increment, or that slot stays taken.
  if (mShared->waiting.fetch_add(1) >= mMaxWaiting) {
    mShared->waiting.fetch_sub(1);
    return RouteResult::kQueueFull;
  }
  std::vector<uint8_t> bytes;
  if (mFrame) {
    auto framed = ice::Rfc4571Framer::frame(packet);
    if (!framed) {
      mShared->waiting.fetch_sub(1);
      return RouteResult::kRefused;
    }
    bytes = std::move(framed.value());
  } else {
    bytes.assign(packet.begin(), packet.end());
  }
  boost::asio::post(mIo, [shared = mShared, bytes = std::move(bytes)]() mutable {
    shared->waiting.fetch_sub(1);
    shared->deliver(std::move(bytes));
  });
  return RouteResult::kSent;
}

}  // namespace rtc
