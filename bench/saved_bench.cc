// Saving and restoring the node tables with the provider store full (8192 records, each with a
// ticket and a listing): the largest providers.bin there can be. The snapshot is the part taken
// under the node lock, so it stalls the receive loop for its length; the rest runs outside it.
// The reference is the crash-safe write of the same bytes alone (temporary sibling, fsync,
// rename), the least a save has to do. Whatever writes a file is timed in wall time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "alternating.h"
#include "base/file_io.h"
#include "node/saved.h"

namespace mirvel::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Instant kT0 = Instant(1'000'000s);
const WallTime kWall0 = WallTime(1'700'000'000s);

SharedSubstrate full_node() {
  auto node = make_shared_substrate(PeerId{}, SocketAddr::v4({127, 0, 0, 1}, 4000), kT0);
  std::mt19937 rng(7);
  auto s = node->lock();
  for (size_t i = 0; i < dht::ProviderStore::kMaxRecords; ++i) {
    dht::Provider p;
    for (uint8_t& b : p.peer_id.bytes)
      b = static_cast<uint8_t>(rng());
    p.root[0] = static_cast<uint8_t>(i);
    p.addr = SocketAddr::v4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 7000);
    p.pemto_endpoint.assign(200, 't');
    p.published = 1'700'000'000;
    dht::Summary listing;
    listing.gesture_key = dht::node_key(p.peer_id);
    listing.host = p.addr;
    s->dht.store.put_listing(dht::node_key(p.peer_id), p, listing,
                             kT0 - std::chrono::milliseconds(i));
  }
  for (size_t i = 0; i < dht::RoutingTable::kCapacity; ++i) {
    PeerId peer;
    for (uint8_t& b : peer.bytes)
      b = static_cast<uint8_t>(rng());
    s->dht.table.observe({kT0, SocketAddr::v4({10, 1, 0, static_cast<uint8_t>(i)}, 9000), peer,
                          dht::node_key(peer)});
  }
  return node;
}

struct Dir {
  fs::path path;
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "saved_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Dir() { fs::remove_all(path); }
};

wire::Bytes providers_bytes(const SharedSubstrate& node) {
  return wire::encode(
      host::ProvidersFile{unix_secs(kWall0), node->lock()->dht.store.snapshot(kT0)});
}

// A synced file replace waits for the disk: wall time, not CPU time.
void BM_ReferenceReplaceFile(benchmark::State& state) {
  const Dir dir;
  const wire::Bytes bytes = providers_bytes(full_node());
  for (auto _ : state)
    if (!file_io::replace_file(dir.path / "reference.bin", bytes)) state.SkipWithError("write");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReferenceReplaceFile)->UseRealTime()->Unit(benchmark::kMillisecond);

// The forced rewrite every 300 passes: snapshot, comparison bytes, encoding and the write,
// alternating with the reference write of the same bytes in the same directory; "x_reference"
// is the save's median wall time over the reference's.
void BM_SaveProvidersFull(benchmark::State& state) {
  const Dir dir;
  const auto node = full_node();
  const wire::Bytes bytes = providers_bytes(node);
  bench::Alternating<2> timed;
  auto save = [&] {
    wire::Bytes last;
    if (!host::save_providers(dir.path / "providers.bin", *node, kT0, last, kWall0))
      state.SkipWithError("save");
  };
  auto reference = [&] {
    if (!file_io::replace_file(dir.path / "reference.bin", bytes)) state.SkipWithError("write");
  };
  for (auto _ : state)
    state.SetIterationTime(timed.round(1, save, reference)[0]);
  state.counters["x_reference"] = timed.median(0) / timed.median(1);
}
BENCHMARK(BM_SaveProvidersFull)->UseManualTime()->Unit(benchmark::kMillisecond);

// What an idle node does every 60 passes: snapshot and compare, no write.
void BM_SaveProvidersUnchanged(benchmark::State& state) {
  const Dir dir;
  const auto node = full_node();
  wire::Bytes last;
  host::save_providers(dir.path / "providers.bin", *node, kT0, last, kWall0);
  for (auto _ : state)
    if (host::save_providers(dir.path / "providers.bin", *node, kT0, last, kWall0))
      state.SkipWithError("rewritten");
}
BENCHMARK(BM_SaveProvidersUnchanged)->Unit(benchmark::kMillisecond);

// The time the node lock is held for a full store's save.
void BM_ProviderSnapshotUnderLock(benchmark::State& state) {
  const auto node = full_node();
  for (auto _ : state)
    benchmark::DoNotOptimize(node->lock()->dht.store.snapshot(kT0));
}
BENCHMARK(BM_ProviderSnapshotUnderLock)->Unit(benchmark::kMillisecond);

void BM_LoadProvidersFull(benchmark::State& state) {
  const Dir dir;
  const fs::path path = dir.path / "providers.bin";
  wire::Bytes last;
  host::save_providers(path, *full_node(), kT0, last, kWall0);
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = make_shared_substrate(PeerId{}, SocketAddr::v4({127, 0, 0, 1}, 4000), kT0);
    state.ResumeTiming();
    if (host::load_providers(path, *fresh, kT0, kWall0) != dht::ProviderStore::kMaxRecords)
      state.SkipWithError("load");
  }
}
BENCHMARK(BM_LoadProvidersFull)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SaveContactsFull(benchmark::State& state) {
  const Dir dir;
  const auto node = full_node();
  for (auto _ : state) {
    wire::Bytes last;
    if (!host::save_contacts(dir.path / "contacts.bin", *node, kT0, last, kWall0))
      state.SkipWithError("save");
  }
}
BENCHMARK(BM_SaveContactsFull)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirvel::node
