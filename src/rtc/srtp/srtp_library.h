// libsrtp's process-wide setup. srtp_init fills global cipher and auth tables, so it runs once per
// process, before the first session, and srtp_shutdown runs at process exit, after every session is
// gone (a session must not be a static object).
#pragma once

#include <string>

#include "util/error.h"

namespace rtc {

class SrtpLibrary {
 public:
  // Initializes libsrtp on the first call and returns that outcome on every call. Safe from any
  // thread.
  static util::Error ensureInitialized();
};

// "srtp_err_status_replay_fail (9)" for a libsrtp status code.
std::string srtpStatusText(int status);

}  // namespace rtc
