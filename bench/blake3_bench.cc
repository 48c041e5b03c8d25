// Our BLAKE3 against b3sum on one thread, on the same 16 MiB input in the same run.
//
// b3sum is timed as a whole process on a file, so each round runs it on the 16 MiB file and on an
// empty one (its start-up, with nothing to hash) besides hashing the same bytes in memory here;
// b3sum's hashing time is the difference of its two medians. Both sides are timed in CPU time
// (b3sum's is the child's user and system time): the wall time of a process start varies by
// milliseconds on a busy machine, more than b3sum takes to hash 16 MiB, so a difference of wall
// times says nothing there. The file sits in the page cache, so what b3sum pays beyond hashing is
// mapping it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "alternating.h"
#include "base/blake3.h"

extern char** environ;

namespace {

constexpr size_t kInputSize = 16 << 20;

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

// A temporary file holding `data`, removed with the object.
struct TempFile {
  explicit TempFile(const std::vector<uint8_t>& data) {
    path = "/tmp/blake3_bench_XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
      path.clear();
      return;
    }
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != data.size()) {
      unlink(path.c_str());
      path.clear();
    }
  }
  ~TempFile() {
    if (!path.empty()) unlink(path.c_str());
  }
  std::string path;
};

// Runs `b3sum --num-threads 1 --no-names <path>` with its output thrown away, and returns the CPU
// seconds it took (user and system), or a negative value when it cannot be run or fails.
double run_b3sum(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg_path = path;
  char arg0[] = "b3sum", arg1[] = "--num-threads", arg2[] = "1", arg3[] = "--no-names";
  char* argv[] = {arg0, arg1, arg2, arg3, arg_path.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "b3sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_Blake3_16MiB(benchmark::State& state) {
  const auto& data = input();
  TempFile full(data), empty({});
  const bool have_b3sum = !full.path.empty() && !empty.path.empty() && run_b3sum(full.path) >= 0 &&
                          run_b3sum(empty.path) >= 0;
  if (!have_b3sum) state.SetLabel("b3sum not available");
  mirvel::bench::Alternating<3> timed;
  bool failed = false;
  auto ours = [&] {
    auto d = mirvel::blake3::hash(data);
    benchmark::DoNotOptimize(d);
  };
  auto b3sum = [&](const std::string& path) {
    if (!have_b3sum) return 0.0;
    const double cpu = run_b3sum(path);
    failed |= cpu < 0;
    return cpu;
  };
  auto b3sum_full = [&] { return b3sum(full.path); };
  auto b3sum_empty = [&] { return b3sum(empty.path); };
  for (auto _ : state)
    state.SetIterationTime(timed.round(1, ours, b3sum_full, b3sum_empty)[0]);
  if (failed) {
    state.SkipWithError("b3sum failed");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  const double mib = static_cast<double>(data.size()) / (1 << 20);
  state.counters["MiB_per_s"] = mib / timed.median_cpu(0);
  if (have_b3sum) {
    const double b3sum_cpu = std::max(timed.median_cpu(1) - timed.median_cpu(2), 1e-9);
    state.counters["b3sum_MiB_per_s"] = mib / b3sum_cpu;
    // Our throughput over b3sum's: 1.0 would be as fast as b3sum on one thread.
    state.counters["ratio_vs_b3sum"] = b3sum_cpu / timed.median_cpu(0);
  }
}
BENCHMARK(BM_Blake3_16MiB)->UseManualTime()->Iterations(41)->Unit(benchmark::kMillisecond);

// The same 16 MiB with each instruction set this CPU runs forced in turn (0 portable, 1 SSE4.1,
// 2 AVX2, 3 AVX-512): what the dispatch chooses between.
void BM_Blake3_16MiB_Path(benchmark::State& state) {
  const auto simd = static_cast<mirvel::blake3::Simd>(state.range(0));
  if (!mirvel::blake3::force_simd(simd)) {
    state.SkipWithError("this CPU does not run it");
    return;
  }
  const auto& data = input();
  for (auto _ : state) {
    auto d = mirvel::blake3::hash(data);
    benchmark::DoNotOptimize(d);
  }
  mirvel::blake3::force_simd(std::nullopt);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Blake3_16MiB_Path)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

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
