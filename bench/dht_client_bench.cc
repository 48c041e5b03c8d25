// Lookup latency and messages per lookup on networks of 50, 200 and 1,000 nodes on loopback, each
// node with its own socket, tables, client and receive loop, with every node answering and with
// a tenth of them silent. The reference is one request and its answer between two of the same
// nodes (a probe of a single contact), measured in the same run: `round_trips` is the mean
// lookup latency in those units.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "base/key.h"
#include "dht/dht_client.h"
#include "dht/support/loopback_net.h"

namespace mirvel {
namespace {

using node::DhtClient;
using testing::LoopbackNet;

using Ms = std::chrono::duration<double, std::milli>;

// Mean time of one request and its answer between two live nodes of `net`, over random pairs.
double round_trip_ms(LoopbackNet& net, const std::set<size_t>& silent, std::mt19937_64& rng) {
  auto live_node = [&] {
    size_t i;
    do {
      i = std::uniform_int_distribution<size_t>(0, net.size() - 1)(rng);
    } while (silent.contains(i));
    return i;
  };
  constexpr int kProbes = 200;
  Duration total{};
  for (int i = 0; i < kProbes; ++i) {
    const size_t a = live_node();
    size_t b;
    do {
      b = live_node();
    } while (b == a);
    const auto start = MonoClock::now();
    net[a].client().probe({net[b].contact()});
    total += MonoClock::now() - start;
  }
  return Ms(total).count() / kProbes;
}

void BM_Lookup(benchmark::State& state) {
  const size_t nodes = static_cast<size_t>(state.range(0));
  const bool with_silent = state.range(1) != 0;
  auto started = LoopbackNet::start(nodes, 1);
  if (!started) {
    state.SkipWithError(fmt::format("{:#}", started.error()).c_str());
    return;
  }
  LoopbackNet& net = *started;
  net.join_all(1);

  std::mt19937_64 rng(2);
  std::set<size_t> silent;
  if (with_silent) {
    while (silent.size() < nodes / 10)
      silent.insert(std::uniform_int_distribution<size_t>(0, nodes - 1)(rng));
    for (size_t i : silent)
      net[i].set_silent(true);
  }
  const double rtt = round_trip_ms(net, silent, rng);
  for (size_t i = 0; i < nodes; ++i)
    net[i].client().stats_window();

  std::vector<double> latencies;
  size_t nearest = 0;
  for (auto _ : state) {
    size_t w;
    do {
      w = std::uniform_int_distribution<size_t>(0, nodes - 1)(rng);
    } while (silent.contains(w));
    const GestureKey target = testing::random_key(rng);
    DhtClient::ProviderMap found;
    const auto start = MonoClock::now();
    const auto result = net[w].client().walk(target, found);
    latencies.push_back(Ms(MonoClock::now() - start).count());
    uint32_t best = UINT32_MAX;
    for (size_t i = 0; i < nodes; ++i)
      if (i != w && !silent.contains(i))
        best = std::min(best, key::key_distance(target, net[i].key()));
    nearest += !result.empty() && key::key_distance(target, result[0].key) == best;
  }

  DhtClient::Stats total;
  for (size_t i = 0; i < nodes; ++i) {
    const DhtClient::Stats s = net[i].client().stats_window();
    total.lookups += s.lookups;
    total.rounds += s.rounds;
    total.queries += s.queries;
    total.replies += s.replies;
    total.timeouts += s.timeouts;
  }
  const double lookups = static_cast<double>(total.lookups);
  std::sort(latencies.begin(), latencies.end());
  double sum = 0;
  for (double l : latencies)
    sum += l;
  const double mean = sum / static_cast<double>(latencies.size());
  state.counters["mean_ms"] = mean;
  state.counters["p50_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  state.counters["rtt_ms"] = rtt;
  state.counters["round_trips"] = mean / rtt;
  state.counters["rounds"] = total.rounds / lookups;
  state.counters["requests"] = total.queries / lookups;
  state.counters["replies"] = total.replies / lookups;
  state.counters["msgs"] = (total.queries + total.replies) / lookups;
  state.counters["timeouts"] = total.timeouts / lookups;
  state.counters["nearest"] = static_cast<double>(nearest) / lookups;
}
BENCHMARK(BM_Lookup)
    ->ArgNames({"nodes", "silent"})
    ->Args({50, 0})
    ->Args({200, 0})
    ->Args({1000, 0})
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// With a tenth silent most lookups wait out round deadlines: fewer of them.
BENCHMARK(BM_Lookup)
    ->ArgNames({"nodes", "silent"})
    ->Args({50, 1})
    ->Args({200, 1})
    ->Args({1000, 1})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace mirvel
