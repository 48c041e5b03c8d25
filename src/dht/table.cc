#include "dht/table.h"

#include <algorithm>
#include <cstring>

#include "base/key.h"

namespace mirvel::dht {

GestureKey node_key(const PeerId& peer) {
  GestureKey k;
  k.bytes[0] = 0x20;
  std::copy_n(peer.bytes.begin(), 16, k.bytes.begin() + 1);
  return k;
}

Instant secs_before_or_now(Instant now, uint64_t secs) {
  const auto origin = now.time_since_epoch();
  // Compare in seconds first: a u64 count of seconds may not fit the clock's tick type.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(origin).count();
  if (whole < 0 || secs > static_cast<uint64_t>(whole)) return now;
  return now - std::chrono::seconds(secs);
}

namespace {

// Indices of `records` ordered by distance to `target`, list order breaking ties; only the first
// `n` positions are guaranteed sorted.
std::vector<uint32_t> order_by_distance(const std::vector<PeerRecord>& records,
                                        const GestureKey& target, size_t n) {
  struct Ranked {
    uint32_t d;
    uint32_t i;
    bool operator<(const Ranked& o) const { return d != o.d ? d < o.d : i < o.i; }
  };
  std::vector<Ranked> ranked(records.size());
  for (uint32_t i = 0; i < records.size(); ++i)
    ranked[i] = {key::key_distance(target, records[i].key), i};
  n = std::min(n, ranked.size());
  // (distance, position) is a total order, so a partial sort is as stable as a full one. The
  // heap behind a partial sort only pays off when few are wanted (a trim wants all but one).
  if (2 * n > ranked.size())
    std::sort(ranked.begin(), ranked.end());
  else
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(n), ranked.end());
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = ranked[i].i;
  return out;
}

uint64_t since_secs(Instant now, Instant then) {
  return whole_secs_since(now, then);
}

}  // namespace

std::vector<PeerRecord> LocalIndex::nearest(const GestureKey& target, size_t n) const {
  std::vector<PeerRecord> out;
  for (uint32_t i : order_by_distance(records, target, n))
    out.push_back(records[i]);
  return out;
}

void LocalIndex::retain_nearest(const GestureKey& own_key, size_t capacity) {
  if (records.size() <= capacity) return;
  std::vector<PeerRecord> kept;
  kept.reserve(capacity);
  for (uint32_t i : order_by_distance(records, own_key, capacity))
    kept.push_back(std::move(records[i]));
  records = std::move(kept);
}

void RoutingTable::trim_and_forget() {
  records_.retain_nearest(own_key_, kCapacity);
  // Only when the mark set has outgrown the list: a verified peer that lost its record to a
  // trim keeps its mark while the set is no larger than the list.
  if (verified_.size() > records_.records.size()) {
    // At most 49 marks against 48 records, checked on every stranger's first request once the
    // table is full: a sorted array of 8-byte prefixes beats hashing or sorting whole PeerIds.
    struct Tagged {
      uint64_t prefix;
      const PeerId* peer;
    };
    auto prefix_of = [](const PeerId& p) {
      uint64_t v;
      std::memcpy(&v, p.bytes.data(), sizeof v);
      return v;
    };
    std::vector<Tagged> with_record;
    with_record.reserve(records_.records.size());
    for (const PeerRecord& r : records_.records)
      with_record.push_back({prefix_of(r.peer), &r.peer});
    auto by_prefix = [](const Tagged& a, const Tagged& b) { return a.prefix < b.prefix; };
    std::sort(with_record.begin(), with_record.end(), by_prefix);
    std::erase_if(verified_, [&](const PeerId& p) {
      const Tagged probe{prefix_of(p), &p};
      auto it = std::lower_bound(with_record.begin(), with_record.end(), probe, by_prefix);
      for (; it != with_record.end() && it->prefix == probe.prefix; ++it)
        if (*it->peer == p) return false;
      return true;
    });
  }
}

void RoutingTable::observe(PeerRecord r) {
  if (r.key == own_key_) return;
  strikes_.erase(r.peer);
  verified_.insert(r.peer);
  auto& list = records_.records;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const PeerRecord& x) { return x.key == r.key && x.peer == r.peer; });
  if (it != list.end()) {
    it->seen = r.seen;
    it->addr = r.addr;
    it->heard_directly = true;
  } else {
    r.heard_directly = true;
    list.push_back(std::move(r));
  }
  trim_and_forget();
}

