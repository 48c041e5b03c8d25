// Timing our code and its reference in one run. Each round times every body once, starting with a
// different one each round, so that whatever else the machine does meanwhile (other builds, a
// frequency change, a cold cache) falls on all of them alike; a ratio is taken between medians,
// the same statistic on both sides.
//
// Every body is timed on the wall clock and on the CPU clock of the thread running it. Work that
// waits for I/O is compared by wall time. Work that only computes may be compared by CPU time:
// on a shared machine a long computation is preempted more often than a short one, which skews
// wall time against it, while its CPU time stays what the work costs.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <vector>

namespace mirvel::bench {

inline double thread_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  double m = v[mid];
  if (v.size() % 2 == 0) m = (m + *std::max_element(v.begin(), v.begin() + mid)) / 2;
  return m;
}

template <size_t N>
class Alternating {
 public:
  // Runs each body `calls` times in a row, the bodies one after another starting with a
  // different one each round, and returns the wall-clock seconds per call of each. A body may
  // return the CPU seconds it accounted for itself (a child process's, say) instead of those of
  // the calling thread.
  template <class... F>
  std::array<double, N> round(size_t calls, F&&... bodies) {
    static_assert(sizeof...(F) == N);
    const std::array<std::function<double()>, N> fs{as_timed(bodies)...};
    std::array<double, N> took{};
    for (size_t k = 0; k < N; ++k) {
      const size_t i = (k + rounds_) % N;
      const double cpu_start = thread_cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      double own_cpu = 0;
      bool has_own = false;
      for (size_t c = 0; c < calls; ++c) {
        const double own = fs[i]();
        if (own >= 0) {
          own_cpu += own;
          has_own = true;
        }
      }
      const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
      const double cpu = has_own ? own_cpu : thread_cpu_seconds() - cpu_start;
      took[i] = d.count() / static_cast<double>(calls);
      wall_[i].push_back(took[i]);
      cpu_[i].push_back(cpu / static_cast<double>(calls));
    }
    ++rounds_;
    return took;
  }

  // Median wall-clock seconds per call of body `i` over all rounds so far.
  double median(size_t i) const { return median_of(wall_[i]); }
  // Median CPU seconds per call of body `i`.
  double median_cpu(size_t i) const { return median_of(cpu_[i]); }

  size_t rounds() const { return rounds_; }

 private:
  template <class F>
  static std::function<double()> as_timed(F& body) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, double>) {
      return [&body] { return body(); };
    } else {
      return [&body] {
        body();
        return -1.0;
      };
    }
  }

  std::array<std::vector<double>, N> wall_;
  std::array<std::vector<double>, N> cpu_;
  size_t rounds_ = 0;
};

}  // namespace mirvel::bench
