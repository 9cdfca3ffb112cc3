// The keys DTLS-SRTP hands to SRTP. Plain data: the DTLS engine fills it from its exporter and
// SrtpSession consumes it, so the DTLS code depends on this header and not on libsrtp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace rtc {

// The protection profiles we negotiate through the use_srtp extension. Values are the IANA
// "DTLS-SRTP Protection Profiles" code points (RFC 5764 4.1.2, RFC 7714 14.2).
enum class SrtpProfile : uint16_t {
  kAes128CmSha1_80 = 0x0001,
  kAeadAes128Gcm = 0x0007,
};

// Both profiles use a 128-bit master key (RFC 5764 4.1.2, RFC 7714 12).
inline constexpr size_t kSrtpMasterKeyLength = 16;

// 112-bit master salt for AES-CM (RFC 3711 8.2), 96-bit for AES-GCM (RFC 7714 12).
constexpr size_t srtpMasterSaltLength(SrtpProfile profile) {
  return profile == SrtpProfile::kAeadAes128Gcm ? 12 : 14;
}

// The profile name as OpenSSL and RFC 5764 spell it ("SRTP_AES128_CM_SHA1_80").
std::string_view srtpProfileName(SrtpProfile profile);

// Key material for one DTLS association, already sorted by our role: "local" protects what we send,
// "remote" checks what the peer sends. Key and salt lengths match the profile; SrtpSession::create
// refuses anything else.
struct SrtpKeyMaterial {
  SrtpProfile profile = SrtpProfile::kAes128CmSha1_80;
  std::vector<uint8_t> localKey;
  std::vector<uint8_t> localSalt;
  std::vector<uint8_t> remoteKey;
  std::vector<uint8_t> remoteSalt;
};

}  // namespace rtc