bool RoutingTable::observe_claim(PeerRecord r) {
  if (r.key == own_key_) return true;
  if (verified_.contains(r.peer)) {
    const auto& list = records_.records;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const PeerRecord& x) { return x.key == r.key && x.peer == r.peer; });
    // Re-pointing on a claim would let any datagram bend a verified peer's traffic (and its
    // direct address) to wherever the datagram said it came from.
    if (it != list.end() && it->addr != r.addr) return false;
  }
  observe(std::move(r));
  return true;
}

void RoutingTable::hear_of(PeerRecord r, Instant now) {
  if (r.key == own_key_) return;
  auto& list = records_.records;
  if (std::any_of(list.begin(), list.end(), [&](const PeerRecord& x) { return x.peer == r.peer; }))
    return;
  if (is_quarantined(r.peer, now)) return;
  r.heard_directly = false;
  list.push_back(std::move(r));
  trim_and_forget();
}

void RoutingTable::sweep_strikes(Instant now) {
  std::erase_if(strikes_, [&](const auto& entry) {
    const Strike& s = entry.second;
    if (s.since) return since_secs(now, *s.since) >= kQuarantineSecs;
    return since_secs(now, s.last) >= kStrikeLapseSecs;
  });
}

void RoutingTable::make_room_for_strike() {
  if (strikes_.size() < kMaxStrikes) return;
  auto oldest =
      std::min_element(strikes_.begin(), strikes_.end(),
                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  strikes_.erase(oldest);
}

void RoutingTable::unresponsive(const PeerId& peer, Instant now) {
  sweep_strikes(now);
  auto it = strikes_.find(peer);
  if (it == strikes_.end()) {
    make_room_for_strike();
    it = strikes_.emplace(peer, Strike{std::nullopt, 0, now}).first;
  }
  Strike& s = it->second;
  if (s.count < UINT8_MAX) ++s.count;
  s.last = now;
  if (s.count >= 2 && !s.since) {
    s.since = now;
    std::erase_if(records_.records, [&](const PeerRecord& r) { return r.peer == peer; });
    verified_.erase(peer);
  }
}

bool RoutingTable::is_quarantined(const PeerId& peer, Instant now) const {
  auto it = strikes_.find(peer);
  if (it == strikes_.end() || !it->second.since) return false;
  return since_secs(now, *it->second.since) < kQuarantineSecs;
}

const Strike* RoutingTable::strike(const PeerId& peer) const {
  auto it = strikes_.find(peer);
  return it == strikes_.end() ? nullptr : &it->second;
}

std::vector<PeerRecord> RoutingTable::unverified() const {
  std::vector<PeerRecord> out = records_.nearest(own_key_, kCapacity);
  std::erase_if(out, [&](const PeerRecord& r) { return verified_.contains(r.peer); });
  return out;
}

std::optional<Instant> RoutingTable::last_seen(const PeerId& peer) const {
  std::optional<Instant> latest;
  for (const PeerRecord& r : records_.records)
    if (r.peer == peer && (!latest || r.seen > *latest)) latest = r.seen;
  return latest;
}

std::optional<SocketAddr> RoutingTable::verified_addr(const PeerId& peer) const {
  if (!verified_.contains(peer)) return std::nullopt;
  const GestureKey key = node_key(peer);
  for (const PeerRecord& r : records_.records)
    if (r.peer == peer && r.key == key) return r.addr;
  return std::nullopt;
}

std::vector<ContactRow> RoutingTable::snapshot(Instant now) const {
  std::vector<ContactRow> rows;
  for (const PeerRecord& r : records_.records) {
    const uint64_t age = since_secs(now, r.seen);
    if (age < kMaxRowAgeSecs) rows.push_back({r.key, r.peer, r.addr, age});
  }
  // One record per (key, peer), so this order is total and the list order does not show.
  std::stable_sort(rows.begin(), rows.end(), [](const ContactRow& a, const ContactRow& b) {
    return a.key != b.key ? a.key < b.key : a.peer < b.peer;
  });
  return rows;
}

uint64_t RoutingTable::restore(std::vector<ContactRow> rows, uint64_t elapsed, Instant now) {
  uint64_t grown = 0;
  for (ContactRow& row : rows) {
    const uint64_t total = row.age > UINT64_MAX - elapsed ? UINT64_MAX : row.age + elapsed;
    if (total >= kMaxRowAgeSecs) continue;
    const size_t before = len();
    hear_of({secs_before_or_now(now, total), row.addr, row.peer, row.key}, now);
    if (len() > before) ++grown;
  }
  return grown;
}

}  // namespace mirvel::dht
