#include "rtc/pc/udp_socket_set.h"

#include <boost/asio/ip/v6_only.hpp>
#include <array>
#include <string>

#include "util/log.h"

namespace rtc {

namespace ip = boost::asio::ip;

// Shared between the set and the receive handler in flight, so that a handler completing after
// close() (or after the set is gone) finds its buffer alive and a cleared listener.
struct UdpSocketSet::Entry {
  explicit Entry(boost::asio::io_context& io) : socket(io) {}

  ip::udp::socket socket;
  std::array<uint8_t, kReceiveBufferSize> buffer{};
  ip::udp::endpoint from;
  UdpSocketSet* owner = nullptr;  // null once closed
  int id = 0;
};

namespace {

// Errors a UDP socket reports for one datagram (an ICMP error that came back for an earlier send, a
// datagram larger than the buffer): the socket itself is fine.
bool isTransient(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::connection_refused || ec == error::connection_reset ||
         ec == error::host_unreachable || ec == error::network_unreachable ||
         ec == error::message_size || ec == error::no_buffer_space || ec == error::interrupted ||
         ec == error::would_block || ec == error::try_again;
}

}  // namespace

UdpSocketSet::UdpSocketSet(boost::asio::io_context& io, Listener& listener)
    : mIo(io), mListener(listener) {}

UdpSocketSet::~UdpSocketSet() { close(); }

util::Result<std::vector<UdpSocketSet::LocalSocket>> UdpSocketSet::open(
    const std::vector<ip::address>& addresses) {
  std::vector<LocalSocket> opened;
  util::Error lastError = util::fail("no local address to bind");
  for (const ip::address& address : addresses) {
    auto entry = std::make_shared<Entry>(mIo);
    boost::system::error_code ec;
    const ip::udp::endpoint bindTo(address, 0);
    entry->socket.open(bindTo.protocol(), ec);
    if (!ec && address.is_v6()) entry->socket.set_option(ip::v6_only(true), ec);
    if (!ec) entry->socket.bind(bindTo, ec);
    ip::udp::endpoint local;
    if (!ec) local = entry->socket.local_endpoint(ec);
    if (ec) {
      lastError = util::fail("bind " + address.to_string() + ": " + ec.message());
      util::logDebug(lastError.message());
      continue;
    }
    entry->owner = this;
    entry->id = static_cast<int>(mEntries.size());
    mEntries.push_back(entry);
    opened.push_back(LocalSocket{entry->id, local});
    receive(entry);
  }
  if (opened.empty()) return lastError;
  return opened;
}

void UdpSocketSet::receive(const std::shared_ptr<Entry>& entry) {
  entry->socket.async_receive_from(
      boost::asio::buffer(entry->buffer), entry->from,
      [entry](const boost::system::error_code& ec, std::size_t size) {
        UdpSocketSet* owner = entry->owner;
        if (owner == nullptr || ec == boost::asio::error::operation_aborted) return;
        if (ec) {
          util::logDebug("udp receive: " + ec.message());
          if (!isTransient(ec)) return;  // the socket is unusable; the others carry on
        } else {
          owner->mListener.onDatagram(entry->id, entry->from, {entry->buffer.data(), size});
        }
        // The listener may have closed the set.
        if (entry->owner != nullptr) owner->receive(entry);
      });
}

util::Error UdpSocketSet::sendTo(int socketId, const ip::udp::endpoint& to,
                                 std::span<const uint8_t> bytes) {
  if (mClosed || socketId < 0 || static_cast<std::size_t>(socketId) >= mEntries.size()) {
    return util::fail("udp send: no such socket");
  }
  boost::system::error_code ec;
  mEntries[static_cast<std::size_t>(socketId)]->socket.send_to(
      boost::asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  if (ec) return util::fail("udp send: " + ec.message());
  return {};
}

int UdpSocketSet::nativeHandle(int socketId) {
  if (mClosed || socketId < 0 || static_cast<std::size_t>(socketId) >= mEntries.size()) return -1;
  return mEntries[static_cast<std::size_t>(socketId)]->socket.native_handle();
}

void UdpSocketSet::closeOne(int socketId) {
  if (mClosed || socketId < 0 || static_cast<std::size_t>(socketId) >= mEntries.size()) return;
  Entry& entry = *mEntries[static_cast<std::size_t>(socketId)];
  entry.owner = nullptr;
  boost::system::error_code ignored;
  entry.socket.close(ignored);
}

void UdpSocketSet::close() {
  if (mClosed) return;
  mClosed = true;
  for (auto& entry : mEntries) {
    entry->owner = nullptr;
    boost::system::error_code ignored;
    entry->socket.close(ignored);
  }
  mEntries.clear();
}

}  // namespace rtc
