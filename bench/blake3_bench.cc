// Our portable BLAKE3 against b3sum on one thread, on the same 16 MiB input in the same run.
//
// b3sum is timed as a whole process on a file, so its start-up and the mapping of the file are
// paid for by timing it on an empty file too and subtracting; the best of several runs of each
// stands for its speed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/blake3.h"

namespace {

constexpr size_t kInputSize = 16 << 20;
constexpr int kB3sumRuns = 15;

const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> data = [] {
    std::mt19937_64 rng(1);
    std::vector<uint8_t> v(kInputSize);
    for (auto& b : v)
      b = static_cast<uint8_t>(rng());
    return v;
  }();
  return data;
}

std::string write_temp(const std::vector<uint8_t>& data) {
  std::string path = "/tmp/blake3_bench_XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return {};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == data.size() ? path : std::string();
}

// Best wall time in seconds of `b3sum --num-threads 1` on `path`, or a negative value when it
// cannot be run.
double best_b3sum_seconds(const std::string& path) {
  std::string cmd = "b3sum --num-threads 1 --no-names '" + path + "' >/dev/null 2>&1";
  double best = -1;
  for (int i = 0; i < kB3sumRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) return -1;
    if (best < 0 || s < best) best = s;
  }
  return best;
}

// Seconds b3sum spends hashing the 16 MiB input, net of process start-up; negative when b3sum
// is missing.
double b3sum_hash_seconds() {
  static const double seconds = [] {
    std::string full = write_temp(input());
    std::string empty = write_temp({});
    double result = -1;
    if (!full.empty() && !empty.empty()) {
      // Warm the page cache first so both files are timed from memory.
      best_b3sum_seconds(full);
      double t_full = best_b3sum_seconds(full);
      double t_empty = best_b3sum_seconds(empty);
      if (t_full > 0 && t_empty > 0) result = std::max(t_full - t_empty, 1e-9);
    }
    if (!full.empty()) unlink(full.c_str());
    if (!empty.empty()) unlink(empty.c_str());
    return result;
  }();
  return seconds;
}

void BM_Blake3_16MiB(benchmark::State& state) {
  const auto& data = input();
  double b3sum_seconds = b3sum_hash_seconds();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto d = mirvel::blake3::hash(data);
    benchmark::DoNotOptimize(d);
  }
  double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  if (b3sum_seconds > 0) {
    state.counters["b3sum_MiB_per_s"] =
        static_cast<double>(data.size()) / b3sum_seconds / (1 << 20);
    // Our throughput over b3sum's: 1.0 would be as fast as b3sum on one thread.
    state.counters["ratio_vs_b3sum"] = b3sum_seconds / ours;
  } else {
    state.SetLabel("b3sum not available");
  }
}
BENCHMARK(BM_Blake3_16MiB)->Unit(benchmark::kMillisecond);

// Small inputs, where per-call overhead and the root compression dominate.
void BM_Blake3_Small(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0xab);
  for (auto _ : state) {
    auto d = mirvel::blake3::hash(data);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3_Small)->Arg(64)->Arg(1024)->Arg(4096)->Arg(65536);

}  // namespace
