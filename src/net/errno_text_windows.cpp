/*
 * Hands error codes to util::windowsErrorText and swaps three socket call names for their Windows
 * counterparts; other names pass unchanged.
 */
#include "net/error_text.h"
#include "util/windows_error.h"

namespace net {

std::string errnoText(int err) { return util::windowsErrorText(static_cast<unsigned long>(err)); }

std::string systemCallName(const std::string& call) {
  if (call == "connect") return "connectex";
  if (call == "read") return "wsarecv";
  if (call == "write") return "wsasend";
  return call;
}

}  // namespace net
