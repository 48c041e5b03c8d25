#include "dht/store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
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

std::optional<ProviderStore::ShareRank> ProviderStore::rank(const PeerId& id,
                                                            const PeerShare& peer) {
  const size_t counted = peer.size - (peer.ranks.empty() ? 0 : peer.ranks.rbegin()->size);
  if (counted == 0) return std::nullopt;
  const AgeEntry gives = peer.ranks.size() >= 2 ? std::next(peer.ranks.rbegin())->oldest
                                                : *peer.parts.at(kLocal).begin();
  return ShareRank{counted, true, gives, id};
}

void ProviderStore::join_host(Share& share, const AgeEntry& e) {
  if (!share.empty()) shares_.erase(rank(share));
  share.insert(e);
  shares_.insert(rank(share));
}

void ProviderStore::leave_host(uint64_t source, const AgeEntry& e) {
  auto at = by_source_.find(source);
  if (at == by_source_.end()) return;
  Share& share = at->second;
  shares_.erase(rank(share));
  share.erase(e);
  if (share.empty())
    by_source_.erase(at);
  else
    shares_.insert(rank(share));
}

void ProviderStore::join_peer(const PeerId& id, uint64_t source, const AgeEntry& e, bool ranked) {
  PeerShare& peer = by_provider_[id];
  if (auto r = rank(id, peer); ranked && r) shares_.erase(*r);
  Share& part = peer.parts[source];
  if (source != kLocal && !part.empty()) peer.ranks.erase({part.size(), *part.begin(), source});
  part.insert(e);
  ++peer.size;
  if (source != kLocal) peer.ranks.insert({part.size(), *part.begin(), source});
  if (auto r = rank(id, peer); ranked && r) shares_.insert(*r);
}

void ProviderStore::leave_peer(const PeerId& id, uint64_t source, const AgeEntry& e, bool ranked) {
  auto at = by_provider_.find(id);
  if (at == by_provider_.end()) return;
  PeerShare& peer = at->second;
  auto part = peer.parts.find(source);
  if (part == peer.parts.end() || !part->second.contains(e)) return;
  if (auto r = rank(id, peer); ranked && r) shares_.erase(*r);
  Share& records = part->second;
  if (source != kLocal) peer.ranks.erase({records.size(), *records.begin(), source});
  records.erase(e);
  --peer.size;
  if (records.empty())
    peer.parts.erase(part);
  else if (source != kLocal)
    peer.ranks.insert({records.size(), *records.begin(), source});
  if (peer.size == 0) {
    by_provider_.erase(at);
    return;
  }
  if (auto r = rank(id, peer); ranked && r) shares_.insert(*r);
}

void ProviderStore::index(const GestureKey& key, const Stored& s) {
  const AgeEntry e{s.stored_at, s.serial, key};
  const bool own = is_own(s.provider);
  by_age_.insert(e);
  if (!own) foreign_by_age_.insert(e);
  join_peer(s.provider.peer_id, s.source, e, !own);
  if (s.source != kLocal) join_host(by_source_[s.source], e);
}

void ProviderStore::unindex(const GestureKey& key, const Stored& s) {
  const AgeEntry e{s.stored_at, s.serial, key};
  const bool own = is_own(s.provider);
  by_age_.erase(e);
  foreign_by_age_.erase(e);
  leave_peer(s.provider.peer_id, s.source, e, !own);
  if (s.source != kLocal) leave_host(s.source, e);
}

void ProviderStore::retime(const GestureKey& key, Stored& s, Instant at) {
  unindex(key, s);
  s.stored_at = at;
  index(key, s);
}

size_t ProviderStore::count_of_provider(const PeerId& peer) const {
  auto it = by_provider_.find(peer);
  return it == by_provider_.end() ? 0 : it->second.size;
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
  if (list.empty()) {
    by_key_.erase(it);
  } else if (list.size() * 4 <= list.capacity() && list.capacity() > kSmallKey) {
    // A key keeps room for at most twice the records it holds: one that once held hundreds and
    // now holds one would keep their room for as long as that one stays fresh. Halved only at a
    // quarter, so a key that fills and drains again does not reallocate at every record.
    std::vector<Stored> smaller;
    smaller.reserve(std::max(list.size() * 2, kSmallKey));
    std::move(list.begin(), list.end(), std::back_inserter(smaller));
    list = std::move(smaller);
  }
}

std::optional<ProviderStore::AgeEntry> ProviderStore::victim(bool own, uint64_t source) const {
  if (!shares_.empty() && shares_.begin()->size > kLargeShare) {
    const ShareRank& top = *shares_.begin();
    if (top.of_peer && source != kLocal) {
      const PeerShare& peer = by_provider_.at(top.peer);
      if (auto part = peer.parts.find(source); part != peer.parts.end())
        return *part->second.begin();
    }
    return top.gives;
  }
  if (!foreign_by_age_.empty()) return *foreign_by_age_.begin();
  // This node's own records only make room for its own.
  if (own && !by_age_.empty()) return *by_age_.begin();
  return std::nullopt;
}

