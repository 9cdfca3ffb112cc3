// The local TCP port the parent connects to, on the system's own sockets (POSIX or Winsock).
//
// Error texts follow the forms the parent has always parsed (those of Go's net package):
//   "listen tcp: address 127.0.0.1: missing port in address"      (address cannot be split)
//   "listen tcp: lookup tcp/foo: unknown port"                     (unknown service name)
//   "listen tcp: address 70000: invalid port"
//   "listen tcp: lookup nosuch.example: no such host"              (host name not resolved)
//   "listen tcp 127.0.0.1:80: bind: permission denied"             (socket, bind or listen failed)
//   "accept tcp 127.0.0.1:5000: accept4: too many open files"
// On Windows the system's part is Windows' own message, as Go prints it there ("listen tcp
// 127.0.0.1:80: bind: An attempt was made to access a socket in a way forbidden by its access
// permissions."), and accept4 reads acceptex.
// Threads: a TcpListener is used by one thread at a time. Nothing here throws.
#pragma once

#include <string>
#include <string_view>

#include "app/unique_fd.h"
#include "util/error.h"

namespace app {

// An accepted connection with its addresses as text, kept for error messages because the socket
// may no longer report its peer once the connection has failed.
struct TcpConnection {
  UniqueFd fd;
  std::string localAddress;   // "127.0.0.1:5000"
  std::string remoteAddress;  // "127.0.0.1:40312"
};

class TcpListener {
 public:
  // Opens a listening socket on address "host:port".
  // host: IPv4 literal, IPv6 literal in brackets (optionally with %zone), a host name (its first
  // IPv4 address is used, else its first address), or empty for every local address (a dual-stack
  // IPv6 socket where the system has IPv6, as are 0.0.0.0 and [::]). port: decimal, a service
  // name, or empty/0 for a free port chosen by the system. An empty address means ":0".
  static util::Result<TcpListener> listen(std::string_view address);

  TcpListener(TcpListener&&) noexcept = default;
  TcpListener& operator=(TcpListener&&) noexcept = default;

  // The bound address as the system reports it, e.g. "127.0.0.1:43211" or "[::1]:43211".
  const std::string& localAddress() const { return mLocalAddress; }

  // Waits for the next connection in the listen queue. Retries on EINTR and ECONNABORTED.
  util::Result<TcpConnection> accept();

  // Closes the socket; connections still in the queue are reset by the system. Idempotent.
  void close() { mFd.reset(); }

  bool isOpen() const { return mFd.valid(); }

 private:
  TcpListener(UniqueFd fd, std::string localAddress)
      : mFd(std::move(fd)), mLocalAddress(std::move(localAddress)) {}

  UniqueFd mFd;
  std::string mLocalAddress;
};

}  // namespace app
