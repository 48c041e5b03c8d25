// Blob index speed: the nearest 64 summaries to a drawn key, as the session asks for them under
// the node lock, among 10,000 and 65,536 (the most it keeps) indexed summaries; the cost of
// taking in one more announcement once the index is full; and the memory of the index and the
// discovery state around it at their bounds.
//
// Each `near` time is also given as a multiple of two references timed in alternation with it
// (medians of each, in CPU time: all three only compute): one pass that only reads the bytes a scan
// must read ("x_read"), and the bare bounded-heap scan of the same keys held in a plain array
// ("x_bare").
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "alternating.h"
#include "base/key.h"
#include "content/blob_index.h"

namespace mirvel::node {
namespace {

using schema::blob::Codec;
using schema::blob::Recording;

constexpr size_t kNearest = 64;

GestureKey random_key(std::mt19937_64& rng) {
  GestureKey k;
  for (uint8_t& b : k.bytes)
    b = static_cast<uint8_t>(rng());
  k.bytes[0] = 0x20;
  k.bytes[18] = k.bytes[19] = 0;
  return k;
}

Summary random_summary(std::mt19937_64& rng, uint64_t n) {
  Summary s;
  s.gesture_key = random_key(rng);
  for (size_t i = 0; i < s.digest.size(); i += 8) {
    const uint64_t v = rng() ^ n;
    std::memcpy(&s.digest[i], &v, 8);
  }
  s.author.bytes.fill(static_cast<uint8_t>(n % 251));
  s.kind = Recording{Codec::Opus, 1500};
  s.published = 1'700'000'000 + n;
  s.bytes = 24'000;
  s.host = SocketAddr::v4({192, 0, 2, static_cast<uint8_t>(n)}, 7000);
  return s;
}

struct Filled {
  std::unique_ptr<BlobIndex> index;
  std::vector<GestureKey> keys;  // the same keys in a plain array, for the references
  double bytes_per_summary = 0;
};

// Built once per size; the heap in use before and after gives the memory per summary.
const Filled& filled(size_t count) {
  static std::map<size_t, Filled> made;
  auto it = made.find(count);
  if (it != made.end()) return it->second;
  Filled f;
  std::mt19937_64 rng(count);
  const size_t before = mallinfo2().uordblks;
  f.index = std::make_unique<BlobIndex>();
  for (size_t n = 0; n < count; ++n)
    f.index->upsert(random_summary(rng, n));
  f.bytes_per_summary =
      static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(count);
  rng.seed(count);
  f.keys.reserve(count);
  for (size_t n = 0; n < count; ++n)
    f.keys.push_back(random_summary(rng, n).gesture_key);
  return made.emplace(count, std::move(f)).first->second;
}

// Reads bytes 1-16 of every key: the floor of any scan.
void read_pass(const std::vector<GestureKey>& keys) {
  uint64_t fold = 0;
  for (const GestureKey& k : keys) {
    uint64_t w0, w1;
    std::memcpy(&w0, &k.bytes[1], 8);
    std::memcpy(&w1, &k.bytes[9], 8);
    fold += w0 ^ w1;
  }
  benchmark::DoNotOptimize(fold);
}

// The nearest 64 of a plain key array, distance and position packed in one word.
void bare_scan(const std::vector<GestureKey>& keys, const GestureKey& probe,
               std::vector<uint64_t>& best) {
  best.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint64_t v = (uint64_t{key::key_distance(probe, keys[i])} << 32) | i;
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

void BM_Near64(benchmark::State& state) {
  const Filled& f = filled(static_cast<size_t>(state.range(0)));
  std::mt19937_64 rng(99);
  const GestureKey probe = random_key(rng);
  std::vector<uint64_t> best;
  best.reserve(kNearest);
  bench::Alternating<3> timed;
  auto near = [&] {
    std::vector<NearSummary> found = f.index->near(probe, kNearest);
    benchmark::DoNotOptimize(found.data());
  };
  auto read = [&] { read_pass(f.keys); };
  auto bare = [&] { bare_scan(f.keys, probe, best); };
  for (auto _ : state)
    state.SetIterationTime(timed.round(1, near, read, bare)[0]);
  state.counters["x_read"] = timed.median_cpu(0) / timed.median_cpu(1);
  state.counters["x_bare"] = timed.median_cpu(0) / timed.median_cpu(2);
  state.counters["bytes_per_summary"] = f.bytes_per_summary;
}
BENCHMARK(BM_Near64)->Arg(10'000)->Arg(65'536)->UseManualTime()->Unit(benchmark::kMillisecond);

// Fresh announcements into a full index: each one evicts the oldest, and every so often the
// dead slots are squeezed out. Reported per announcement, compaction included.
void BM_UpsertIntoFullIndex(benchmark::State& state) {
  std::mt19937_64 rng(5);
  BlobIndex index;
  uint64_t n = 0;
  for (; n < BlobIndex::kMaxSummaries; ++n)
    index.upsert(random_summary(rng, n));
  for (auto _ : state) {
    index.upsert(random_summary(rng, n++));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertIntoFullIndex)->Iterations(2'000'000);

// The heap a node's blob discovery takes at its bounds, in the worst shape strangers can give
// it: every summary from another author and another host, each announcement naming a daemon
// root, the tombstones full. Reported in MB: "index_MB" for the index alone, "discovery_MB" for
// the whole discovery state (index, roots, tombstones).
void BM_MemoryAtTheBounds(benchmark::State& state) {
  auto stranger = [](std::mt19937_64& rng, uint64_t n) {
    Summary s = random_summary(rng, n);
    std::memcpy(s.author.bytes.data(), &n, sizeof n);
    return s;
  };
  auto host_of = [](uint64_t n) {
    return SocketAddr::v4({static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                          9000);
  };
  for (auto _ : state) {
    std::mt19937_64 rng(11);
    size_t before = mallinfo2().uordblks;
    auto index = std::make_unique<BlobIndex>();
    for (uint64_t n = 0; n < 2 * BlobIndex::kMaxSummaries; ++n)
      index->upsert(stranger(rng, n), network_host(host_of(n)));
    const size_t index_bytes = mallinfo2().uordblks - before;
    state.counters["summaries"] = static_cast<double>(index->size());
    index.reset();

    before = mallinfo2().uordblks;
    auto d = std::make_unique<BlobDiscovery>();
    const std::vector<SocketAddr> none;
    for (uint64_t n = 0; n < 2 * BlobIndex::kMaxSummaries; ++n) {
      const Summary s = stranger(rng, n);
      d->on_announce(s, 2, s.digest, host_of(n), none);
    }
    for (uint64_t n = 0; n < BlobDiscovery::kMaxTombstones; ++n) {
      TombstoneRow row;
      std::memcpy(row.digest.data(), &n, sizeof n);
      std::memcpy(row.author.bytes.data(), &n, sizeof n);
      d->restore_tombstone(row, Instant{});
    }
    const size_t all_bytes = mallinfo2().uordblks - before;
    state.counters["tombstones"] = static_cast<double>(d->tombstone_count());
    state.counters["index_MB"] = static_cast<double>(index_bytes) / 1e6;
    state.counters["discovery_MB"] = static_cast<double>(all_bytes) / 1e6;
    benchmark::DoNotOptimize(d.get());
  }
}
BENCHMARK(BM_MemoryAtTheBounds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirvel::node
