// Gesture key speed: deriving a key from a drawn stroke the way the session does, and the blob
// index finding the nearest keys among a million.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "alternating.h"
#include "base/key.h"
#include "base/normalize.h"
#include "base/resample.h"
#include "content/blob_index.h"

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

// A million summaries at random places in a blob index, the way a node that has heard of that
// many recordings holds them, and the same keys in a plain array.
struct Stored {
  node::BlobIndex index;
  std::vector<GestureKey> keys;
};

const Stored& stored() {
  static const Stored s = [] {
    std::mt19937_64 rng(1);
    Stored out;
    out.keys.resize(kStored);
    schema::blob::Summary summary;
    summary.kind = schema::blob::Recording{schema::blob::Codec::Opus, 1500};
    summary.bytes = 24'000;
    summary.host = SocketAddr::v4({192, 0, 2, 1}, 7000);
    for (size_t i = 0; i < kStored; ++i) {
      GestureKey& k = out.keys[i];
      for (uint8_t& b : k.bytes)
        b = static_cast<uint8_t>(rng());
      k.bytes[0] = 0x20;
      k.bytes[18] = k.bytes[19] = 0;
      summary.gesture_key = k;
      for (size_t j = 0; j < summary.digest.size(); j += 8) {
        const uint64_t v = rng();
        std::memcpy(&summary.digest[j], &v, 8);
      }
      summary.published = 1'700'000'000 + i;
      out.index.upsert(summary);
    }
    return out;
  }();
  return s;
}

GestureKey probe() {
  const std::vector<Point> raw = drawn_stroke();
  return key::gesture_key_from_path(normalize::normalize(resample::resample(raw, 64)));
}

// The 64 keys nearest a drawn stroke's, found by the blob index's own search, against the
// physical floor of any scan measured in alternation with it: one pass that only reads bytes
// 1-16 of every key from a plain array. "x_read" is the search's median CPU time as a multiple
// of the pass's.
void BM_Nearest64(benchmark::State& state) {
  const Stored& s = stored();
  const GestureKey q = probe();
  bench::Alternating<2> timed;
  auto search = [&] {
    std::vector<node::NearSummary> near = s.index.near(q, kNearest);
    benchmark::DoNotOptimize(near.data());
  };
  auto read = [&] {
    uint64_t fold = 0;
    for (const GestureKey& k : s.keys) {
      uint64_t w0, w1;
      std::memcpy(&w0, &k.bytes[1], 8);
      std::memcpy(&w1, &k.bytes[9], 8);
      fold += w0 ^ w1;
    }
    benchmark::DoNotOptimize(fold);
  };
  for (auto _ : state)
    state.SetIterationTime(timed.round(1, search, read)[0]);
  state.counters["x_read"] = timed.median_cpu(0) / timed.median_cpu(1);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kStored));
}
BENCHMARK(BM_Nearest64)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KeyDistance(benchmark::State& state) {
  const std::vector<GestureKey>& keys = stored().keys;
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
