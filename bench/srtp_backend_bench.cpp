// libsrtp's protect per packet on whichever crypto back end this is linked with (OpenSSL, NSS,
// mbed TLS): bench/srtp-backends.sh builds it once per back end and runs them in turn. Only
// libsrtp's own API, with the policy SrtpSession sets (wildcard outbound SSRC, repeats allowed).
// Packets: a plain Opus packet (12 + 160 bytes) and a RED packet carrying two (12 + 5 + 2 x 160).
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "stage_timing.h"

namespace {

enum class Profile { kGcm, kCm };

constexpr size_t kOpusPacket = 160;
constexpr size_t kPlainPacket = 12 + kOpusPacket;
constexpr size_t kRedPacket = 12 + 5 + 2 * kOpusPacket;

class Outbound {
 public:
  explicit Outbound(Profile profile) {
    std::array<uint8_t, 30> master{};
    for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(0x11 * (i + 1));
    srtp_policy_t policy{};
    if (profile == Profile::kGcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = master.data();
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    if (srtp_create(&mContext, &policy) != srtp_err_status_ok) mContext = nullptr;
  }
  ~Outbound() {
    if (mContext != nullptr) srtp_dealloc(mContext);
  }
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;
  bool ok() const { return mContext != nullptr; }

  // Writes the next RTP packet of `size` bytes into mPacket (the sequence number moves on).
  void prepare(size_t size) {
    mSize = size;
    mPacket.fill(0xab);
    mPacket[0] = 0x80;
    mPacket[1] = 111;
    mPacket[2] = static_cast<uint8_t>(mSequence >> 8);
    mPacket[3] = static_cast<uint8_t>(mSequence);
    mPacket[8] = 0x12;
    ++mSequence;
  }
  int protect() {
    int length = static_cast<int>(mSize);
    if (srtp_protect(mContext, mPacket.data(), &length) != srtp_err_status_ok) return -1;
    return length;
  }

 private:
  srtp_t mContext = nullptr;
  std::array<uint8_t, 1500 + SRTP_MAX_TRAILER_LEN> mPacket{};
  size_t mSize = 0;
  uint16_t mSequence = 1;
};

bool initialized() {
  static const bool ok = srtp_init() == srtp_err_status_ok;
  return ok;
}

// Back to back, the library's CPU time per packet (the packet's header rewritten each time).
void protectWarm(benchmark::State& state, Profile profile, size_t size) {
  if (!initialized()) return state.SkipWithError("srtp_init");
  Outbound outbound(profile);
  if (!outbound.ok()) return state.SkipWithError("srtp_create");
  for (auto _ : state) {
    outbound.prepare(size);
    benchmark::DoNotOptimize(outbound.protect());
  }
  state.SetItemsProcessed(state.iterations());
}

// One packet at a time, each timed on its own, warm or after the caches were emptied.
void protectSamples(benchmark::State& state, Profile profile, size_t size, bool cold) {
  if (!initialized()) return state.SkipWithError("srtp_init");
  Outbound outbound(profile);
  if (!outbound.ok()) return state.SkipWithError("srtp_create");
  bench::timeSamples(state, cold, [&] { outbound.prepare(size); },
                     [&] { benchmark::DoNotOptimize(outbound.protect()); });
}

void BM_ProtectGcmRed(benchmark::State& s) { protectWarm(s, Profile::kGcm, kRedPacket); }
void BM_ProtectGcmPlain(benchmark::State& s) { protectWarm(s, Profile::kGcm, kPlainPacket); }
void BM_ProtectCmRed(benchmark::State& s) { protectWarm(s, Profile::kCm, kRedPacket); }
void BM_ProtectGcmRedWarmSamples(benchmark::State& s) { protectSamples(s, Profile::kGcm, kRedPacket, false); }
void BM_ProtectGcmRedCold(benchmark::State& s) { protectSamples(s, Profile::kGcm, kRedPacket, true); }
void BM_ProtectCmRedCold(benchmark::State& s) { protectSamples(s, Profile::kCm, kRedPacket, true); }
BENCHMARK(BM_ProtectGcmRed);
BENCHMARK(BM_ProtectGcmPlain);
BENCHMARK(BM_ProtectCmRed);
BENCHMARK(BM_ProtectGcmRedWarmSamples)->UseManualTime()->Iterations(bench::kWarmSamples);
BENCHMARK(BM_ProtectGcmRedCold)->UseManualTime()->Iterations(bench::kColdSamples);
BENCHMARK(BM_ProtectCmRedCold)->UseManualTime()->Iterations(bench::kColdSamples);

}  // namespace

BENCHMARK_MAIN();
