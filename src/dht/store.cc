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

// Offered whenever it is fresh. A listing without a ticket is one of a node on the in-process
// store: the recording is fetched over QUIC from the host its summary names.
bool listable(const Stored& s) {
  return s.listing.has_value();
}

bool offered(const Stored& s, Instant now) {
  return fresh(s, now) && listable(s);
}

bool acceptable(const Provider& p) {
  return p.pemto_endpoint.size() <= ProviderStore::kMaxEndpointBytes;
}

}  // namespace

const std::vector<Stored>* ProviderStore::records(const GestureKey& key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : &it->second.records;
}

std::vector<GestureKey> ProviderStore::keys() const {
  std::vector<GestureKey> out;
  out.reserve(by_key_.size());
  for (const auto& [key, slot] : by_key_)
    out.push_back(key);
  return out;
}

Stored* ProviderStore::find(const GestureKey& key, const PeerId& peer, const Digest& root) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  for (Stored& s : it->second.records)
    if (s.provider.peer_id == peer && s.provider.root == root) return &s;
  return nullptr;
}

void ProviderStore::index(const GestureKey& key, const Stored& s) {
  const AgeEntry e{s.stored_at, s.serial, key};
  by_age_.insert(e);
  if (!is_own(s.provider)) foreign_by_age_.insert(e);
  by_provider_[s.provider.peer_id].insert(e);
  if (s.source != kLocal) by_source_[s.source].insert(e);
}

void ProviderStore::unindex(const GestureKey& key, const Stored& s) {
  const AgeEntry e{s.stored_at, s.serial, key};
  by_age_.erase(e);
  foreign_by_age_.erase(e);
  auto erase_from = [&](auto& map, const auto& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    it->second.erase(e);
    if (it->second.empty()) map.erase(it);
  };
  erase_from(by_provider_, s.provider.peer_id);
  if (s.source != kLocal) erase_from(by_source_, s.source);
}

void ProviderStore::retime(const GestureKey& key, Stored& s, Instant at) {
  unindex(key, s);
  s.stored_at = at;
  index(key, s);
}

size_t ProviderStore::count_of_provider(const PeerId& peer) const {
  auto it = by_provider_.find(peer);
  return it == by_provider_.end() ? 0 : it->second.size();
}

size_t ProviderStore::count_of_source(uint64_t source) const {
  auto it = by_source_.find(source);
  return it == by_source_.end() ? 0 : it->second.size();
}

void ProviderStore::recount(const GestureKey& key, bool was_listable, const Stored& s) {
  const bool is_listable = listable(s);
  if (is_listable == was_listable) return;
  size_t& n = by_key_.at(key).listable;
  n = is_listable ? n + 1 : n - 1;
}

void ProviderStore::evict(AgeEntry victim) {
  auto it = by_key_.find(victim.key);
  if (it == by_key_.end()) return;
  auto& list = it->second.records;
  auto pos = std::find_if(list.begin(), list.end(),
                          [&](const Stored& s) { return s.serial == victim.serial; });
  if (pos == list.end()) return;
  unindex(victim.key, *pos);
  if (listable(*pos)) --it->second.listable;
  list.erase(pos);
  --total_;
  if (list.empty()) by_key_.erase(it);
}

bool ProviderStore::make_room(const std::set<AgeEntry>& candidates, Instant at) {
  if (candidates.empty()) return false;
  const AgeEntry oldest = *candidates.begin();
  if (at < oldest.at) return false;
  evict(oldest);
  return true;
}

bool ProviderStore::insert(const GestureKey& key, Provider p, Instant at,
                           std::optional<Summary> listing, uint64_t source) {
  const bool own = is_own(p);
  // Each source's and each provider's flood makes room among its own records first.
  if (!own) {
    if (auto it = by_provider_.find(p.peer_id); it != by_provider_.end() &&
                                                it->second.size() >= kMaxRecordsPerProvider &&
                                                !make_room(it->second, at))
      return false;
    if (auto it = by_source_.find(source); source != kLocal && it != by_source_.end() &&
                                           it->second.size() >= kMaxRecordsPerSource &&
                                           !make_room(it->second, at))
      return false;
  }
  if (auto it = by_key_.find(key);
      it != by_key_.end() && it->second.records.size() >= kMaxRecordsPerKey) {
    // The oldest of others' records under the key; this node's own only make room for its own.
    const Stored* oldest = nullptr;
    for (int pass = 0; pass < 2 && oldest == nullptr; ++pass)
      for (const Stored& s : it->second.records)
        if ((pass == 1 || !is_own(s.provider)) &&
            (oldest == nullptr ||
             std::tie(s.stored_at, s.serial) < std::tie(oldest->stored_at, oldest->serial)))
          oldest = &s;
    if (oldest == nullptr || (!own && is_own(oldest->provider)) || at < oldest->stored_at)
      return false;
    evict(AgeEntry{oldest->stored_at, oldest->serial, key});
  }
  if (total_ >= kMaxRecords) {
    const std::set<AgeEntry>& from = !foreign_by_age_.empty() || !own ? foreign_by_age_ : by_age_;
    if (!make_room(from, at)) return false;
  }
  const uint64_t serial = next_serial_++;
  Slot& slot = by_key_[key];
  slot.records.push_back(
      Stored{std::move(p), at, std::move(listing), serial, own ? kLocal : source});
  if (listable(slot.records.back())) ++slot.listable;
  index(key, slot.records.back());
  ++total_;
  return true;
}

