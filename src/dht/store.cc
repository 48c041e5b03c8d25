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

void ProviderStore::join(Share& share, const AgeEntry& e, bool ranked) {
  if (ranked && !share.empty()) shares_.erase(rank(share));
  share.insert(e);
  if (ranked) shares_.insert(rank(share));
}

template <typename Map>
void ProviderStore::leave(Map& map, typename Map::iterator at, const AgeEntry& e, bool ranked) {
  if (at == map.end()) return;
  Share& share = at->second;
  if (ranked) shares_.erase(rank(share));
  share.erase(e);
  if (share.empty())
    map.erase(at);
  else if (ranked)
    shares_.insert(rank(share));
}

void ProviderStore::index(const GestureKey& key, const Stored& s) {
  const AgeEntry e{s.stored_at, s.serial, key};
  const bool own = is_own(s.provider);
  by_age_.insert(e);
  if (!own) foreign_by_age_.insert(e);
  join(by_provider_[s.provider.peer_id], e, !own);
  if (s.source != kLocal) join(by_source_[s.source], e, true);
}

void ProviderStore::unindex(const GestureKey& key, const Stored& s) {
  const AgeEntry e{s.stored_at, s.serial, key};
  const bool own = is_own(s.provider);
  by_age_.erase(e);
  foreign_by_age_.erase(e);
  leave(by_provider_, by_provider_.find(s.provider.peer_id), e, !own);
  if (s.source != kLocal) leave(by_source_, by_source_.find(s.source), e, true);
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
  tally(it->second, *pos, false);
  if (listable(*pos)) --it->second.listable;
  list.erase(pos);
  --total_;
  if (list.empty()) by_key_.erase(it);
}

std::optional<ProviderStore::AgeEntry> ProviderStore::victim(bool own) const {
  if (!shares_.empty() && shares_.begin()->size > kLargeShare) return shares_.begin()->oldest;
  if (!foreign_by_age_.empty()) return *foreign_by_age_.begin();
  // This node's own records only make room for its own.
  if (own && !by_age_.empty()) return *by_age_.begin();
  return std::nullopt;
}

std::optional<ProviderStore::AgeEntry> ProviderStore::victim_under(const GestureKey& key,
                                                                   const Slot& slot,
                                                                   bool own) const {
  uint32_t largest = 0;
  for (const auto& [peer, n] : slot.peers)
    largest = std::max(largest, n);
  for (const auto& [host, n] : slot.hosts)
    largest = std::max(largest, n);
  // The shares that give first: few, since each holds more than an eighth of the key.
  std::vector<PeerId> top_peers;
  std::vector<uint64_t> top_hosts;
  if (largest > kLargeShareUnderKey) {
    for (const auto& [peer, n] : slot.peers)
      if (n == largest) top_peers.push_back(peer);
    for (const auto& [host, n] : slot.hosts)
      if (n == largest) top_hosts.push_back(host);
  }
  const auto gives = [&](const Stored& s) {
    if (is_own(s.provider)) return false;
    if (top_peers.empty() && top_hosts.empty()) return true;
    return std::find(top_peers.begin(), top_peers.end(), s.provider.peer_id) != top_peers.end() ||
           (s.source != kLocal &&
            std::find(top_hosts.begin(), top_hosts.end(), s.source) != top_hosts.end());
  };
  const auto older = [](const Stored& a, const Stored& b) {
    return std::tie(a.stored_at, a.serial) < std::tie(b.stored_at, b.serial);
  };
  // The oldest record of the shares that give first (of equal ones, that of the share holding the
  // oldest record), or of others' records when no share is large.
  const Stored* victim = nullptr;
  const Stored* oldest = nullptr;
  for (const Stored& s : slot.records) {
    if (oldest == nullptr || older(s, *oldest)) oldest = &s;
    if (gives(s) && (victim == nullptr || older(s, *victim))) victim = &s;
  }
  // This node's own records only make room for its own.
  if (victim == nullptr && own) victim = oldest;
  if (victim == nullptr) return std::nullopt;
  return AgeEntry{victim->stored_at, victim->serial, key};
}

void ProviderStore::tally(Slot& slot, const Stored& s, bool in) {
  if (is_own(s.provider)) return;
  const auto count = [&](auto& shares, const auto& id) {
    auto it = std::find_if(shares.begin(), shares.end(),
                           [&](const auto& share) { return share.first == id; });
    if (in) {
      if (it == shares.end()) it = shares.insert(shares.end(), {id, 0});
      ++it->second;
    } else if (it != shares.end() && --it->second == 0) {
      *it = shares.back();
      shares.pop_back();
    }
  };
  count(slot.peers, s.provider.peer_id);
  if (s.source != kLocal) count(slot.hosts, s.source);
}

bool ProviderStore::make_room(std::optional<AgeEntry> victim, Instant at) {
  if (!victim || at < victim->at) return false;
  evict(*victim);
  return true;
}

bool ProviderStore::insert(const GestureKey& key, Provider p, Instant at,
                           std::optional<Summary> listing, uint64_t source) {
  const bool own = is_own(p);
  if (auto it = by_key_.find(key); it != by_key_.end() &&
                                   it->second.records.size() >= kMaxRecordsPerKey &&
                                   !make_room(victim_under(key, it->second, own), at))
    return false;
  if (total_ >= kMaxRecords && !make_room(victim(own), at)) return false;
  const uint64_t serial = next_serial_++;
  Slot& slot = by_key_[key];
  slot.records.push_back(
      Stored{std::move(p), at, std::move(listing), serial, own ? kLocal : source});
  if (listable(slot.records.back())) ++slot.listable;
  index(key, slot.records.back());
  tally(slot, slot.records.back(), true);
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
