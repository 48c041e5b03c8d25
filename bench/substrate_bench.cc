// Inbound frames through the node state, in frames per second, for the frames a node at a busy
// place receives most. The node sits in a leaf of 8 members, with a full routing table and a
// thousand indexed summaries. The reference is decoding the same datagram, which the receive
// loop does for every frame before the node sees it: the ratio says what the node's own work
// adds to that.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>

#include "node/substrate.h"
#include "node/talkie.h"

namespace {

using namespace mirvel;
using namespace mirvel::node;
using namespace std::chrono_literals;

GestureKey key_of(uint8_t b) {
  GestureKey k;
  k.bytes.fill(b);
  k.bytes[0] = 0x20;
  k.bytes[17] = k.bytes[18] = k.bytes[19] = 0;
  return k;
}
PeerId peer_of(uint32_t n) {
  PeerId p;
  p.bytes.fill(0x42);
  std::memcpy(p.bytes.data(), &n, sizeof n);
  return p;
}
SocketAddr addr_of(uint32_t n) {
  return SocketAddr::v4({10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, 9041);
}

const GestureKey kPlace = key_of(0x31);
const Instant kT0 = Instant(1000s);
constexpr uint32_t kMembers = 8;

Summary summary_of(uint32_t n) {
  Summary s;
  s.gesture_key = key_of(static_cast<uint8_t>(n));
  s.digest.fill(0xd1);
  std::memcpy(s.digest.data(), &n, sizeof n);
  s.author = peer_of(1000 + n % 50);
  s.kind = schema::blob::Recording{schema::blob::Codec::Opus, 4200};
  s.published = 1'700'000'000;
  s.bytes = 16000;
  s.host = addr_of(n % 200);
  return s;
}

// A node at a busy place.
Substrate busy_node() {
  Substrate node(peer_of(0), addr_of(0), kT0);
  node.open_solo(kPlace);
  for (uint32_t i = 1; i <= kMembers; ++i)
    node.leaf->observe(peer_of(i), {addr_of(i)}, 8, std::nullopt, kT0);
  for (uint32_t i = 0; i < 300; ++i)
    node.dht_observe(peer_of(5000 + i), addr_of(5000 + i), kT0);
  for (uint32_t i = 0; i < 1000; ++i)
    node.on_blob_ingested(summary_of(i), {});
  node.note_interest(key_of(0x77), kT0);
  // Greetings and shares are done with: what follows is the steady traffic.
  for (uint32_t i = 1; i <= kMembers; ++i)
    node.on_inbound(
        addr_of(i),
        {schema::SCHEMA_VERSION, schema::body::Leaf{schema::leaf::Ping{kPlace, peer_of(i), false}}},
        kT0);
  return node;
}

// A frame for the n-th iteration: fresh where the node would drop a repeat.
using Maker = std::function<schema::Frame(uint64_t n)>;

schema::Frame ping(uint64_t) {
  return {schema::SCHEMA_VERSION,
          schema::body::Leaf{schema::leaf::Ping{kPlace, peer_of(3), false}}};
}

schema::Frame join(uint64_t) {
  return {schema::SCHEMA_VERSION,
          schema::body::Leaf{schema::leaf::Join{kPlace, peer_of(3), {addr_of(3)}, 8}}};
}

schema::Frame announce(uint64_t n) {
  Summary s = summary_of(1'000'000 + static_cast<uint32_t>(n));
  return {schema::SCHEMA_VERSION, schema::body::Blob{schema::blob::Announce{s, 0, std::nullopt}}};
}

schema::Frame talkie(uint64_t n) {
  return make_relay_frame(kPlace, peer_of(3), n, wire::Bytes(80, 0x5a));
}

schema::Frame find_node(uint64_t n) {
  return {schema::SCHEMA_VERSION, schema::body::Dht{schema::dht::FindNode{
                                      n, key_of(static_cast<uint8_t>(n)), addr_of(3), peer_of(3)}}};
}

// Distinct frames made ahead, taken in turn. More than the node's memories of digests and
// sequence numbers hold, so a frame comes round again only once it counts as new.
constexpr size_t kRing = 4096;

void BM_OnInbound(benchmark::State& state, Maker make) {
  Substrate node = busy_node();
  std::vector<schema::Frame> frames;
  frames.reserve(kRing);
  for (uint64_t n = 0; n < kRing; ++n)
    frames.push_back(make(n));
  size_t i = 0;
  size_t effects = 0;
  for (auto _ : state) {
    Effects out = node.on_inbound(addr_of(3), frames[i], kT0);
    i = (i + 1) % kRing;
    effects = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["effects"] = static_cast<double>(effects);
}

void BM_DecodeReference(benchmark::State& state, Maker make) {
  const wire::Bytes bytes = *schema::Frame::encode(make(0));
  for (auto _ : state) {
    auto f = schema::Frame::decode(bytes);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// A Provide into a full provider store, or at a full place, each naming a record not yet held,
// from one host that names a busy peer's PeerId: every one makes room first. The store holds
// strangers' records, one each from hosts of their own, and the busy peer's from its host.
void BM_ProvideIntoFull(benchmark::State& state, bool one_place) {
  using dht::ProviderStore;
  Substrate node = busy_node();
  const size_t room = one_place ? ProviderStore::kMaxRecordsPerKey : ProviderStore::kMaxRecords;
  const size_t busy = room / 4;
  const PeerId busy_peer = peer_of(900);
  auto record = [](const PeerId& peer, uint32_t n) {
    schema::Digest d;
    d.fill(0x5c);
    std::memcpy(d.data(), &n, sizeof n);
    return schema::dht::Provider{peer, d, d, addr_of(7), wire::Bytes(200, 't'), 1};
  };
  auto place = [&](uint32_t n) { return one_place ? kPlace : key_of(static_cast<uint8_t>(n)); };
  for (uint32_t n = 0; n < room; ++n) {
    const bool stranger = n < room - busy;
    const PeerId peer = stranger ? peer_of(100'000 + n) : busy_peer;
    GestureKey key = place(n);
    if (!one_place) std::memcpy(key.bytes.data() + 1, &n, sizeof n);
    node.dht.store.put(key, record(peer, n), kT0,
                       network_host(stranger ? addr_of(20'000 + n) : addr_of(900)));
  }
  constexpr size_t kFrames = size_t{1} << 16;
  std::vector<schema::Frame> frames;
  frames.reserve(kFrames);
  for (uint32_t n = 1'000'000; n < 1'000'000 + kFrames; ++n) {
    GestureKey key = place(n);
    if (!one_place) std::memcpy(key.bytes.data() + 1, &n, sizeof n);
    frames.push_back(
        {schema::SCHEMA_VERSION, schema::body::Dht{schema::dht::Provide{key, record(busy_peer, n),
                                                                        addr_of(3), peer_of(3)}}});
  }
  size_t i = 0;
  for (auto _ : state) {
    Effects out = node.on_inbound(addr_of(3), frames[i], kT0 + 1s);
    i = (i + 1) % kFrames;
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["records"] = static_cast<double>(node.dht.store.len());
}
BENCHMARK_CAPTURE(BM_ProvideIntoFull, store, false);
BENCHMARK_CAPTURE(BM_ProvideIntoFull, place, true);

#define INBOUND_BENCHES(name)                   \
  BENCHMARK_CAPTURE(BM_OnInbound, name, &name); \
  BENCHMARK_CAPTURE(BM_DecodeReference, name, &name);

INBOUND_BENCHES(ping)
INBOUND_BENCHES(join)
INBOUND_BENCHES(announce)
INBOUND_BENCHES(talkie)
INBOUND_BENCHES(find_node)

}  // namespace
