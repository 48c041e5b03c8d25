// Hostile contacts.bin and providers.bin: decoding never crashes, never reads out of bounds and
// never allocates more than the input backs; what restores stays within the tables' bounds, and
// saving the restored tables and restoring that again gives the same tables.
#include <chrono>
#include <cstdlib>

#include "dht/store.h"
#include "dht/table.h"
#include "node/saved.h"

namespace {

using namespace mirvel;
using namespace std::chrono_literals;

const Instant kNow = Instant(1'000'000s);

void contacts(std::span<const uint8_t> bytes, uint64_t elapsed) {
  auto file = node::host::decode_contacts(bytes);
  if (!file) return;
  PeerId own;
  own.bytes.fill(0x5a);
  dht::RoutingTable table(dht::node_key(own));
  const uint64_t restored = table.restore(file->rows, elapsed, kNow);
  if (restored > table.len() || table.len() > dht::RoutingTable::kCapacity) std::abort();
  if (table.verified_count() != 0 || table.last_seen(own)) std::abort();
  const auto rows = table.snapshot(kNow);
  if (rows.size() != table.len()) std::abort();
  // Equal sizes also say that no row past its age limit came in: the snapshot would leave it out.
  for (const auto& r : rows)
    if (r.key != dht::node_key(r.peer)) std::abort();
  auto again = node::host::decode_contacts(wire::encode(node::host::ContactsFile{0, rows}));
  if (!again || again->rows != rows) std::abort();
  dht::RoutingTable copy(dht::node_key(own));
  copy.restore(again->rows, 0, kNow);
  if (copy.snapshot(kNow) != rows) std::abort();
}

void providers(std::span<const uint8_t> bytes, uint64_t elapsed) {
  auto file = node::host::decode_providers(bytes);
  if (!file) return;
  dht::ProviderStore store;
  const uint64_t restored = store.restore(file->rows, elapsed, kNow);
  if (restored > file->rows.size() || store.len() > dht::ProviderStore::kMaxRecords) std::abort();
  const auto rows = store.snapshot(kNow);
  if (rows.size() != store.len()) std::abort();
  for (const auto& r : rows)
    if (r.provider.pemto_endpoint.size() > dht::ProviderStore::kMaxEndpointBytes) std::abort();
  auto again = node::host::decode_providers(wire::encode(node::host::ProvidersFile{0, rows}));
  if (!again || again->rows != rows) std::abort();
  dht::ProviderStore copy;
  copy.restore(again->rows, 0, kNow);
  if (copy.snapshot(kNow) != rows) std::abort();
}

}  // namespace

// The first byte picks the file (its low bit) and the seconds since it was saved (the rest,
// times 16, to reach past both tables' age limits' edges); the file follows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> file(data + 1, size - 1);
  const uint64_t elapsed = static_cast<uint64_t>(data[0] >> 1) * 16;
  if (data[0] & 1)
    providers(file, elapsed);
  else
    contacts(file, elapsed);
  return 0;
}
