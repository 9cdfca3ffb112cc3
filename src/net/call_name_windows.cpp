/*
 * Maps generic socket call names to their Winsock counterparts; others pass through unchanged.
 */
#include "net/error_text.h"

namespace net {

std::string systemCallName(const std::string& call) {
  if (call == "connect") return "connectex";
  if (call == "read") return "wsarecv";
  if (call == "write") return "wsasend";
  return call;
}

}  // namespace net
