// One datagram to the kernel without waiting: the audio sender's send path, from any thread.
// POSIX: sendto with MSG_DONTWAIT and MSG_NOSIGNAL (datagram_send_posix.cpp). Windows: sendto on
// the socket's handle (a UDP send there does not wait for buffer space; datagram_send_windows.cpp).
#pragma once

#include <cstddef>

#include "util/socket_headers.h"

namespace rtc {

// False when the kernel refused the datagram (buffer full, no route).
bool sendDatagramNow(int fd, const void* data, size_t length, const sockaddr* to, socklen_t toLength);

}  // namespace rtc
