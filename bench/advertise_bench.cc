// One advertising round of a node holding many recordings: a real Host with its DHT client, on
// the in-process store, joined by a link that adds 20 ms each way to a loopback network. Reports
// the seconds from the round's start until every record is placed and handled by the nodes it
// went to (`round_s`), the one-shot threads of the node's DHT client at peak (`threads_peak`,
// against the bound `threads_bound`), the datagrams the node sent per recording, and the share of
// the recordings another member then finds (`found`). The reference is one walk toward a place
// over the same link, measured in the same run: `vs_serial` is the round's time over that of one
// walk per place in a row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "content/blob_store.h"
#include "dht/support/host_on_node.h"
#include "dht/support/loopback_net.h"
#include "node/host.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;
using node::DhtClient;
using node::Host;
using schema::blob::Summary;
using schema::dht::Provider;
using Secs = std::chrono::duration<double>;

constexpr Duration kLinkDelay = 20ms;

void BM_AdvertisingRound(benchmark::State& state) {
  const size_t recordings = static_cast<size_t>(state.range(0));
  const size_t places = static_cast<size_t>(state.range(1));
  const size_t members = static_cast<size_t>(state.range(2));

  auto started = testing::LoopbackNet::start(members, 21);
  if (!started) {
    state.SkipWithError(fmt::format("{:#}", started.error()).c_str());
    return;
  }
  testing::LoopbackNet& net = *started;
  net.join_all(21);
  auto identity = std::make_shared<const Identity>(Identity::generate());
  auto joined = net.join(identity->peer_id(), testing::Link{kLinkDelay, {}}, 22);
  if (!joined) {
    state.SkipWithError("the node could not join");
    return;
  }
  testing::LoopbackNode& me = net[*joined];
  auto plane = std::make_shared<node::Embedded>(std::make_shared<node::BlobStore>());
  auto made = testing::host_on(me, plane, identity);
  if (!made) {
    state.SkipWithError(made.error().full().c_str());
    return;
  }
  Host host = std::move(*made);

  std::mt19937_64 rng(23);
  std::vector<GestureKey> keys;
  for (size_t i = 0; i < places; ++i)
    keys.push_back(testing::random_key(rng));
  std::vector<Summary> held;
  for (size_t i = 0; i < recordings; ++i) {
    auto a = plane->publish(
        *identity, keys[i % places], schema::blob::Recording{schema::blob::Codec::Opus, 1000},
        {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1}, 1000 + i, host.blob_addr());
    if (!a) {
      state.SkipWithError("could not hold a recording");
      return;
    }
    held.push_back(*plane->summary(a->digest));
  }

  // The reference: walks toward other places over the same link, one after another.
  constexpr int kReferenceWalks = 20;
  const auto walks_start = MonoClock::now();
  for (int i = 0; i < kReferenceWalks; ++i) {
    DhtClient::ProviderMap ignored;
    me.client().walk(testing::random_key(rng), ignored);
  }
  const double walk_s = Secs(MonoClock::now() - walks_start).count() / kReferenceWalks;

  double round_s = 0;
  size_t peak = 0;
  uint64_t datagrams = 0;
  for (auto _ : state) {
    std::atomic<bool> placing{true};
    std::atomic<size_t> most{0};
    std::thread sampler([&] {
      while (placing.load()) {
        most.store(std::max(most.load(), host.dht->threads_running()));
        std::this_thread::sleep_for(1ms);
      }
    });
    const uint64_t sent_before = me.datagrams_sent();
    const auto start = MonoClock::now();
    host.advertise_held();
    host.dht->wait_threads_idle();
    const bool settled = net.quiesce(120s);
    const auto end = MonoClock::now();
    placing.store(false);
    sampler.join();
    if (!settled) state.SkipWithError("datagrams were lost");
    round_s = Secs(end - start).count();
    state.SetIterationTime(round_s);
    peak = most.load();
    datagrams = me.datagrams_sent() - sent_before;
  }

  // Looked up by a member, one lookup per place.
  std::map<GestureKey, std::vector<Provider>> by_place;
  for (const GestureKey& k : keys)
    by_place[k] = net[1].client().get_providers(k);
  size_t found = 0;
  for (const Summary& s : held) {
    const auto& ps = by_place[s.gesture_key];
    found += std::any_of(ps.begin(), ps.end(), [&](const Provider& p) {
      return p.peer_id == identity->peer_id() && p.root == s.digest;
    });
  }

  state.counters["round_s"] = round_s;
  state.counters["walk_ms"] = walk_s * 1000;
  state.counters["vs_serial"] = round_s / (walk_s * static_cast<double>(places));
  state.counters["threads_peak"] = static_cast<double>(peak);
  state.counters["threads_bound"] = static_cast<double>(DhtClient::kMaxOneShotThreads);
  state.counters["datagrams_per_rec"] =
      static_cast<double>(datagrams) / static_cast<double>(recordings);
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(recordings);
}
// 64 members: each is among the 8 nearest of an eighth of the places. 16 members, a community of
// a dozen homes or so: each is among the 8 nearest of half the places, so a node holding 5,000
// recordings gives each some 2,500 records, which it keeps while its store has room.
BENCHMARK(BM_AdvertisingRound)
    ->ArgNames({"recordings", "places", "members"})
    ->Args({1000, 1000, 64})
    ->Args({5000, 500, 64})
    ->Args({1000, 1000, 16})
    ->Args({3000, 3000, 16})
    ->Args({5000, 500, 16})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace mirvel
