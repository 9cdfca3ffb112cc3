// Listener-side helper for tests: decodes Opus packets (one hex string a line on standard input,
// 48 kHz stereo) and prints what they sound like as one JSON line:
//   {"packets":N,"samples":S,"frequency":F,"rms":R}
// F is the left channel's dominant frequency estimated from zero crossings after the decoder's
// first frames; R is its RMS level (full scale 1.0).
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kMaxFrameSamples = 5760;  // 120 ms, the longest Opus frame
constexpr int kSkipFrames = 5;          // the decoder's warm-up

bool decodeHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
    out.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

}  // namespace

int main() {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(kSampleRate, kChannels, &error);
  if (error != OPUS_OK || decoder == nullptr) {
    std::fprintf(stderr, "opus_decoder_create: %s\n", opus_strerror(error));
    return 1;
  }
  std::vector<int16_t> pcm(kMaxFrameSamples * kChannels);
  std::vector<float> left;
  std::vector<uint8_t> packet;
  int packets = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    if (!decodeHex(line, packet)) {
      std::fprintf(stderr, "not hex: %s\n", line.c_str());
      opus_decoder_destroy(decoder);
      return 2;
    }
    const int samples = opus_decode(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(),
                                    kMaxFrameSamples, 0);
    if (samples < 0) {
      std::fprintf(stderr, "opus_decode: %s\n", opus_strerror(samples));
      opus_decoder_destroy(decoder);
      return 1;
    }
    if (packets++ < kSkipFrames) continue;
    for (int s = 0; s < samples; ++s) left.push_back(static_cast<float>(pcm[kChannels * s]) / 32768.0f);
  }
  opus_decoder_destroy(decoder);

  size_t crossings = 0;
  double energy = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    energy += static_cast<double>(left[i]) * left[i];
    if (i > 0 && (left[i - 1] < 0) != (left[i] < 0)) ++crossings;
  }
  const double seconds = static_cast<double>(left.size()) / kSampleRate;
  const double frequency = seconds > 0 ? static_cast<double>(crossings) / 2.0 / seconds : 0.0;
  const double rms = left.empty() ? 0.0 : std::sqrt(energy / static_cast<double>(left.size()));
  std::printf("{\"packets\":%d,\"samples\":%zu,\"frequency\":%.1f,\"rms\":%.3f}\n", packets, left.size(), frequency,
              rms);
  return 0;
}
