#include "rtc/srtp/srtp_session.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <array>
#include <string>

#include "rtc/srtp/srtp_library.h"

namespace rtc {
namespace {

static_assert(kSrtpMaxTrailer == SRTP_MAX_TRAILER_LEN);

// Packets travel in one UDP datagram, so nothing longer is ever valid; also keeps the int lengths
// libsrtp takes from overflowing.
constexpr size_t kMaxPacketSize = 65535;
// Fixed RTP header (RFC 3550 5.1).
constexpr size_t kRtpHeaderSize = 12;
// RTCP common header plus the sender's SSRC (RFC 3550 6.4.1).
constexpr size_t kRtcpHeaderSize = 8;
// Packets the receiver accepts out of order before calling them too old. libsrtp's default of 128
// covers little more than a second of video; browsers use 1024 (RFC 3711 3.3.2 leaves the size open).
constexpr unsigned long kReplayWindowPackets = 1024;

util::Error statusError(const char* step, srtp_err_status_t status) {
  return util::fail(std::string(step) + ": " + srtpStatusText(status));
}

void setCryptoPolicy(SrtpProfile profile, srtp_policy_t& policy) {
  switch (profile) {
    case SrtpProfile::kAes128CmSha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
      return;
    case SrtpProfile::kAeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
      return;
  }
}

// Creates a libsrtp session with one wildcard-SSRC stream. libsrtp wants the master key and the
// master salt as one buffer, key first.
util::Result<srtp_t> createContext(SrtpProfile profile, srtp_ssrc_type_t direction,
                                   const std::vector<uint8_t>& key,
                                   const std::vector<uint8_t>& salt) {
  std::array<uint8_t, kSrtpMasterKeyLength + 14> master{};
  std::copy(key.begin(), key.end(), master.begin());
  std::copy(salt.begin(), salt.end(), master.begin() + static_cast<std::ptrdiff_t>(key.size()));

  srtp_policy_t policy{};
  setCryptoPolicy(profile, policy);
  policy.ssrc.type = direction;
  policy.key = master.data();
  policy.window_size = kReplayWindowPackets;
  // Our own sender may legitimately resend a packet it already protected (after a transport resume).
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;

  srtp_t context = nullptr;
  const srtp_err_status_t status = srtp_create(&context, &policy);
  std::fill(master.begin(), master.end(), uint8_t{0});
  if (status != srtp_err_status_ok) return statusError("srtp_create", status);
  return context;
}

util::Error checkLengths(const SrtpKeyMaterial& keys) {
  const size_t saltLength = srtpMasterSaltLength(keys.profile);
  if (keys.localKey.size() != kSrtpMasterKeyLength || keys.remoteKey.size() != kSrtpMasterKeyLength) {
    return util::fail("SRTP master key must be " + std::to_string(kSrtpMasterKeyLength) + " bytes");
  }
  if (keys.localSalt.size() != saltLength || keys.remoteSalt.size() != saltLength) {
    return util::fail("SRTP master salt must be " + std::to_string(saltLength) + " bytes for " +
                      std::string(srtpProfileName(keys.profile)));
  }
  return {};
}

util::Error checkProtectSizes(size_t len, size_t minimum, size_t capacity, size_t trailer) {
  if (len < minimum) return util::fail("packet too short (" + std::to_string(len) + " bytes)");
  if (len > kMaxPacketSize) return util::fail("packet too long (" + std::to_string(len) + " bytes)");
  if (capacity < len || capacity - len < trailer) {
    return util::fail("buffer leaves no room for the SRTP trailer (" + std::to_string(trailer) +
                      " bytes needed)");
  }
  return {};
}

util::Error checkUnprotectSize(size_t len, size_t minimum) {
  if (len < minimum) return util::fail("packet too short (" + std::to_string(len) + " bytes)");
  if (len > kMaxPacketSize) return util::fail("packet too long (" + std::to_string(len) + " bytes)");
  return {};
}

template <typename Call>
util::Result<size_t> run(const char* step, Call call, srtp_t context, uint8_t* buf, size_t len) {
  int length = static_cast<int>(len);
  const srtp_err_status_t status = call(context, buf, &length);
  if (status != srtp_err_status_ok) return statusError(step, status);
  return static_cast<size_t>(length);
}

}  // namespace

struct SrtpSession::Contexts {
  srtp_t outbound = nullptr;
  srtp_t inbound = nullptr;

  ~Contexts() {
    if (outbound != nullptr) srtp_dealloc(outbound);
    if (inbound != nullptr) srtp_dealloc(inbound);
  }
};

util::Result<std::unique_ptr<SrtpSession>> SrtpSession::create(const SrtpKeyMaterial& keys) {
  if (util::Error error = SrtpLibrary::ensureInitialized()) return error;
  if (util::Error error = checkLengths(keys)) return error.withContext("SRTP session");

  // libsrtp lets one session hold a single wildcard stream per direction only as a template, so the
  // two directions get their own session.
  auto contexts = std::make_unique<Contexts>();
  auto outbound = createContext(keys.profile, ssrc_any_outbound, keys.localKey, keys.localSalt);
  if (!outbound) return outbound.error().withContext("SRTP session outbound");
  contexts->outbound = outbound.value();
  auto inbound = createContext(keys.profile, ssrc_any_inbound, keys.remoteKey, keys.remoteSalt);
  if (!inbound) return inbound.error().withContext("SRTP session inbound");
  contexts->inbound = inbound.value();

  return std::unique_ptr<SrtpSession>(new SrtpSession(keys.profile, std::move(contexts)));
}

SrtpSession::SrtpSession(SrtpProfile profile, std::unique_ptr<Contexts> contexts)
    : mProfile(profile), mContexts(std::move(contexts)) {}

SrtpSession::~SrtpSession() = default;

util::Result<size_t> SrtpSession::protectRtp(uint8_t* buf, size_t len, size_t capacity) {
  if (util::Error error = checkProtectSizes(len, kRtpHeaderSize, capacity, kSrtpMaxTrailer)) {
    return error.withContext("protectRtp");
  }
  return run("protectRtp", srtp_protect, mContexts->outbound, buf, len);
}

util::Result<size_t> SrtpSession::protectRtcp(uint8_t* buf, size_t len, size_t capacity) {
  if (util::Error error = checkProtectSizes(len, kRtcpHeaderSize, capacity, kSrtcpMaxTrailer)) {
    return error.withContext("protectRtcp");
  }
  return run("protectRtcp", srtp_protect_rtcp, mContexts->outbound, buf, len);
}

util::Result<size_t> SrtpSession::unprotectRtp(uint8_t* buf, size_t len) {
  if (util::Error error = checkUnprotectSize(len, kRtpHeaderSize)) {
    return error.withContext("unprotectRtp");
  }
  return run("unprotectRtp", srtp_unprotect, mContexts->inbound, buf, len);
}

util::Result<size_t> SrtpSession::unprotectRtcp(uint8_t* buf, size_t len) {
  if (util::Error error = checkUnprotectSize(len, kRtcpHeaderSize)) {
    return error.withContext("unprotectRtcp");
  }
  return run("unprotectRtcp", srtp_unprotect_rtcp, mContexts->inbound, buf, len);
}

}  // namespace rtc
