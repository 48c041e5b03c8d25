// The ALSA streams' resampler against the cheapest thing a callback could do with the same
// block: copy it. Both run on the audio thread once per device period; `ratio_to_copy` is how
// many times slower than a copy the resampler is (medians of the CPU times of the two, timed in
// alternation).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "alternating.h"
#include "audio/device.h"

namespace {

using mirvel::audio::device::Resampler;

// A device period of 20 ms at 44.1 kHz.
constexpr size_t kBlock = 882;

std::vector<float> tone() {
  std::vector<float> v(kBlock);
  for (size_t i = 0; i < kBlock; ++i) {
    v[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 44100.0));
  }
  return v;
}

// One block through the resampler, alternating with a copy of the same block into the same
// kind of buffer; each timing covers a batch of blocks, since one is shorter than the clock
// resolves well.
void BM_Resample44100To48000(benchmark::State& state) {
  constexpr size_t kBatch = 64;
  auto in = tone();
  Resampler r(44100.0 / 48000.0);
  std::vector<float> out, copied;
  out.reserve(4096);
  copied.reserve(4096);
  mirvel::bench::Alternating<2> timed;
  auto resample = [&] {
    out.clear();
    r.process(in, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  };
  auto copy = [&] {
    copied.clear();
    copied.insert(copied.end(), in.begin(), in.end());
    benchmark::DoNotOptimize(copied.data());
    benchmark::ClobberMemory();
  };
  for (auto _ : state)
    state.SetIterationTime(timed.round(kBatch, resample, copy)[0]);
  state.counters["ratio_to_copy"] = timed.median_cpu(0) / timed.median_cpu(1);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Resample44100To48000)->UseManualTime();

}  // namespace
