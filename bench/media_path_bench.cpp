// Figures for the audio path: what every audio frame costs the program's main thread, from the
// parent's bytes to the datagram, as a whole and stage by stage, and the frame pump reading a
// parent's stream.
//   build/bench/vornix-bench                                   everything
//   build/bench/vornix-bench --benchmark_filter=BM_Stage_      the stages, warm and cold
// The stage benchmarks time each call on its own and report its median as the p50_ns counter, warm
// (straight after the call before) and cold (after the caches were emptied, as a frame finds them
// 20 ms after the last one on a busy machine); stage_timing.h says how.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "app/buffered_reader.h"
#include "app/frame_pump.h"
#include "rtc/rtp/rtp_packetizer.h"
#include "rtc/srtp/srtp_session.h"
#include "stage_timing.h"
#include "util/big_endian.h"

namespace {

constexpr size_t kOpusPacket = 160;  // a typical 64 kbit/s stereo 20 ms Opus packet
// What a packet may grow to in place: the packetizer's buffer, as the audio sender protects it.
constexpr size_t kPacketRoom = rtc::rtp::RtpPacketizer::kBufferBytes;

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

// The benchmarks' stream: RED (payload type 63, Opus blocks as 111) or plain Opus (111).
void bindBenchStream(rtc::rtp::RtpPacketizer& packetizer, bool red) {
  if (red) {
    packetizer.bind(0x12345678, 63, 1000, 5000, rtc::rtp::RedFormat{63, 111});
  } else {
    packetizer.bind(0x12345678, 111, 1000, 5000);
  }
}

void packetizeAndProtect(benchmark::State& state, rtc::SrtpProfile profile, bool red) {
  auto srtp = rtc::SrtpSession::create(benchKeys(profile));
  if (!srtp) {
    state.SkipWithError(srtp.error().message().c_str());
    return;
  }
  rtc::rtp::RtpPacketizer packetizer;
  bindBenchStream(packetizer, red);
  std::vector<uint8_t> payload(kOpusPacket, 0xab);
  util::TimePoint now{};
  for (auto _ : state) {
    now += std::chrono::milliseconds(20);  // a frame every 20 ms: with RED, each repeats the one before
    auto packet = packetizer.packetize(payload.data(), payload.size(), now);
    auto protectedLength = (*srtp)->protectRtp(packet->data(), packet->size(), kPacketRoom);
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
  util::Error writeSample(const lk::Sample& sample) override {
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

// --- One audio frame, stage by stage (RED on, AES-GCM, the profile DTLS-SRTP settles on) ---

// A loopback TCP connection: the parent's end and the program's, as the pump reads it.
class LoopbackTcp {
 public:
  LoopbackTcp() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener >= 0) ::close(listener);
      return;
    }
    parent = ::socket(AF_INET, SOCK_STREAM, 0);
    if (parent >= 0 && ::connect(parent, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      program = ::accept(listener, nullptr, nullptr);
    }
    ::close(listener);
  }
  ~LoopbackTcp() {
    if (parent >= 0) ::close(parent);
    if (program >= 0) ::close(program);
  }
  LoopbackTcp(const LoopbackTcp&) = delete;
  LoopbackTcp& operator=(const LoopbackTcp&) = delete;
  bool ok() const { return parent >= 0 && program >= 0; }

  // Writes the bytes as the parent and waits until the program's end can read them.
  void send(const std::vector<uint8_t>& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(parent, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
    pollfd readable{program, POLLIN, 0};
    ::poll(&readable, 1, -1);
  }

  int parent = -1;
  int program = -1;
};

std::vector<uint8_t> audioFrame() {
  std::vector<uint8_t> frame(app::kFrameHeaderSize + kOpusPacket, 0xcd);
  frame[0] = app::kFrameTypeAudio;
  util::putU32(frame.data() + 1, static_cast<uint32_t>(kOpusPacket));
  return frame;
}

// A UDP socket sending to a loopback socket of its own, which is emptied between samples.
class LoopbackUdp {
 public:
  LoopbackUdp() {
    sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof to;
    if (receiver < 0 || ::bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length) != 0) {
      to.sin_port = 0;
    }
  }
  ~LoopbackUdp() {
    if (sender >= 0) ::close(sender);
    if (receiver >= 0) ::close(receiver);
  }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;
  bool ok() const { return sender >= 0 && to.sin_port != 0; }

  // As the audio sender sends: never waiting for buffer space.
  bool send(const uint8_t* data, size_t length) const {
    return ::sendto(sender, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) >= 0;
  }
  void drain() const {
    std::array<uint8_t, 2048> sink;
    while (::recv(receiver, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
    }
  }

  int sender = -1;
  int receiver = -1;
  sockaddr_in to{};
};

// What the steady clock adds to every sample.
void BM_Stage_Clock(benchmark::State& state) {
  bench::timeSamples(state, false, [] {}, [] {});
}
BENCHMARK(BM_Stage_Clock)->UseManualTime()->Iterations(bench::kWarmSamples);

// The reader: one frame already waiting in the socket, its header and payload through the pump's
// buffered reader (one read(2) of up to 64 KB).
void BM_Stage_ReadFrame(benchmark::State& state, bool cold) {
  LoopbackTcp tcp;
  if (!tcp.ok()) return state.SkipWithError("loopback TCP");
  app::BufferedReader reader(tcp.program, app::kFrameReaderBufferSize);
  const std::vector<uint8_t> frame = audioFrame();
  std::array<uint8_t, app::kFrameHeaderSize> header{};
  std::array<uint8_t, kOpusPacket> payload{};
  bench::timeSamples(state, cold, [&] { tcp.send(frame); }, [&] {
    benchmark::DoNotOptimize(reader.readFull(header));
    benchmark::DoNotOptimize(reader.readFull(payload));
  });
}

// The pump's wait: asleep in read(2) until the parent's segment comes, then the frame read as
// above. Thread CPU time (CLOCK_THREAD_CPUTIME_ID, a system call at each end: see
// BM_Stage_ThreadClock) of the reading thread from the call to its return, so the time asleep does
// not count and the wake-up does. The parent writes 1 ms after the reader said it is about to read.
void BM_Stage_BlockingRead(benchmark::State& state, bool cold) {
  LoopbackTcp tcp;
  int ready[2];
  if (!tcp.ok() || ::pipe(ready) != 0) return state.SkipWithError("loopback TCP");
  const std::vector<uint8_t> frame = audioFrame();
  const int64_t frames = static_cast<int64_t>(state.max_iterations);
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(frames));
  std::thread pump([&] {
    app::BufferedReader reader(tcp.program, app::kFrameReaderBufferSize);
    std::array<uint8_t, app::kFrameHeaderSize> header{};
    std::array<uint8_t, kOpusPacket> payload{};
    for (int64_t i = 0; i < frames; ++i) {
      if (cold) bench::evictor().run();
      const char go = 1;
      if (::write(ready[1], &go, 1) != 1) return;
      timespec start{};
      timespec end{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
      (void)reader.readFull(header);
      (void)reader.readFull(payload);
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
      samples.push_back(static_cast<double>(end.tv_sec - start.tv_sec) * 1e9 +
                        static_cast<double>(end.tv_nsec - start.tv_nsec));
    }
  });
  for (auto _ : state) {
    char go = 0;
    if (::read(ready[0], &go, 1) != 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = ::write(tcp.parent, frame.data() + done, frame.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  pump.join();
  ::close(ready[0]);
  ::close(ready[1]);
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return;
  state.counters["p50_ns"] = samples[samples.size() / 2];
  state.counters["p90_ns"] = samples[samples.size() * 9 / 10];
}

// Two calls of the thread CPU clock back to back: what BM_Stage_BlockingRead's figures include.
void BM_Stage_ThreadClock(benchmark::State& state) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    timespec start{};
    timespec end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    samples.push_back(static_cast<double>(end.tv_sec - start.tv_sec) * 1e9 +
                      static_cast<double>(end.tv_nsec - start.tv_nsec));
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ns"] = samples[samples.size() / 2];
}
BENCHMARK(BM_Stage_ThreadClock)->Iterations(bench::kWarmSamples);

// The pump's buffer for an audio frame's bytes: a new one per frame, moved into the sample and
// freed when the track returns, against one buffer kept for every frame.
void BM_Stage_FrameBuffer(benchmark::State& state, bool cold, bool reused) {
  const std::vector<uint8_t> source(kOpusPacket, 0xcd);
  std::vector<uint8_t> kept;
  bench::timeSamples(state, cold, [] {}, [&] {
    if (reused) {
      kept.resize(source.size());
      std::memcpy(kept.data(), source.data(), source.size());
      benchmark::DoNotOptimize(kept.data());
    } else {
      std::vector<uint8_t> payload(source.size());
      std::memcpy(payload.data(), source.data(), source.size());
      lk::Sample sample{std::move(payload), app::kAudioFrameDuration};
      benchmark::DoNotOptimize(sample.data.data());
    }
  });
}

// The packetizer: one frame into an RTP packet, with RED (this frame and the one before) or without.
void BM_Stage_Packetize(benchmark::State& state, bool cold, bool red) {
  rtc::rtp::RtpPacketizer packetizer;
  bindBenchStream(packetizer, red);
  const std::vector<uint8_t> payload(kOpusPacket, 0xab);
  util::TimePoint now{};
  bench::timeSamples(state, cold, [&] { now += std::chrono::milliseconds(20); }, [&] {
    benchmark::DoNotOptimize(packetizer.packetize(payload.data(), payload.size(), now));
  });
}

// SRTP protect of the packet (with RED 12 + 5 + 2 x 160 bytes, without 12 + 160), made untimed by
// the packetizer.
void BM_Stage_Protect(benchmark::State& state, bool cold, rtc::SrtpProfile profile, bool red = true) {
  auto srtp = rtc::SrtpSession::create(benchKeys(profile));
  if (!srtp) return state.SkipWithError(srtp.error().message().c_str());
  rtc::rtp::RtpPacketizer packetizer;
  bindBenchStream(packetizer, red);
  const std::vector<uint8_t> payload(kOpusPacket, 0xab);
  util::TimePoint now{};
  std::span<uint8_t> packet;
  bench::timeSamples(state, cold, [&] {
    now += std::chrono::milliseconds(20);
    packet = packetizer.packetize(payload.data(), payload.size(), now).value();
  }, [&] { benchmark::DoNotOptimize((*srtp)->protectRtp(packet.data(), packet.size(), kPacketRoom)); });
}

// sendto of the SRTP packet (AES-GCM; with RED 353 bytes, without 188) to a loopback UDP socket, as
// the audio sender sends.
void BM_Stage_Sendto(benchmark::State& state, bool cold, bool red = true) {
  LoopbackUdp udp;
  if (!udp.ok()) return state.SkipWithError("loopback UDP");
  const std::vector<uint8_t> packet(red ? 12 + 5 + 2 * kOpusPacket + 16 : 12 + kOpusPacket + 16, 0xab);
  bench::timeSamples(state, cold, [&] { udp.drain(); },
                     [&] { benchmark::DoNotOptimize(udp.send(packet.data(), packet.size())); });
}

// The whole frame on the main thread after its wake-up: the frame read from the socket into the
// pump's buffer (kept for every frame as the program does it, or a new one per frame as it did
// before), the sender's mutex, packetize with RED, protect with AES-GCM, sendto.
void BM_Stage_Frame(benchmark::State& state, bool cold, bool freshBuffer) {
  auto srtp = rtc::SrtpSession::create(benchKeys(rtc::SrtpProfile::kAeadAes128Gcm));
  if (!srtp) return state.SkipWithError(srtp.error().message().c_str());
  LoopbackTcp tcp;
  LoopbackUdp udp;
  if (!tcp.ok() || !udp.ok()) return state.SkipWithError("loopback sockets");
  app::BufferedReader reader(tcp.program, app::kFrameReaderBufferSize);
  rtc::rtp::RtpPacketizer packetizer;
  bindBenchStream(packetizer, true);
  std::mutex mutex;
  const std::vector<uint8_t> frame = audioFrame();
  util::TimePoint now{};
  lk::Sample sample{{}, app::kAudioFrameDuration};
  bench::timeSamples(state, cold, [&] {
    tcp.send(frame);
    udp.drain();
    now += std::chrono::milliseconds(20);
  }, [&] {
    std::array<uint8_t, app::kFrameHeaderSize> header{};
    (void)reader.readFull(header);
    if (freshBuffer) sample.data = std::vector<uint8_t>();
    sample.data.resize(util::getU32(header.data() + 1));
    (void)reader.readFull(sample.data);
    std::lock_guard lock(mutex);
    auto packet = packetizer.packetize(sample.data.data(), sample.data.size(), now);
    auto protectedLength = (*srtp)->protectRtp(packet->data(), packet->size(), kPacketRoom);
    benchmark::DoNotOptimize(udp.send(packet->data(), *protectedLength));
  });
}

#define VORNIX_STAGE(...)                                                                        \
  BENCHMARK_CAPTURE(__VA_ARGS__)->UseManualTime()->Iterations(bench::kWarmSamples)
#define VORNIX_COLD_STAGE(...)                                                                   \
  BENCHMARK_CAPTURE(__VA_ARGS__)->UseManualTime()->Iterations(bench::kColdSamples)

VORNIX_STAGE(BM_Stage_ReadFrame, warm, false);
VORNIX_COLD_STAGE(BM_Stage_ReadFrame, cold, true);
BENCHMARK_CAPTURE(BM_Stage_BlockingRead, warm, false)->Iterations(bench::kColdSamples);
BENCHMARK_CAPTURE(BM_Stage_BlockingRead, cold, true)->Iterations(bench::kColdSamples);
VORNIX_STAGE(BM_Stage_FrameBuffer, fresh_warm, false, false);
VORNIX_COLD_STAGE(BM_Stage_FrameBuffer, fresh_cold, true, false);
VORNIX_STAGE(BM_Stage_FrameBuffer, reused_warm, false, true);
VORNIX_COLD_STAGE(BM_Stage_FrameBuffer, reused_cold, true, true);
VORNIX_STAGE(BM_Stage_Packetize, red_warm, false, true);
VORNIX_COLD_STAGE(BM_Stage_Packetize, red_cold, true, true);
VORNIX_STAGE(BM_Stage_Packetize, plain_warm, false, false);
VORNIX_COLD_STAGE(BM_Stage_Packetize, plain_cold, true, false);
VORNIX_STAGE(BM_Stage_Protect, gcm_warm, false, rtc::SrtpProfile::kAeadAes128Gcm);
VORNIX_COLD_STAGE(BM_Stage_Protect, gcm_cold, true, rtc::SrtpProfile::kAeadAes128Gcm);
VORNIX_STAGE(BM_Stage_Protect, gcm_plain_warm, false, rtc::SrtpProfile::kAeadAes128Gcm, false);
VORNIX_COLD_STAGE(BM_Stage_Protect, gcm_plain_cold, true, rtc::SrtpProfile::kAeadAes128Gcm, false);
VORNIX_STAGE(BM_Stage_Protect, cm_warm, false, rtc::SrtpProfile::kAes128CmSha1_80);
VORNIX_COLD_STAGE(BM_Stage_Protect, cm_cold, true, rtc::SrtpProfile::kAes128CmSha1_80);
VORNIX_STAGE(BM_Stage_Sendto, warm, false);
VORNIX_COLD_STAGE(BM_Stage_Sendto, cold, true);
VORNIX_STAGE(BM_Stage_Sendto, plain_warm, false, false);
VORNIX_COLD_STAGE(BM_Stage_Sendto, plain_cold, true, false);
VORNIX_STAGE(BM_Stage_Frame, warm, false, false);
VORNIX_COLD_STAGE(BM_Stage_Frame, cold, true, false);
VORNIX_STAGE(BM_Stage_Frame, fresh_buffer_warm, false, true);
VORNIX_COLD_STAGE(BM_Stage_Frame, fresh_buffer_cold, true, true);

}  // namespace

BENCHMARK_MAIN();
