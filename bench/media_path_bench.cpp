// Figures for the two hot paths: turning one Opus sample into an SRTP packet (what every audio frame
// costs the program's main thread before the sendto), and the frame pump reading a parent's stream.
// Run: build/bench/vornix-bench
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "app/frame_pump.h"
#include "rtc/rtp/rtp_packetizer.h"
#include "rtc/srtp/srtp_session.h"

namespace {

constexpr size_t kOpusPacket = 160;  // a typical 64 kbit/s stereo 20 ms Opus packet

rtc::SrtpKeyMaterial benchKeys(rtc::SrtpProfile profile) {
  rtc::SrtpKeyMaterial keys;
  keys.profile = profile;
  keys.localKey.assign(16, 0x11);
  keys.remoteKey.assign(16, 0x22);
  const size_t salt = profile == rtc::SrtpProfile::kAeadAes128Gcm ? 12 : 14;
  keys.localSalt.assign(salt, 0x33);
  keys.remoteSalt.assign(salt, 0x44);
  return keys;
}

void packetizeAndProtect(benchmark::State& state, rtc::SrtpProfile profile, bool red) {
  auto srtp = rtc::SrtpSession::create(benchKeys(profile));
  if (!srtp) {
    state.SkipWithError(srtp.error().message().c_str());
    return;
  }
  rtc::rtp::RtpPacketizer packetizer;
  if (red) {
    packetizer.bind(0x12345678, 63, 1000, 5000, rtc::rtp::RedFormat{63, 111});
  } else {
    packetizer.bind(0x12345678, 111, 1000, 5000);
  }
  std::vector<uint8_t> payload(kOpusPacket, 0xab);
  std::array<uint8_t, 1500 + rtc::kSrtpMaxTrailer> buffer{};
  util::TimePoint now{};
  for (auto _ : state) {
    now += std::chrono::milliseconds(20);  // a frame every 20 ms: with RED, each repeats the one before
    auto length = packetizer.packetize(payload.data(), payload.size(), buffer.data(), 1500, now);
    auto protectedLength = (*srtp)->protectRtp(buffer.data(), *length, buffer.size());
    benchmark::DoNotOptimize(protectedLength);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SampleToSrtpPacketCm(benchmark::State& state) {
  packetizeAndProtect(state, rtc::SrtpProfile::kAes128CmSha1_80, false);
}
void BM_SampleToSrtpPacketGcm(benchmark::State& state) {
  packetizeAndProtect(state, rtc::SrtpProfile::kAeadAes128Gcm, false);
}
void BM_SampleToRedSrtpPacketCm(benchmark::State& state) {
  packetizeAndProtect(state, rtc::SrtpProfile::kAes128CmSha1_80, true);
}
BENCHMARK(BM_SampleToSrtpPacketCm);
BENCHMARK(BM_SampleToSrtpPacketGcm);
BENCHMARK(BM_SampleToRedSrtpPacketCm);

// Counts what the pump forwards; refuses nothing.
class CountingTrack final : public lk::LocalSampleTrack {
 public:
  const std::string& trackId() const override { return mId; }
  const std::string& streamId() const override { return mId; }
  util::Error writeSample(lk::Sample sample) override {
    bytes += sample.data.size();
    return {};
  }
  size_t bytes = 0;

 private:
  std::string mId = "TR_bench";
};

class NullRoom final : public lk::Room {
 public:
  std::string localIdentity() const override { return "bench"; }
  util::Error publishTrack(std::shared_ptr<lk::LocalSampleTrack>, const lk::TrackPublicationOptions&) override {
    return {};
  }
  void publishData(std::vector<uint8_t>, const lk::DataPublishOptions&, DataDone done) override { done({}); }
  void leave(lk::DisconnectReason) override {}
};

// One pass over a stream of `frames` audio frames written by another thread through a socket pair.
void BM_PumpAudioFrames(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  std::vector<uint8_t> stream;
  for (int i = 0; i < frames; ++i) {
    stream.push_back(0x01);
    const uint32_t length = kOpusPacket;
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<uint8_t>(length >> shift));
    stream.insert(stream.end(), kOpusPacket, 0xcd);
  }
  for (auto _ : state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    std::thread writer([&] {
      size_t done = 0;
      while (done < stream.size()) {
        const ssize_t n = ::write(pair[1], stream.data() + done, stream.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(pair[1]);
    });
    CountingTrack track;
    NullRoom room;
    app::pumpFrames(app::TcpConnection{app::UniqueFd(pair[0]), "local", "remote"}, track, room);
    writer.join();
    benchmark::DoNotOptimize(track.bytes);
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_PumpAudioFrames)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
