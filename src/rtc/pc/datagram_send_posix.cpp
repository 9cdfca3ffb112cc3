#include "rtc/pc/datagram_send.h"

namespace rtc {

bool sendDatagramNow(int fd, const void* data, size_t length, const sockaddr* to, socklen_t toLength) {
  // MSG_DONTWAIT: a full socket buffer drops this packet instead of blocking the writer.
  return ::sendto(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, to, toLength) >= 0;
}

}  // namespace rtc
