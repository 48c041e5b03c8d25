// Stored-voice encode and decode of a full 60 s recording, the longest the engine lets a user
// make; both run on the UI thread. The reference is real time: `realtime` is how many seconds
// of audio one second of work handles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/recording.h"

namespace {

using namespace mirvel;

constexpr size_t kSeconds = 60;

// Speech-like: a gliding pitch with a few harmonics and a syllable-rate envelope.
std::vector<float> voice_like(size_t seconds) {
  std::vector<float> v(seconds * audio::kSampleRate);
  double phase = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    double t = static_cast<double>(i) / audio::kSampleRate;
    double pitch = 140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
    phase += 2 * std::numbers::pi * pitch / audio::kSampleRate;
    double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
    double s = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase);
    v[i] = static_cast<float>(0.25 * envelope * s);
  }
  return v;
}

void realtime(benchmark::State& state) {
  state.counters["realtime"] = benchmark::Counter(
      static_cast<double>(kSeconds * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Encode60s(benchmark::State& state) {
  auto pcm = voice_like(kSeconds);
  size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = audio::encode_recording(pcm);
    if (!encoded) {
      state.SkipWithError("encode failed");
      break;
    }
    bytes = encoded->bytes.size();
    benchmark::DoNotOptimize(encoded);
  }
  realtime(state);
  state.counters["container_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode60s)->Unit(benchmark::kMillisecond);

void BM_Decode60s(benchmark::State& state) {
  auto encoded = audio::encode_recording(voice_like(kSeconds));
  if (!encoded) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) {
    auto pcm = audio::decode_recording(encoded->bytes);
    if (!pcm) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(pcm);
  }
  realtime(state);
}
BENCHMARK(BM_Decode60s)->Unit(benchmark::kMillisecond);

}  // namespace
