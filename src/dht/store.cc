#include "dht/store.h"

#include <algorithm>
#include <tuple>

#include "base/key.h"
#include "dht/table.h"

namespace mirvel::dht {

namespace {

bool fresh(const Stored& s, Instant now) {
  return whole_secs_since(now, s.stored_at) < ProviderStore::kFreshSecs;
}

bool offered(const Stored& s, Instant now) {
  return fresh(s, now) && !s.provider.pemto_endpoint.empty() && s.listing.has_value();
}

bool acceptable(const Provider& p) {
  return p.pemto_endpoint.size() <= ProviderStore::kMaxEndpointBytes;
}

}  // namespace

const std::vector<Stored>* ProviderStore::records(const GestureKey& key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : &it->second;
}

Stored* ProviderStore::find(const GestureKey& key, const PeerId& peer, const Digest& root) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  for (Stored& s : it->second)
    if (s.provider.peer_id == peer && s.provider.root == root) return &s;
  return nullptr;
}

void ProviderStore::retime(const GestureKey& key, Stored& s, Instant at) {
  by_age_.erase(AgeEntry{s.stored_at, s.serial, key});
  s.stored_at = at;
  by_age_.insert(AgeEntry{s.stored_at, s.serial, key});
}

void ProviderStore::evict(AgeEntry victim) {
  by_age_.erase(victim);
  auto it = by_key_.find(victim.key);
  if (it == by_key_.end()) return;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(),
                          [&](const Stored& s) { return s.serial == victim.serial; });
  if (pos == list.end()) return;
  list.erase(pos);
  --total_;
  if (list.empty()) by_key_.erase(it);
}

bool ProviderStore::insert(const GestureKey& key, Provider p, Instant at,
                           std::optional<Summary> listing) {
  if (auto it = by_key_.find(key); it != by_key_.end() && it->second.size() >= kMaxRecordsPerKey) {
    const Stored& oldest = *std::min_element(
        it->second.begin(), it->second.end(), [](const Stored& a, const Stored& b) {
          return std::tie(a.stored_at, a.serial) < std::tie(b.stored_at, b.serial);
        });
    if (at < oldest.stored_at) return false;
    evict(AgeEntry{oldest.stored_at, oldest.serial, key});
  }
  if (total_ >= kMaxRecords) {
    const AgeEntry oldest = *by_age_.begin();
    if (at < oldest.at) return false;
    evict(oldest);
  }
  const uint64_t serial = next_serial_++;
  by_key_[key].push_back(Stored{std::move(p), at, std::move(listing), serial});
  by_age_.insert(AgeEntry{at, serial, key});
  ++total_;
  return true;
}

void ProviderStore::put(const GestureKey& key, Provider p, Instant now) {
  if (!acceptable(p)) return;
  if (Stored* s = find(key, p.peer_id, p.root)) {
    // A refresh that does not repeat the ticket must not cost the record its listing offer.
    if (p.pemto_endpoint.empty()) p.pemto_endpoint = std::move(s->provider.pemto_endpoint);
    s->provider = std::move(p);
    retime(key, *s, now);
    return;
  }
  insert(key, std::move(p), now, std::nullopt);
}

void ProviderStore::put_listing(const GestureKey& key, Provider p, Summary listing, Instant now) {
  const PeerId peer = p.peer_id;
  const Digest root = p.root;
  put(key, std::move(p), now);
  if (Stored* s = find(key, peer, root)) s->listing = std::move(listing);
}

std::vector<Provider> ProviderStore::get(const GestureKey& key, Instant now) const {
  std::vector<Provider> out;
  if (const auto* list = records(key))
    for (const Stored& s : *list)
      if (fresh(s, now)) out.push_back(s.provider);
  return out;
}

void ProviderStore::prune(Instant now) {
  // Staleness grows with age, so the stale records are exactly a prefix of the age index.
  while (!by_age_.empty() && whole_secs_since(now, by_age_.begin()->at) >= kFreshSecs)
    evict(*by_age_.begin());
}

std::vector<ListingRow> ProviderStore::listings_of(const PeerId& peer, Instant now) const {
  std::vector<ListingRow> rows;
  for (const auto& [key, list] : by_key_)
    for (const Stored& s : list)
      if (s.provider.peer_id == peer && offered(s, now))
        rows.push_back({key, *s.listing, s.provider});
  std::stable_sort(rows.begin(), rows.end(), [](const ListingRow& a, const ListingRow& b) {
    return std::tie(a.key, a.provider.root) < std::tie(b.key, b.provider.root);
  });
  return rows;
}

std::vector<ListingRow> ProviderStore::listings_near(const GestureKey& target, size_t limit,
                                                     Instant now) const {
  // Ordering the keys (stably, in visiting order) and then walking their records in list order
  // gives the rows in the same order as sorting all rows by distance, but touches only the
  // records of the nearest keys.
  struct Near {
    uint32_t d;
    const GestureKey* key;
    const std::vector<Stored>* list;
  };
  std::vector<Near> keys;
  keys.reserve(by_key_.size());
  for (const auto& [key, list] : by_key_)
    keys.push_back({key::key_distance(target, key), &key, &list});
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Near& a, const Near& b) { return a.d < b.d; });
  std::vector<ListingRow> rows;
  for (const Near& k : keys) {
    for (const Stored& s : *k.list) {
      if (rows.size() >= limit) return rows;
      if (offered(s, now)) rows.push_back({*k.key, *s.listing, s.provider});
    }
  }
  return rows;
}

std::vector<ProviderRow> ProviderStore::snapshot(Instant now) const {
  std::vector<ProviderRow> rows;
  for (const auto& [key, list] : by_key_)
    for (const Stored& s : list)
      if (fresh(s, now))
        rows.push_back({key, s.provider, s.listing, whole_secs_since(now, s.stored_at)});
  std::stable_sort(rows.begin(), rows.end(), [](const ProviderRow& a, const ProviderRow& b) {
    return std::tie(a.key, a.provider.peer_id, a.provider.root) <
           std::tie(b.key, b.provider.peer_id, b.provider.root);
  });
  return rows;
}

uint64_t ProviderStore::restore(std::vector<ProviderRow> rows, uint64_t elapsed, Instant now) {
  uint64_t taken = 0;
  for (ProviderRow& row : rows) {
    const uint64_t total = row.age > UINT64_MAX - elapsed ? UINT64_MAX : row.age + elapsed;
    if (total >= kFreshSecs || !acceptable(row.provider)) continue;
    const Instant t = secs_before_or_now(now, total);
    if (Stored* s = find(row.key, row.provider.peer_id, row.provider.root)) {
      if (s->stored_at >= t) continue;
      s->provider = std::move(row.provider);
      s->listing = std::move(row.listing);
      retime(row.key, *s, t);
      ++taken;
    } else if (insert(row.key, std::move(row.provider), t, std::move(row.listing))) {
      ++taken;
    }
  }
  return taken;
}

}  // namespace mirvel::dht
