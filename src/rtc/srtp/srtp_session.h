// One SRTP association (RFC 3711): protects what we send with our key and checks what the peer sends
// with its key, for any SSRC in either direction. Built from the keys a DTLS-SRTP handshake exported.
//
// Threads: the owner's thread only. Packets are processed in place; no call allocates per packet.
// Errors: every call returns a util::Error whose message names libsrtp's status
// ("unprotectRtp: srtp_err_status_replay_fail (9)"). After a failed call the buffer's content is
// unspecified; the caller drops the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtc/srtp/srtp_keys.h"
#include "util/error.h"

namespace rtc {

// Room protectRtp needs after the packet: libsrtp may append up to this much (tag plus MKI).
inline constexpr size_t kSrtpMaxTrailer = 144;  // SRTP_MAX_TRAILER_LEN, checked in the .cpp
// SRTCP also appends the E flag and SRTCP index (RFC 3711 3.4).
inline constexpr size_t kSrtcpMaxTrailer = kSrtpMaxTrailer + 4;

class SrtpSession {
 public:
  // Fails when a key or salt length does not match the profile, or libsrtp refuses the policy.
  static util::Result<std::unique_ptr<SrtpSession>> create(const SrtpKeyMaterial& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  SrtpProfile profile() const { return mProfile; }

  // Protects the RTP packet in buf[0, len) in place and returns the SRTP packet's length. capacity is
  // the writable size of buf and must be at least len + kSrtpMaxTrailer. Resending a packet that was
  // already protected (same SSRC and sequence number) is allowed.
  util::Result<size_t> protectRtp(uint8_t* buf, size_t len, size_t capacity);
  // As protectRtp for an RTCP compound packet; capacity must be at least len + kSrtcpMaxTrailer.
  util::Result<size_t> protectRtcp(uint8_t* buf, size_t len, size_t capacity);

  // Checks and decrypts the SRTP packet in buf[0, len) in place and returns the RTP length. Fails on
  // an authentication failure, a replayed or too old packet, or a packet too short to be SRTP.
  util::Result<size_t> unprotectRtp(uint8_t* buf, size_t len);
  util::Result<size_t> unprotectRtcp(uint8_t* buf, size_t len);

 private:
  struct Contexts;
  explicit SrtpSession(SrtpProfile profile, std::unique_ptr<Contexts> contexts);

  SrtpProfile mProfile;
  std::unique_ptr<Contexts> mContexts;
};

}  // namespace rtc
