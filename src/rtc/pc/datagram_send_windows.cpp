/*
 * Hands one datagram to Winsock, widening the int descriptor to a SOCKET and turning SOCKET_ERROR
 * into false.
 */
#include "rtc/pc/datagram_send.h"

#include <cstdint>

namespace rtc {

bool sendDatagramNow(int fd, const void* data, size_t length, const sockaddr* to, socklen_t toLength) {
  const auto socket = static_cast<SOCKET>(static_cast<intptr_t>(fd));  // handles fit in 32 bits
  return ::sendto(socket, static_cast<const char*>(data), static_cast<int>(length), 0, to, toLength) !=
         SOCKET_ERROR;
}

}  // namespace rtc
