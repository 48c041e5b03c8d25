// Gesture key speed: deriving a key from a drawn stroke the way the session does, and finding
// the nearest keys among a million the way the blob index does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/key.h"
#include "base/normalize.h"
#include "base/resample.h"

namespace mirvel {
namespace {

// A wobbly loop of 120 raw pointer samples, as a hand draws it.
std::vector<Point> drawn_stroke() {
  std::vector<Point> raw;
  for (int i = 0; i < 120; ++i) {
    const double t = i / 119.0 * 5.5;
    raw.push_back({200 + 80 * std::cos(t) + 6 * std::sin(7 * t), 150 + 60 * std::sin(t) + i % 3});
  }
  return raw;
}

void BM_KeyFromStroke(benchmark::State& state) {
  const std::vector<Point> raw = drawn_stroke();
  for (auto _ : state) {
    const std::vector<Point> pts = normalize::normalize(resample::resample(raw, 64));
    benchmark::DoNotOptimize(key::gesture_key_from_path(pts));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyFromStroke);

constexpr size_t kStored = 1'000'000;
constexpr size_t kNearest = 64;

const std::vector<GestureKey>& stored_keys() {
  static const std::vector<GestureKey> keys = [] {
    std::mt19937_64 rng(1);
    std::vector<GestureKey> out(kStored);
    for (GestureKey& k : out) {
      for (uint8_t& b : k.bytes)
        b = static_cast<uint8_t>(rng());
      k.bytes[0] = 0x20;
      k.bytes[18] = k.bytes[19] = 0;
    }
    return out;
  }();
  return keys;
}

GestureKey probe() {
  const std::vector<Point> raw = drawn_stroke();
  return key::gesture_key_from_path(normalize::normalize(resample::resample(raw, 64)));
}

// Distance and index packed in one word, so that ordering the words orders by distance first.
uint64_t packed(uint32_t distance, size_t index) {
  return (static_cast<uint64_t>(distance) << 32) | static_cast<uint32_t>(index);
}

// The physical floor of a scan: one pass that only reads bytes 1-16 of every key, in
// seconds. The scans report their time as a multiple of it ("x_read").
double read_pass_seconds() {
  static const double seconds = [] {
    const std::vector<GestureKey>& keys = stored_keys();
    double best = 1e9;
    for (int rep = 0; rep < 20; ++rep) {
      const auto start = std::chrono::steady_clock::now();
      uint64_t fold = 0;
      for (const GestureKey& k : keys) {
        uint64_t w0, w1;
        std::memcpy(&w0, &k.bytes[1], 8);
        std::memcpy(&w1, &k.bytes[9], 8);
        fold += w0 ^ w1;
      }
      benchmark::DoNotOptimize(fold);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count());
    }
    return best;
  }();
  return seconds;
}

void report_against_read(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double per_scan = took.count() / static_cast<double>(state.iterations());
  state.counters["x_read"] = per_scan / read_pass_seconds();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kStored));
}

// One pass with a bounded max-heap: after the first few thousand keys almost every candidate
// loses against the current 64th nearest with a single compare.
void BM_Nearest64Heap(benchmark::State& state) {
  const std::vector<GestureKey>& keys = stored_keys();
  const GestureKey q = probe();
  std::vector<uint64_t> best;
  best.reserve(kNearest);
  read_pass_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    best.clear();
    for (size_t i = 0; i < keys.size(); ++i) {
      const uint64_t v = packed(key::key_distance(q, keys[i]), i);
      if (best.size() < kNearest) {
        best.push_back(v);
        std::push_heap(best.begin(), best.end());
      } else if (v < best.front()) {
        std::pop_heap(best.begin(), best.end());
        best.back() = v;
        std::push_heap(best.begin(), best.end());
      }
    }
    std::sort_heap(best.begin(), best.end());
    benchmark::DoNotOptimize(best.data());
  }
  report_against_read(state, start);
}
BENCHMARK(BM_Nearest64Heap)->Unit(benchmark::kMillisecond);

// All distances first, then a partial selection.
void BM_Nearest64NthElement(benchmark::State& state) {
  const std::vector<GestureKey>& keys = stored_keys();
  const GestureKey q = probe();
  std::vector<uint64_t> all(keys.size());
  read_pass_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < keys.size(); ++i)
      all[i] = packed(key::key_distance(q, keys[i]), i);
    std::nth_element(all.begin(), all.begin() + kNearest, all.end());
    std::sort(all.begin(), all.begin() + kNearest);
    benchmark::DoNotOptimize(all.data());
  }
  report_against_read(state, start);
}
BENCHMARK(BM_Nearest64NthElement)->Unit(benchmark::kMillisecond);

void BM_KeyDistance(benchmark::State& state) {
  const std::vector<GestureKey>& keys = stored_keys();
  const GestureKey q = probe();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(key::key_distance(q, keys[i]));
    i = (i + 1) & 0xffff;
  }
}
BENCHMARK(BM_KeyDistance);

}  // namespace
}  // namespace mirvel
