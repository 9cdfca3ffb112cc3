// Parent-side helper for demos and tests: encodes a sine tone with libopus (48 kHz, stereo, 20 ms
// frames) and writes it to standard output as the program's frame stream: one audio frame
// (type 0x01, 4-byte big-endian length, the Opus packet) per 20 ms of audio.
//
//   opus-tone-frames [--count N] [--freq HZ] [--bitrate BPS] [--fec LOSS_PERCENT]
//
// --fec turns on Opus's in-band FEC (RFC 6716 2.1.7) for the expected loss: the encoder then
// keeps a coarse copy of the previous frame in each packet where its mode allows (SILK, hybrid).
#include <opus.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrameSamples = 960;  // 20 ms at 48 kHz
constexpr int kMaxPacket = 1275;    // RFC 6716 3.2.1

bool writeAll(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 250;
  double freq = 440.0;
  int bitrate = 64000;
  int fecLossPercent = -1;  // off
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--count") {
      count = std::atoi(argv[i + 1]);
    } else if (name == "--freq") {
      freq = std::atof(argv[i + 1]);
    } else if (name == "--bitrate") {
      bitrate = std::atoi(argv[i + 1]);
    } else if (name == "--fec") {
      fecLossPercent = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--count N] [--freq HZ] [--bitrate BPS] [--fec LOSS_PERCENT]\n", argv[0]);
      return 2;
    }
  }

  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK || encoder == nullptr) {
    std::fprintf(stderr, "opus_encoder_create: %s\n", opus_strerror(error));
    return 1;
  }
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
  if (fecLossPercent >= 0) {
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(fecLossPercent));
  }

  std::vector<int16_t> pcm(kFrameSamples * kChannels);
  std::vector<uint8_t> frame(5 + kMaxPacket);
  long long sampleIndex = 0;
  for (int f = 0; f < count; ++f) {
    for (int s = 0; s < kFrameSamples; ++s, ++sampleIndex) {
      const double t = static_cast<double>(sampleIndex) / kSampleRate;
      const auto value = static_cast<int16_t>(0.5 * 32767.0 * std::sin(2.0 * std::numbers::pi * freq * t));
      pcm[2 * s] = value;
      pcm[2 * s + 1] = value;
    }
    const int size = opus_encode(encoder, pcm.data(), kFrameSamples, frame.data() + 5, kMaxPacket);
    if (size < 0) {
      std::fprintf(stderr, "opus_encode: %s\n", opus_strerror(size));
      opus_encoder_destroy(encoder);
      return 1;
    }
    frame[0] = 0x01;
    frame[1] = static_cast<uint8_t>(static_cast<uint32_t>(size) >> 24);
    frame[2] = static_cast<uint8_t>(static_cast<uint32_t>(size) >> 16);
    frame[3] = static_cast<uint8_t>(static_cast<uint32_t>(size) >> 8);
    frame[4] = static_cast<uint8_t>(size);
    if (!writeAll(frame.data(), 5 + static_cast<size_t>(size))) break;
  }
  opus_encoder_destroy(encoder);
  return 0;
}