void ProviderStore::put(const GestureKey& key, Provider p, Instant now, uint64_t source) {
  if (!acceptable(p)) return;
  if (Stored* s = find(key, p.peer_id, p.root)) {
    const bool was_listable = listable(*s);
    // A refresh that does not repeat the ticket keeps the one the record has.
    if (p.pemto_endpoint.empty()) p.pemto_endpoint = std::move(s->provider.pemto_endpoint);
    s->provider = std::move(p);
    retime(key, *s, now);
    recount(key, was_listable, *s);
    return;
  }
  insert(key, std::move(p), now, std::nullopt, source);
}

void ProviderStore::put_listing(const GestureKey& key, Provider p, Summary listing, Instant now,
                                uint64_t source) {
  const PeerId peer = p.peer_id;
  const Digest root = p.root;
  put(key, std::move(p), now, source);
  if (Stored* s = find(key, peer, root)) {
    const bool was_listable = listable(*s);
    s->listing = std::move(listing);
    recount(key, was_listable, *s);
  }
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

size_t ProviderStore::forget(const GestureKey& key, const PeerId& peer, const Digest& digest) {
  const auto* list = records(key);
  if (list == nullptr) return 0;
  std::vector<AgeEntry> victims;
  for (const Stored& s : *list)
    if (s.provider.peer_id == peer && s.provider.digest == digest)
      victims.push_back(AgeEntry{s.stored_at, s.serial, key});
  for (const AgeEntry& v : victims)
    evict(v);
  return victims.size();
}

std::vector<ListingRow> ProviderStore::listings_of(const PeerId& peer, Instant now) const {
  std::vector<ListingRow> rows;
  for (const auto& [key, slot] : by_key_)
    for (const Stored& s : slot.records)
      if (s.provider.peer_id == peer && offered(s, now))
        rows.push_back({key, *s.listing, s.provider});
  std::stable_sort(rows.begin(), rows.end(), [](const ListingRow& a, const ListingRow& b) {
    return std::tie(a.key, a.provider.root) < std::tie(b.key, b.provider.root);
  });
  return rows;
}

bool ProviderStore::lists_under(const GestureKey& key, const PeerId& peer, Instant now) const {
  const auto* list = records(key);
  return list != nullptr && std::any_of(list->begin(), list->end(), [&](const Stored& s) {
           return s.provider.peer_id == peer && offered(s, now);
         });
}

std::vector<ListingRow> ProviderStore::listings_near(const GestureKey& target, size_t limit,
                                                     Instant now) const {
  std::vector<ListingRow> rows;
  if (limit == 0) return rows;
  // Taking the keys by (distance, visiting order) and walking the records of each in list order
  // gives the rows in the same order as sorting all rows stably by distance. A heap hands out the
  // keys in that order one at a time, so only the records of the nearest keys are read and the
  // keys beyond them are never sorted.
  struct Near {
    uint32_t d;
    uint32_t visit;
    const GestureKey* key;
    const Slot* slot;
  };
  std::vector<Near> keys;
  for (const auto& [key, slot] : by_key_)
    if (slot.listable > 0)
      keys.push_back(
          {key::key_distance(target, key), static_cast<uint32_t>(keys.size()), &key, &slot});
  const auto farther = [](const Near& a, const Near& b) {
    return std::tie(a.d, a.visit) > std::tie(b.d, b.visit);
  };
  std::make_heap(keys.begin(), keys.end(), farther);
  for (auto end = keys.end(); end != keys.begin(); --end) {
    std::pop_heap(keys.begin(), end, farther);
    const Near& k = *(end - 1);
    for (const Stored& s : k.slot->records) {
      if (!offered(s, now)) continue;
      rows.push_back({*k.key, *s.listing, s.provider});
      if (rows.size() == limit) return rows;
    }
  }
  return rows;
}

std::vector<ProviderRow> ProviderStore::snapshot(Instant now) const {
  std::vector<ProviderRow> rows;
  for (const auto& [key, slot] : by_key_)
    for (const Stored& s : slot.records)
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
      const bool was_listable = listable(*s);
      s->provider = std::move(row.provider);
      s->listing = std::move(row.listing);
      retime(row.key, *s, t);
      recount(row.key, was_listable, *s);
      ++taken;
    } else if (insert(row.key, std::move(row.provider), t, std::move(row.listing), kLocal)) {
      ++taken;
    }
  }
  return taken;
}

}  // namespace mirvel::dht