std::optional<ProviderStore::AgeEntry> ProviderStore::victim_under(const GestureKey& key,
                                                                   const Slot& slot, bool own,
                                                                   uint64_t source) const {
  const auto older = [](const Stored* a, const Stored* b) {
    return std::tie(a->stored_at, a->serial) < std::tie(b->stored_at, b->serial);
  };
  // The shares of others' records under the key, weighed as over the whole store, counted from
  // runs of them sorted by host, then by PeerId and host. A PeerId is sorted as four words, which
  // orders it as well as its bytes do for finding its runs, and costs no byte-wise compare; the
  // age is copied along, so that finding the oldest reads no record.
  using Words = std::array<uint64_t, 4>;
  const auto words = [](const PeerId& peer) {
    Words w;
    static_assert(sizeof w == sizeof peer.bytes);
    std::memcpy(w.data(), peer.bytes.data(), sizeof w);
    return w;
  };
  struct Placed {
    Words peer;
    uint64_t source;
    Instant at;
    uint64_t serial;
    const Stored* record;
    bool operator<(const Placed& o) const {
      return std::tie(at, serial) < std::tie(o.at, o.serial);
    }
  };
  const std::optional<Words> own_words = own_ ? std::optional(words(*own_)) : std::nullopt;
  std::vector<Placed> placed;
  placed.reserve(slot.records.size());
  for (const Stored& s : slot.records) {
    Placed p{words(s.provider.peer_id), s.source, s.stored_at, s.serial, &s};
    if (p.peer != own_words) placed.push_back(p);
  }
  // Sorted as pointers: cheaper to move about than what they point to.
  std::vector<const Placed*> others(placed.size());
  for (size_t i = 0; i < placed.size(); ++i)
    others[i] = &placed[i];
  using Run = std::vector<const Placed*>::const_iterator;
  // The end of the run from `from` of records `same` as its first, within [from, to).
  const auto run_of = [](Run from, Run to, auto same) {
    return std::find_if(from, to, [&](const Placed* p) { return !same(**from, *p); });
  };
  const auto same_host = [](const Placed& a, const Placed& b) { return a.source == b.source; };
  const auto same_peer = [](const Placed& a, const Placed& b) { return a.peer == b.peer; };
  const auto oldest = [](Run from, Run to) {
    return *std::min_element(from, to, [](const Placed* a, const Placed* b) { return *a < *b; });
  };

  // A share: what it counts, and what it gives; for a PeerId's, what the newcomer's host placed
  // in it, which goes first.
  struct Weighed {
    size_t size;
    bool of_peer;
    const Placed* gives;
    const Placed* newcomers = nullptr;
  };
  std::vector<Weighed> shares;
  shares.reserve(2 * others.size());
  std::sort(others.begin(), others.end(),
            [](const Placed* a, const Placed* b) { return a->source < b->source; });
  for (Run run = others.cbegin(), end; run != others.cend(); run = end) {
    end = run_of(run, others.cend(), same_host);
    if ((*run)->source != kLocal)
      shares.push_back({static_cast<size_t>(end - run), false, oldest(run, end)});
  }
  std::sort(others.begin(), others.end(), [](const Placed* a, const Placed* b) {
    return std::tie(a->peer, a->source) < std::tie(b->peer, b->source);
  });
  // A peer's parts from network hosts, ranked as over the whole store.
  struct Part {
    size_t size;
    const Placed* oldest;
    uint64_t source;
    bool operator<(const Part& o) const {
      return size != o.size ? size < o.size : *o.oldest < *oldest;
    }
  };
  std::vector<Part> parts;
  for (Run peer = others.cbegin(), peer_end; peer != others.cend(); peer = peer_end) {
    peer_end = run_of(peer, others.cend(), same_peer);
    // Its parts from network hosts, and its reloaded rows.
    parts.clear();
    const Placed* reloaded = nullptr;
    for (Run part = peer, part_end; part != peer_end; part = part_end) {
      part_end = run_of(part, peer_end, same_host);
      if ((*part)->source == kLocal)
        reloaded = oldest(part, part_end);
      else
        parts.push_back(
            {static_cast<size_t>(part_end - part), oldest(part, part_end), (*part)->source});
    }
    std::sort(parts.begin(), parts.end());
    const size_t counted =
        static_cast<size_t>(peer_end - peer) - (parts.empty() ? 0 : parts.back().size);
    if (counted == 0) continue;
    Weighed w{counted, true, parts.size() >= 2 ? parts[parts.size() - 2].oldest : reloaded};
    if (source != kLocal)
      for (const Part& part : parts)
        if (part.source == source) w.newcomers = part.oldest;
    shares.push_back(w);
  }

  // The largest share, a host's before a PeerId's of the same size, then the one whose record to
  // give is oldest, gives when it is large; else the oldest of others' records goes.
  const Weighed* top = nullptr;
  for (const Weighed& w : shares)
    if (top == nullptr || w.size > top->size ||
        (w.size == top->size && (w.of_peer != top->of_peer ? !w.of_peer : *w.gives < *top->gives)))
      top = &w;
  const Stored* victim = nullptr;
  if (top != nullptr && top->size > kLargeShareUnderKey)
    victim = (top->newcomers != nullptr ? top->newcomers : top->gives)->record;
  else if (!others.empty())
    victim = oldest(others.cbegin(), others.cend())->record;
  // This node's own records only make room for its own.
  if (victim == nullptr && own)
    for (const Stored& s : slot.records)
      if (victim == nullptr || older(&s, victim)) victim = &s;
  if (victim == nullptr) return std::nullopt;
  return AgeEntry{victim->stored_at, victim->serial, key};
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
                                   !make_room(victim_under(key, it->second, own, source), at))
    return false;
  if (total_ >= kMaxRecords && !make_room(victim(own, source), at)) return false;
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

std::vector<GestureKey> ProviderStore::keys_of(const PeerId& peer, const Digest& digest) const {
  std::vector<GestureKey> keys;
  auto it = by_provider_.find(peer);
  if (it == by_provider_.end()) return keys;
  for (const auto& [source, part] : it->second.parts)
    for (const AgeEntry& e : part)
      keys.push_back(e.key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::erase_if(keys, [&](const GestureKey& key) {
    const auto* list = records(key);
    return list == nullptr || std::none_of(list->begin(), list->end(), [&](const Stored& s) {
             return s.provider.peer_id == peer && s.provider.digest == digest;
           });
  });
  return keys;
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
