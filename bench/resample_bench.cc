// The ALSA streams' resampler against the cheapest thing a callback could do with the same
// block: copy it. Both run on the audio thread once per device period; `ratio_to_copy` in the
// resampler's row is how many times slower than a copy it is.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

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

void BM_Copy(benchmark::State& state) {
  auto in = tone();
  std::vector<float> out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    out.insert(out.end(), in.begin(), in.end());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Copy);

void BM_Resample44100To48000(benchmark::State& state) {
  auto in = tone();
  Resampler r(44100.0 / 48000.0);
  std::vector<float> out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    r.process(in, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Resample44100To48000);

}  // namespace

// Runs both and reports the resampler's cost as a multiple of the copy's.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Ratio : benchmark::ConsoleReporter {
    double copy = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (auto run : runs) {
        double per_iter = run.GetAdjustedRealTime();
        if (run.benchmark_name() == "BM_Copy") copy = per_iter;
        if (run.benchmark_name() == "BM_Resample44100To48000" && copy > 0) {
          run.counters["ratio_to_copy"] = per_iter / copy;
        }
        ConsoleReporter::ReportRuns({run});
      }
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
