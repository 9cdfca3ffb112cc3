#include "rtc/srtp/srtp_library.h"

#include <srtp2/srtp.h>

#include <array>
#include <string_view>

namespace rtc {
namespace {

class Initializer {
 public:
  Initializer() : mStatus(srtp_init()) {}
  ~Initializer() {
    if (mStatus == srtp_err_status_ok) srtp_shutdown();
  }
  Initializer(const Initializer&) = delete;
  Initializer& operator=(const Initializer&) = delete;

  srtp_err_status_t status() const { return mStatus; }

 private:
  srtp_err_status_t mStatus;
};

}  // namespace

util::Error SrtpLibrary::ensureInitialized() {
  // A function-local static: the compiler guards its construction with a once-only lock, which is
  // the one place here where another thread could race us (two transports created on different
  // threads in tests or tools).
  static const Initializer initializer;
  if (initializer.status() != srtp_err_status_ok) {
    return util::fail("srtp_init: " + srtpStatusText(initializer.status()));
  }
  return {};
}

std::string srtpStatusText(int status) {
  static constexpr std::array<std::string_view, 28> kNames = {
      "ok",           "fail",          "bad_param",  "alloc_fail", "dealloc_fail",  "init_fail",
      "terminus",     "auth_fail",     "cipher_fail", "replay_fail", "replay_old",   "algo_fail",
      "no_such_op",   "no_ctx",        "cant_check", "key_expired", "socket_err",   "signal_err",
      "nonce_bad",    "read_fail",     "write_fail", "parse_err",  "encode_err",    "semaphore_err",
      "pfkey_err",    "bad_mki",       "pkt_idx_old", "pkt_idx_adv"};
  std::string text = "srtp_err_status_";
  if (status >= 0 && static_cast<size_t>(status) < kNames.size()) {
    text += kNames[static_cast<size_t>(status)];
  } else {
    text += "unknown";
  }
  return text + " (" + std::to_string(status) + ")";
}

}  // namespace rtc
