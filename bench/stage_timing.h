// Timing one stage of the audio path per call, warm and cold, for the stage benchmarks.
//
// A frame comes every 20 ms; in between, whatever else runs on the machine empties the caches, so
// in real time every stage runs cold. A cold sample first walks a buffer four times the size of
// the last-level cache (8 MB on the 2-core machine the figures come from), which also pushes the
// stage's code out of the per-core caches; a warm sample runs straight after the one before.
//
// Each sample is timed on its own (steady clock, the TSC on Linux) and the benchmark reports the
// median and the 90th percentile of the samples as counters p50_ns and p90_ns: on a shared machine
// a sample that lost the CPU halfway is an outlier the median ignores, where a mean over the loop
// (or the process's CPU time, which here would include the eviction) would not. The samples are
// short enough (well under the scheduler's slice) that the median is the CPU time of the stage.
// Read BM_Stage_Clock for what the clock itself adds to every sample.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

inline constexpr size_t kEvictionBytes = size_t{32} << 20;

class CacheEvictor {
 public:
  CacheEvictor() : mBuffer(kEvictionBytes, 1) {}
  void run() {
    for (size_t i = 0; i < mBuffer.size(); i += 64) mBuffer[i] = static_cast<uint8_t>(mBuffer[i] + 1);
    benchmark::ClobberMemory();
  }

 private:
  std::vector<uint8_t> mBuffer;
};

inline CacheEvictor& evictor() {
  static CacheEvictor instance;
  return instance;
}

// Register with ->UseManualTime() and a fixed ->Iterations(): prepare() runs untimed before each
// sample (refilling a socket, restoring a buffer), then the caches are emptied when cold, then
// stage() is timed. The manual time the library reports is the mean; read the p50_ns counter.
template <typename Prepare, typename Stage>
void timeSamples(benchmark::State& state, bool cold, Prepare prepare, Stage stage) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    prepare();
    if (cold) evictor().run();
    const auto start = std::chrono::steady_clock::now();
    stage();
    const auto end = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(end - start).count();
    state.SetIterationTime(ns * 1e-9);
    samples.push_back(ns);
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ns"] = samples[samples.size() / 2];
  state.counters["p90_ns"] = samples[samples.size() * 9 / 10];
}

inline constexpr int kWarmSamples = 20000;
inline constexpr int kColdSamples = 1000;

}  // namespace bench
