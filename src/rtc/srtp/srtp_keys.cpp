/*
 * Maps a protection profile to constant text, with "unknown" for a value outside the enumerators.
 */
#include "rtc/srtp/srtp_keys.h"

namespace rtc {

std::string_view srtpProfileName(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::kAes128CmSha1_80:
      return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::kAeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
  }
  return "unknown";
}

}  // namespace rtc
