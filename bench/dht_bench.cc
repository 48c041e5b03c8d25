// DHT table speed under the node mutex: every inbound DHT request observes its sender and asks
// for the nearest records, and every GetProviders reads the store, so these run once per datagram.
// The reference is a plain copy of the 48 records, the least any nearest-query has to do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "dht/dht_state.h"
#include "dht/store.h"
#include "dht/table.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;

const Instant kT0 = Instant(1'000'000s);

std::vector<PeerId> random_peers(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<PeerId> out(n);
  for (PeerId& p : out)
    for (uint8_t& b : p.bytes)
      b = static_cast<uint8_t>(rng());
  return out;
}

SocketAddr addr_of(size_t i) {
  return SocketAddr::v4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 40000);
}

dht::RoutingTable full_table(const std::vector<PeerId>& peers) {
  dht::RoutingTable t(dht::node_key(PeerId{}));
  for (size_t i = 0; i < peers.size(); ++i)
    t.observe({kT0, addr_of(i), peers[i], dht::node_key(peers[i])});
  return t;
}

void BM_ReferenceCopy48(benchmark::State& state) {
  const dht::RoutingTable t = full_table(random_peers(1000, 1));
  for (auto _ : state) {
    std::vector<dht::PeerRecord> copy = t.records();
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_ReferenceCopy48);

// A known peer asks again: refresh in place.
void BM_ObserveKnown(benchmark::State& state) {
  dht::RoutingTable t = full_table(random_peers(1000, 1));
  const std::vector<dht::PeerRecord> known = t.records();
  size_t i = 0;
  Instant now = kT0;
  for (auto _ : state) {
    const dht::PeerRecord& r = known[i++ % known.size()];
    now += 1ms;
    t.observe({now, r.addr, r.peer, r.key});
  }
}
BENCHMARK(BM_ObserveKnown);

// A stranger asks: appended, then the 49 records are trimmed back to 48.
void BM_ObserveStranger(benchmark::State& state) {
  dht::RoutingTable t = full_table(random_peers(1000, 1));
  const std::vector<PeerId> strangers = random_peers(4096, 2);
  size_t i = 0;
  Instant now = kT0;
  for (auto _ : state) {
    const PeerId& p = strangers[i++ % strangers.size()];
    now += 1ms;
    t.observe({now, addr_of(i), p, dht::node_key(p)});
  }
}
BENCHMARK(BM_ObserveStranger);

void BM_Nearest8(benchmark::State& state) {
  const dht::RoutingTable t = full_table(random_peers(1000, 1));
  const std::vector<PeerId> targets = random_peers(256, 3);
  size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(t.nearest(dht::node_key(targets[i++ % targets.size()]), 8));
}
BENCHMARK(BM_Nearest8);

// A store with `ProviderStore::kMaxRecords` records: 40 under the asked key, the rest spread
// over other keys, each with a ticket and a listing.
struct LoadedStore {
  dht::ProviderStore store;
  GestureKey asked;

  LoadedStore() {
    const std::vector<PeerId> peers = random_peers(dht::ProviderStore::kMaxRecords, 4);
    asked = dht::node_key(peers[0]);
    for (size_t i = 0; i < peers.size(); ++i) {
      dht::Provider p;
      p.peer_id = peers[i];
      p.root[0] = static_cast<uint8_t>(i);
      p.root[1] = static_cast<uint8_t>(i >> 8);
      p.addr = addr_of(i);
      p.pemto_endpoint.assign(200, 't');
      p.published = 1'700'000'000;
      dht::Summary s;
      s.gesture_key = asked;
      s.host = p.addr;
      const GestureKey key = i < 40 ? asked : dht::node_key(peers[i / 16]);
      store.put_listing(key, p, s, kT0 + std::chrono::milliseconds(i));
    }
  }
};

void BM_ProviderGet40(benchmark::State& state) {
  const LoadedStore loaded;
  for (auto _ : state)
    benchmark::DoNotOptimize(loaded.store.get(loaded.asked, kT0 + 10s));
}
BENCHMARK(BM_ProviderGet40);

void BM_ListingsNear32(benchmark::State& state) {
  const LoadedStore loaded;
  for (auto _ : state)
    benchmark::DoNotOptimize(loaded.store.listings_near(loaded.asked, 32, kT0 + 10s));
}
BENCHMARK(BM_ListingsNear32);

// A store filled by `Listing`s under as many keys as it holds records, one each: the asked key
// ties with none, and each answer picks 32 keys out of 8192.
void BM_ListingsNear32ManyKeys(benchmark::State& state) {
  dht::ProviderStore store;
  const std::vector<PeerId> peers = random_peers(dht::ProviderStore::kMaxRecords, 6);
  for (size_t i = 0; i < peers.size(); ++i) {
    dht::Provider p;
    p.peer_id = peers[i];
    p.addr = addr_of(i);
    p.pemto_endpoint.assign(200, 't');
    dht::Summary s;
    s.gesture_key = dht::node_key(peers[i]);
    store.put_listing(s.gesture_key, p, s, kT0);
  }
  const std::vector<PeerId> askers = random_peers(64, 7);
  size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        store.listings_near(dht::node_key(askers[i++ % askers.size()]), 32, kT0 + 10s));
}
BENCHMARK(BM_ListingsNear32ManyKeys);

// The whole GetProviders answer: observe the asker, read the store, fit the records to the
// answer's byte budget.
void BM_HandleGetProviders(benchmark::State& state) {
  node::DhtState s(PeerId{});
  LoadedStore loaded;
  s.store = std::move(loaded.store);
  const std::vector<PeerId> askers = random_peers(48, 5);
  for (size_t i = 0; i < askers.size(); ++i)
    s.table.observe({kT0, addr_of(i), askers[i], dht::node_key(askers[i])});
  size_t i = 0;
  for (auto _ : state) {
    const PeerId& p = askers[i++ % askers.size()];
    benchmark::DoNotOptimize(s.handle_get_providers(i, loaded.asked, addr_of(i), p, kT0 + 10s));
  }
}
BENCHMARK(BM_HandleGetProviders);

}  // namespace
}  // namespace mirvel
