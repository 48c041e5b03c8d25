// Timing our code and its reference in one run. Each round times every body once, starting with a
// different one each round, so that whatever else the machine does meanwhile (other builds, a
// frequency change, a cold cache) falls on all of them alike; a ratio is taken between medians
// of wall-clock times, the same statistic on both sides.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace mirvel::bench {

template <size_t N>
class Alternating {
 public:
  // Runs each body `calls` times in a row, the bodies one after another starting with a
  // different one each round, and returns the wall-clock seconds per call of each.
  template <class... F>
  std::array<double, N> round(size_t calls, F&&... bodies) {
    static_assert(sizeof...(F) == N);
    const std::array<std::function<void()>, N> fs{std::function<void()>(std::ref(bodies))...};
    std::array<double, N> took{};
    for (size_t k = 0; k < N; ++k) {
      const size_t i = (k + rounds_) % N;
      const auto start = std::chrono::steady_clock::now();
      for (size_t c = 0; c < calls; ++c)
        fs[i]();
      const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
      took[i] = d.count() / static_cast<double>(calls);
      samples_[i].push_back(took[i]);
    }
    ++rounds_;
    return took;
  }

  // Median seconds per call of body `i` over all rounds so far.
  double median(size_t i) const {
    std::vector<double> v = samples_[i];
    if (v.empty()) return 0;
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    double m = v[mid];
    if (v.size() % 2 == 0) m = (m + *std::max_element(v.begin(), v.begin() + mid)) / 2;
    return m;
  }

  size_t rounds() const { return rounds_; }

 private:
  std::array<std::vector<double>, N> samples_;
  size_t rounds_ = 0;
};

}  // namespace mirvel::bench
