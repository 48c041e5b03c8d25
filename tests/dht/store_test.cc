#include "dht/store.h"

#include <gtest/gtest.h>

#include "dht/support/print.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

#include "base/key.h"

namespace mirvel::dht {
namespace {

using namespace std::chrono_literals;

const Instant kT0 = Instant(1'000'000s);

// A place key `d` away from place(0): the shape byte 13 counts an eighth of its difference, and
// the codes of byte 1 take over past 31. `variant` lands in byte 17, which no distance reads, so
// keys of one `d` tie exactly.
GestureKey place(uint32_t d, uint8_t variant = 0) {
  GestureKey k;
  k.bytes[0] = 0x20;
  k.bytes[13] = static_cast<uint8_t>(8 * std::min<uint32_t>(d, 31));
  k.bytes[1] = static_cast<uint8_t>(d > 31 ? d - 31 : 0);
  k.bytes[17] = variant;
  return k;
}

PeerId peer(uint8_t n) {
  PeerId p;
  p.bytes[0] = n;
  return p;
}

Digest digest(uint8_t n) {
  Digest d{};
  d[0] = n;
  d[31] = 0x5a;
  return d;
}

Provider prov(uint8_t peer_n, uint8_t root_n, std::string_view ticket = "ticket",
              uint64_t published = 1'700'000'000) {
  Provider p;
  p.peer_id = peer(peer_n);
  p.digest = digest(static_cast<uint8_t>(root_n + 100));
  p.root = digest(root_n);
  p.addr = SocketAddr::v4({192, 0, 2, peer_n}, 20000);
  p.pemto_endpoint.assign(ticket.begin(), ticket.end());
  p.published = published;
  return p;
}

Summary summary(uint8_t n) {
  Summary s;
  s.gesture_key = place(n);
  s.digest = digest(n);
  s.author = peer(n);
  s.kind = schema::blob::Recording{schema::blob::Codec::Opus, 4000u + n};
  s.published = 1'700'000'000 + n;
  s.bytes = 1000 + n;
  s.host = SocketAddr::v4({192, 0, 2, n}, 7000);
  return s;
}

TEST(ProviderStore, RefreshWithoutTicketKeepsTicketAndListing) {
  ProviderStore s;
  const GestureKey k = place(3);
  s.put_listing(k, prov(1, 1, "ticket-a"), summary(1), kT0);
  Provider again = prov(1, 1, "", 1'800'000'000);
  again.digest = digest(77);
  again.addr = SocketAddr::v4({198, 51, 100, 1}, 30000);
  s.put(k, again, kT0 + 100s);

  ASSERT_EQ(s.len(), 1u);
  const Stored& r = s.records(k)->at(0);
  Provider expected = again;
  expected.pemto_endpoint = prov(1, 1, "ticket-a").pemto_endpoint;
  EXPECT_EQ(r.provider, expected);
  EXPECT_EQ(r.stored_at, kT0 + 100s);
  EXPECT_EQ(r.listing, summary(1));
  // A ticket in the refresh replaces the stored one.
  s.put(k, prov(1, 1, "ticket-b"), kT0 + 101s);
  EXPECT_EQ(s.records(k)->at(0).provider.pemto_endpoint, prov(1, 1, "ticket-b").pemto_endpoint);
}

TEST(ProviderStore, RecordsAreIdentifiedByKeyPeerAndRoot) {
  ProviderStore s;
  const GestureKey k = place(1), other = place(2);
  s.put(k, prov(1, 1), kT0);
  s.put(k, prov(2, 1), kT0);
  s.put(k, prov(1, 2), kT0);  // same peer, another root: a second record
  s.put(other, prov(1, 1), kT0);
  s.put_listing(k, prov(2, 1), summary(5), kT0 + 1s);
  s.put_listing(k, prov(2, 1), summary(6), kT0 + 2s);
  s.put(k, prov(1, 1), kT0 + 3s);  // a refresh keeps its place
  EXPECT_EQ(s.len(), 4u);
  EXPECT_EQ(s.key_count(), 2u);
  EXPECT_EQ(s.get(k, kT0 + 3s), (std::vector<Provider>{prov(1, 1), prov(2, 1), prov(1, 2)}));
  EXPECT_EQ(s.records(k)->at(1).listing, summary(6));
  EXPECT_EQ(s.records(k)->at(0).listing, std::nullopt);
  EXPECT_TRUE(s.get(place(9), kT0).empty());
}

TEST(ProviderStore, FreshForUnder1800WholeSeconds) {
  struct Case {
    Duration after;
    bool fresh;
  };
  for (const Case c : {Case{0s, true}, Case{1799s, true}, Case{1799'999ms, true},
                       Case{1800s, false}, Case{-5s, true}}) {
    SCOPED_TRACE(c.after.count());
    ProviderStore s;
    s.put_listing(place(1), prov(1, 1), summary(1), kT0);
    const Instant now = kT0 + c.after;
    EXPECT_EQ(s.get(place(1), now).size(), c.fresh ? 1u : 0u);
    EXPECT_EQ(s.listings_of(peer(1), now).size(), c.fresh ? 1u : 0u);
    EXPECT_EQ(s.listings_near(place(1), 32, now).size(), c.fresh ? 1u : 0u);
    EXPECT_EQ(s.snapshot(now).size(), c.fresh ? 1u : 0u);
    EXPECT_EQ(s.len(), 1u);  // until pruned
    s.prune(now);
    EXPECT_EQ(s.len(), c.fresh ? 1u : 0u);
    EXPECT_EQ(s.key_count(), c.fresh ? 1u : 0u);
  }
}

TEST(ProviderStore, StaleRecordsAreRefreshedAndPruneKeepsTheOthersInOrder) {
  ProviderStore s;
  const GestureKey k = place(1);
  s.put(k, prov(1, 1), kT0);
  s.put(k, prov(2, 2), kT0 + 10s);
  s.put(k, prov(3, 3), kT0 + 20s);
  s.put(k, prov(1, 1), kT0 + 1805s);  // stale but not pruned: refreshed in place
  s.prune(kT0 + 1815s);
  EXPECT_EQ(s.len(), 2u);
  EXPECT_EQ(s.get(k, kT0 + 1815s), (std::vector<Provider>{prov(1, 1), prov(3, 3)}));
}

TEST(ProviderStore, ListingsOfAPeerLeaveOutWhatIsNotOfferedAndSortByKeyThenRoot) {
  ProviderStore s;
  const GestureKey k1 = place(1), k2 = place(2), k3 = place(3), k4 = place(4), k5 = place(5);
  s.put_listing(k2, prov(1, 4), summary(4), kT0);
  s.put_listing(k1, prov(1, 9), summary(9), kT0);
  s.put_listing(k1, prov(1, 3), summary(3), kT0);
  s.put_listing(k3, prov(1, 5, ""), summary(5), kT0);      // no ticket: the in-process store's
  s.put(k4, prov(1, 6), kT0);                              // no listing
  s.put_listing(k5, prov(1, 7), summary(7), kT0 - 1800s);  // stale
  s.put_listing(k1, prov(2, 8), summary(8), kT0);          // someone else
  const std::vector<ListingRow> expected = {
      {k1, summary(3), prov(1, 3)},
      {k1, summary(9), prov(1, 9)},
      {k2, summary(4), prov(1, 4)},
      {k3, summary(5), prov(1, 5, "")},
  };
  EXPECT_EQ(s.listings_of(peer(1), kT0), expected);
}

TEST(ProviderStore, ListingsNearKeepTheNearestRowsAscending) {
  ProviderStore s;
  std::vector<uint32_t> distances(40);
  std::iota(distances.begin(), distances.end(), 0);
  std::shuffle(distances.begin(), distances.end(), std::mt19937(7));
  for (uint32_t d : distances)
    s.put_listing(place(d), prov(static_cast<uint8_t>(d), 1), summary(static_cast<uint8_t>(d)),
                  kT0);
  // Two more under the key at distance 0: they follow it in stored order.
  s.put_listing(place(0), prov(200, 2), summary(200), kT0);
  s.put_listing(place(0), prov(201, 3), summary(201), kT0);
  // Not offered: no listing.
  s.put(place(0, 2), prov(203, 5), kT0);

  const std::vector<ListingRow> rows = s.listings_near(place(0), 32, kT0);
  ASSERT_EQ(rows.size(), 32u);
  EXPECT_EQ(rows[0].provider, prov(0, 1));
  EXPECT_EQ(rows[1].provider, prov(200, 2));
  EXPECT_EQ(rows[2].provider, prov(201, 3));
  for (size_t i = 3; i < rows.size(); ++i) {
    EXPECT_EQ(key::key_distance(place(0), rows[i].key), i - 2) << i;
    EXPECT_EQ(rows[i].summary, summary(static_cast<uint8_t>(i - 2)));
  }
  EXPECT_TRUE(s.listings_near(place(0), 0, kT0).empty());
  EXPECT_EQ(s.listings_near(place(0), 1000, kT0).size(), 42u);
}

// `listings_near` as first written: every key in visiting order, stably sorted by distance, then
// the offered records of each in stored order, cut at `limit`.
std::vector<ListingRow> listings_near_model(const ProviderStore& s, const GestureKey& target,
                                            size_t limit, Instant now) {
  std::vector<GestureKey> keys = s.keys();
  std::stable_sort(keys.begin(), keys.end(), [&](const GestureKey& a, const GestureKey& b) {
    return key::key_distance(target, a) < key::key_distance(target, b);
  });
  std::vector<ListingRow> rows;
  for (const GestureKey& k : keys)
    for (const Stored& r : *s.records(k))
      if (whole_secs_since(now, r.stored_at) < ProviderStore::kFreshSecs && r.listing)
        rows.push_back({k, *r.listing, r.provider});
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

TEST(ProviderStore, ListingsNearAndListsUnderAgreeWithPlainScansOverRandomStores) {
  struct Round {
    uint32_t distances;  // place(0 .. distances-1), each in `variants` exactly tied keys
    uint8_t variants;
    // Records are placed by peer(0 .. peers-1) with root(0 .. roots-1).
    uint8_t peers;
    uint8_t roots;
    size_t ops;
    int64_t max_step_ms;
    size_t check_every;
  };
  const Round rounds[] = {
      {6, 8, 3, 3, 1000, 20'000, 25},    // records go stale, are refreshed and pruned
      {1, 1, 24, 16, 1500, 5, 100},      // keys fill up and drop their oldest
      {4, 12, 24, 16, 14'000, 2, 1000},  // the whole store fills up and drops its oldest
      {40, 1, 2, 2, 1000, 5'000, 25},    // few ties
  };
  std::mt19937 rng(11);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  for (size_t r = 0; r < std::size(rounds); ++r) {
    const Round& round = rounds[r];
    // Keys of another version all lie at the same distance from a version-2 target.
    auto any_key = [&] {
      GestureKey k = place(pick(round.distances), static_cast<uint8_t>(pick(round.variants)));
      if (pick(8) == 0) k.bytes[0] = 0x30;
      return k;
    };
    ProviderStore s;
    Instant now = kT0;
    for (size_t op = 0; op < round.ops; ++op) {
      SCOPED_TRACE(testing::Message() << "round " << r << ", op " << op);
      now += std::chrono::milliseconds(pick(static_cast<uint32_t>(round.max_step_ms)));
      const GestureKey k = any_key();
      const std::string_view ticket = pick(3) == 0 ? "" : "t";
      const Provider p = prov(static_cast<uint8_t>(pick(round.peers)),
                              static_cast<uint8_t>(pick(round.roots)), ticket);
      const Summary listing = summary(static_cast<uint8_t>(pick(256)));
      switch (pick(8)) {
        case 0:
        case 1:
        case 2:
          s.put(k, p, now);
          break;
        case 3:
        case 4:
        case 5:
          s.put_listing(k, p, listing, now);
          break;
        case 6:
          s.restore({{k, p, pick(2) == 0 ? std::optional(listing) : std::nullopt, pick(1900)}}, 0,
                    now);
          break;
        default:
          if (pick(4) == 0) s.prune(now);
      }
      if (op % round.check_every != round.check_every - 1) continue;
      GestureKey target = place(pick(round.distances + 2), static_cast<uint8_t>(pick(4)));
      if (pick(6) == 0) target.bytes[0] = 0x30;
      for (size_t limit : {0u, 1u, 5u, 32u, 100'000u})
        ASSERT_EQ(s.listings_near(target, limit, now), listings_near_model(s, target, limit, now))
            << limit;
      for (uint8_t n = 0; n < 24; ++n) {
        const std::vector<ListingRow> of = s.listings_of(peer(n), now);
        ASSERT_EQ(
            s.lists_under(k, peer(n), now),
            std::any_of(of.begin(), of.end(), [&](const ListingRow& o) { return o.key == k; }))
            << int(n);
      }
    }
  }
}

TEST(ProviderStore, SnapshotRowsAreSortedAndRestoreIntoAnEmptyStoreGivesThemBack) {
  ProviderStore s;
  s.put_listing(place(2), prov(1, 1), summary(1), kT0);
  s.put(place(1), prov(2, 2), kT0 + 10s);
  s.put(place(1), prov(1, 3), kT0 + 20s);
  s.put(place(1), prov(1, 2), kT0 + 30s);
  const Instant now = kT0 + 40s;
  const std::vector<ProviderRow> expected = {
      {place(1), prov(1, 2), std::nullopt, 10},
      {place(1), prov(1, 3), std::nullopt, 20},
      {place(1), prov(2, 2), std::nullopt, 30},
      {place(2), prov(1, 1), summary(1), 40},
  };
  EXPECT_EQ(s.snapshot(now), expected);

  // Saved, then loaded 100 s later into a fresh process.
  ProviderStore loaded;
  EXPECT_EQ(loaded.restore(s.snapshot(now), 100, now + 500s), 4u);
  std::vector<ProviderRow> aged = expected;
  for (auto& r : aged)
    r.age += 100;
  EXPECT_EQ(loaded.snapshot(now + 500s), aged);
}

TEST(ProviderStore, RestoreRedatesRowsAndOnlyReplacesOlderRecords) {
  const GestureKey k = place(1);
  struct Case {
    const char* name;
    uint64_t age;
    uint64_t elapsed;
    bool stored_before;  // a record placed at `now - 100 s` exists already
    uint64_t taken;
    std::optional<Instant> stored_at;
  };
  const Instant now = kT0 + 10'000s;
  const Case cases[] = {
      {"aged 1799 is taken and dated back", 1799, 0, false, 1, now - 1799s},
      {"elapsed pushes it to 1800: dropped", 1799, 1, false, 0, std::nullopt},
      {"saturating sum: dropped", UINT64_MAX, 5, false, 0, std::nullopt},
      {"older than the stored record: ignored", 200, 0, true, 0, now - 100s},
      {"as old as the stored record: ignored", 100, 0, true, 0, now - 100s},
      {"newer than the stored record: replaces it", 50, 0, true, 1, now - 50s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderStore s;
    if (c.stored_before) s.put_listing(k, prov(1, 1, "old"), summary(1), now - 100s);
    const uint64_t n = s.restore({{k, prov(1, 1, ""), std::nullopt, c.age}}, c.elapsed, now);
    EXPECT_EQ(n, c.taken);
    const auto* list = s.records(k);
    ASSERT_EQ(list != nullptr, c.stored_at.has_value());
    if (!list) continue;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).stored_at, *c.stored_at);
    // A replacement is wholesale: empty ticket and no listing, as the row had them.
    const bool replaced = c.taken == 1;
    EXPECT_EQ(list->at(0).provider, replaced ? prov(1, 1, "") : prov(1, 1, "old"));
    EXPECT_EQ(list->at(0).listing.has_value(), !replaced);
  }
  // A row that only just made it expires at the next whole second.
  ProviderStore s;
  ASSERT_EQ(s.restore({{k, prov(1, 1), std::nullopt, 1799}}, 0, now), 1u);
  EXPECT_EQ(s.get(k, now + 999ms).size(), 1u);
  EXPECT_EQ(s.get(k, now + 1s).size(), 0u);
  // Before the clock's origin: dated now.
  ProviderStore early;
  ASSERT_EQ(early.restore({{k, prov(1, 1), std::nullopt, 100}}, 0, Instant(10s)), 1u);
  EXPECT_EQ(early.records(k)->at(0).stored_at, Instant(10s));
}

TEST(ProviderStore, OverlongTicketsAreRefused) {
  ProviderStore s;
  const std::string fits(ProviderStore::kMaxEndpointBytes, 't');
  const std::string over(ProviderStore::kMaxEndpointBytes + 1, 't');
  s.put(place(1), prov(1, 1, fits), kT0);
  s.put(place(1), prov(1, 1, over), kT0 + 5s);  // not even as a refresh
  s.put_listing(place(1), prov(2, 2, over), summary(2), kT0);
  EXPECT_EQ(s.restore({{place(1), prov(3, 3, over), std::nullopt, 0}}, 0, kT0), 0u);
  ASSERT_EQ(s.len(), 1u);
  EXPECT_EQ(s.records(place(1))->at(0).stored_at, kT0);
}

TEST(ProviderStore, AFullKeyDropsItsOldestRecord) {
  ProviderStore s;
  const GestureKey k = place(1);
  const size_t cap = ProviderStore::kMaxRecordsPerKey;
  auto nth = [](size_t i) { return prov(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)); };
  for (size_t i = 0; i < cap; ++i)
    s.put(k, nth(i), kT0 + std::chrono::seconds(i));
  s.put(k, nth(0), kT0 + 1000s);  // refreshed: now the newest
  s.put(k, prov(9, 200), kT0 + 1001s);
  ASSERT_EQ(s.len(), cap);
  const std::vector<Provider> got = s.get(k, kT0 + 1001s);
  EXPECT_EQ(got.front(), nth(0));
  EXPECT_EQ(got[1], nth(2));  // nth(1) was the oldest
  EXPECT_EQ(got.back(), prov(9, 200));
  // A saved row older than everything under the full key does not push a record out.
  EXPECT_EQ(s.restore({{k, prov(9, 201), std::nullopt, 1500}}, 0, kT0 + 1001s), 0u);
  EXPECT_EQ(s.len(), cap);
  // Other keys are not touched by a full one.
  s.put(place(2), prov(1, 1), kT0 + 1002s);
  EXPECT_EQ(s.len(), cap + 1);
}

TEST(ProviderStore, AFullStoreDropsTheOldestRecordOverall) {
  ProviderStore s;
  const size_t per_key = 128;
  const size_t keys = ProviderStore::kMaxRecords / per_key;
  for (size_t i = 0; i < ProviderStore::kMaxRecords; ++i)
    s.put(place(static_cast<uint32_t>(i / per_key), static_cast<uint8_t>(i / per_key)),
          prov(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)),
          kT0 + std::chrono::milliseconds(i));
  ASSERT_EQ(s.key_count(), keys);
  // Key 0 holds the oldest 128; refresh all but its first, so that one is the oldest overall.
  for (size_t i = 1; i < per_key; ++i)
    s.put(place(0, 0), prov(static_cast<uint8_t>(i), 0), kT0 + 100s);
  const Instant now = kT0 + 101s;
  s.put(place(40, 40), prov(1, 1), now);
  EXPECT_EQ(s.len(), ProviderStore::kMaxRecords);
  EXPECT_EQ(s.get(place(0, 0), now).size(), per_key - 1);
  EXPECT_EQ(s.get(place(0, 0), now).front(), prov(1, 0));
  // Keys whose only record goes leave the map.
  ProviderStore small;
  for (size_t i = 0; i < ProviderStore::kMaxRecords; ++i)
    small.put(place(static_cast<uint32_t>(i % 40), static_cast<uint8_t>(i / 40)),
              prov(static_cast<uint8_t>(i % 200), 1), kT0 + std::chrono::milliseconds(i));
  ASSERT_EQ(small.key_count(), ProviderStore::kMaxRecords);
  small.put(place(0, 255), prov(2, 2), kT0 + 60s);
  EXPECT_EQ(small.key_count(), ProviderStore::kMaxRecords);
  EXPECT_EQ(small.records(place(0, 0)), nullptr);
}

// Who places records in the share scenarios below: under one PeerId or a new one per record,
// this node's own included, from one network host, a new host per record, or reloaded from the
// providers file (no host).
enum class Peers { kOne, kEach, kOwn };
enum class Hosts { kOne, kEach, kReloaded };
struct Party {
  Peers peers;
  Hosts hosts;
  size_t records;
};

const PeerId kOwnPeer = peer(250);

// Record `n` of party `i`: its root names both, whatever its key and PeerId.
Provider party_record(const Party& party, size_t i, uint32_t n) {
  Provider p = prov(0, 0, "t");
  p.peer_id = party.peers == Peers::kOwn ? kOwnPeer : peer(static_cast<uint8_t>(i + 1));
  if (party.peers == Peers::kEach) std::memcpy(p.peer_id.bytes.data() + 1, &n, sizeof n);
  p.root = digest(static_cast<uint8_t>(i + 1));
  std::memcpy(p.root.data() + 1, &n, sizeof n);
  return p;
}

uint64_t party_host(const Party& party, size_t i, uint32_t n) {
  if (party.peers == Peers::kOwn || party.hosts == Hosts::kReloaded) return ProviderStore::kLocal;
  return party.hosts == Hosts::kOne ? 1000 + i : (uint64_t{i + 1} << 32) + n;
}

// Every party's records are placed in turn, one per millisecond, each under a key of its own or
// all under `one_key`; then `newcomer` places one more, now, or reloaded from before them all.
struct ShareCase {
  const char* name;
  std::optional<GestureKey> one_key;
  std::vector<Party> parties;
  size_t newcomer;
  bool newcomer_older = false;
  // The party whose oldest record made room; none when the newcomer was refused.
  std::optional<size_t> gives;
  // Which of its records that is, when not its first: a PeerId's first host, with as many
  // records there as each of the others, keeps its records as the PeerId's own.
  uint32_t gives_record = 0;
};

GestureKey party_key(const ShareCase& c, size_t i, uint32_t n) {
  if (c.one_key) return *c.one_key;
  GestureKey key = place(0, 1);
  key.bytes[2] = static_cast<uint8_t>(i + 1);
  std::memcpy(key.bytes.data() + 3, &n, sizeof n);
  return key;
}

void place_party_record(ProviderStore& s, const ShareCase& c, size_t i, uint32_t n, Instant at) {
  const Party& party = c.parties[i];
  if (party.hosts == Hosts::kReloaded && party.peers != Peers::kOwn)
    s.restore({{party_key(c, i, n), party_record(party, i, n), std::nullopt, 0}}, 0, at);
  else
    s.put(party_key(c, i, n), party_record(party, i, n), at, party_host(party, i, n));
}

// Which records of each party the store holds.
std::vector<std::set<uint32_t>> held_by_party(const ProviderStore& s, size_t parties) {
  std::vector<std::set<uint32_t>> held(parties);
  for (const GestureKey& k : s.keys())
    for (const Stored& r : *s.records(k)) {
      uint32_t n;
      std::memcpy(&n, r.provider.root.data() + 1, sizeof n);
      held.at(r.provider.root[0] - 1).insert(n);
    }
  return held;
}

TEST(ProviderStore, APeersOrAHostsRecordsAreAllKeptWhileTheStoreHasRoom) {
  // As many as a member of a network of 16 is given by a node holding 5,000 recordings at 500
  // places, and more.
  for (const Party& party :
       {Party{Peers::kOne, Hosts::kOne, 2500}, Party{Peers::kOne, Hosts::kEach, 2500},
        Party{Peers::kEach, Hosts::kOne, 2500},
        Party{Peers::kOne, Hosts::kReloaded, ProviderStore::kMaxRecords}}) {
    SCOPED_TRACE(testing::Message() << int(party.peers) << " " << int(party.hosts));
    ShareCase c{"", std::nullopt, {party}, 0, false, std::nullopt};
    ProviderStore s(kOwnPeer);
    for (uint32_t n = 0; n < party.records; ++n)
      place_party_record(s, c, 0, n, kT0 + std::chrono::milliseconds(n));
    EXPECT_EQ(s.len(), party.records);
  }
}

// When the store or a key is full, the largest share of others' records (a PeerId's, or a
// network host's) gives up its oldest record first, so that a flood churns its own records while
// it holds more than anyone; shares no larger than `kLargeShare` (`kLargeShareUnderKey` under a
// key) give by age alone, so that a flood spread over forged hosts and PeerIds does not take the
// records of whoever holds more than one. This node's own records only make room for its own.
TEST(ProviderStore, WhenRoomMustBeMadeTheLargestShareGivesItsOldestFirst) {
  const size_t all = ProviderStore::kMaxRecords;
  const size_t key = ProviderStore::kMaxRecordsPerKey;
  const GestureKey at = place(7);
  const ShareCase cases[] = {
      {"a host's flood under many PeerIds gives first",
       std::nullopt,
       {{Peers::kOne, Hosts::kOne, 1500}, {Peers::kEach, Hosts::kOne, all - 1500}},
       0,
       false,
       1},
      {"and churns itself",
       std::nullopt,
       {{Peers::kOne, Hosts::kOne, 1500}, {Peers::kEach, Hosts::kOne, all - 1500}},
       1,
       false,
       1},
      {"a PeerId's flood from many hosts gives first",
       std::nullopt,
       {{Peers::kOne, Hosts::kOne, 1500}, {Peers::kOne, Hosts::kEach, all - 1500}},
       0,
       false,
       1,
       1},
      {"the largest share gives first, whoever's it is",
       std::nullopt,
       {{Peers::kOne, Hosts::kOne, 5000}, {Peers::kEach, Hosts::kOne, all - 5000}},
       1,
       false,
       0},
      {"reloaded records count toward their PeerId's share",
       std::nullopt,
       {{Peers::kOne, Hosts::kReloaded, 5000}, {Peers::kOne, Hosts::kOne, all - 5000}},
       1,
       false,
       0},
      {"a newcomer older than the largest share's oldest is refused",
       std::nullopt,
       {{Peers::kOne, Hosts::kOne, 1500}, {Peers::kEach, Hosts::kOne, all - 1500}},
       0,
       true,
       std::nullopt},
      {"small shares give by age: a flood over forged hosts and PeerIds",
       std::nullopt,
       {{Peers::kEach, Hosts::kEach, all - 10}, {Peers::kOne, Hosts::kOne, 10}},
       1,
       false,
       0},
      {"others' records make room for others'",
       std::nullopt,
       {{Peers::kOwn, Hosts::kOne, all - 5}, {Peers::kEach, Hosts::kOne, 5}},
       1,
       false,
       1},
      {"and for this node's own",
       std::nullopt,
       {{Peers::kEach, Hosts::kOne, 5}, {Peers::kOwn, Hosts::kOne, all - 5}},
       1,
       false,
       0},
      {"this node's own records make room only for its own",
       std::nullopt,
       {{Peers::kOwn, Hosts::kOne, all}, {Peers::kOne, Hosts::kOne, 0}},
       1,
       false,
       std::nullopt},
      {"own for own", std::nullopt, {{Peers::kOwn, Hosts::kOne, all}}, 0, false, 0},
      {"at a full key, a host's flood under many PeerIds gives first",
       at,
       {{Peers::kOne, Hosts::kOne, 30}, {Peers::kEach, Hosts::kOne, key - 30}},
       0,
       false,
       1},
      {"at a full key, a PeerId's flood from many hosts gives first",
       at,
       {{Peers::kOne, Hosts::kOne, 30}, {Peers::kOne, Hosts::kEach, key - 30}},
       0,
       false,
       1,
       1},
      {"at a full key, the largest share there gives first",
       at,
       {{Peers::kOne, Hosts::kOne, 200}, {Peers::kEach, Hosts::kOne, key - 200}},
       1,
       false,
       0},
      {"at a full key, small shares give by age",
       at,
       {{Peers::kEach, Hosts::kEach, key - 10}, {Peers::kOne, Hosts::kOne, 10}},
       1,
       false,
       0},
      {"at a full key, this node's own records make room only for its own",
       at,
       {{Peers::kOwn, Hosts::kOne, key}, {Peers::kEach, Hosts::kOne, 0}},
       1,
       false,
       std::nullopt},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on its own: a failed assertion ends only its case.
    [&] {
      ProviderStore s(kOwnPeer);
      Instant t = kT0;
      for (size_t i = 0; i < c.parties.size(); ++i)
        for (uint32_t n = 0; n < c.parties[i].records; ++n) {
          place_party_record(s, c, i, n, t);
          t += 1ms;
        }
      ASSERT_EQ(s.len(), c.one_key ? key : all);
      const uint32_t next = static_cast<uint32_t>(c.parties[c.newcomer].records);
      if (c.newcomer_older)
        s.restore({{party_key(c, c.newcomer, next),
                    party_record(c.parties[c.newcomer], c.newcomer, next), std::nullopt, 10}},
                  0, t);
      else
        place_party_record(s, c, c.newcomer, next, t);

      EXPECT_EQ(s.len(), c.one_key ? key : all);
      const auto held = held_by_party(s, c.parties.size());
      for (size_t i = 0; i < c.parties.size(); ++i) {
        SCOPED_TRACE(i);
        const bool taken = c.gives.has_value();
        EXPECT_EQ(held[i].size(),
                  c.parties[i].records - (c.gives == i) + (taken && i == c.newcomer));
        if (c.gives == i) {
          for (uint32_t n = 0; n <= c.gives_record; ++n)
            EXPECT_EQ(held[i].contains(n), n != c.gives_record) << "not its oldest but " << n;
        }
        if (i == c.newcomer) {
          EXPECT_EQ(held[i].contains(next), taken);
        }
      }
    }();
  }
}

// The record that makes room for a newcomer from `source` in a full store, or under the full key
// `under`, as described: count every share of others' records there, a host's, and a PeerId's of
// its records but those of its main part (of its parts from network hosts the largest, of equal
// ones the one holding the oldest record); the largest share (of equal ones a host's, then the
// one whose record to give is oldest) gives when it is large, or else the oldest of others'
// records goes. A host's share gives its oldest; a PeerId's the oldest its newcomer's host placed
// in it, else the oldest of its next largest part, else of its reloaded rows.
std::optional<std::pair<GestureKey, Stored>> victim_model(const ProviderStore& s, const PeerId& own,
                                                          std::optional<GestureKey> under,
                                                          uint64_t source) {
  using Record = std::pair<const GestureKey*, const Stored*>;
  const auto older = [](const Record& a, const Record& b) {
    return std::tie(a.second->stored_at, a.second->serial) <
           std::tie(b.second->stored_at, b.second->serial);
  };
  struct Part {
    std::vector<Record> records;
    Record oldest() const {
      return *std::min_element(records.begin(), records.end(),
                               [](const Record& a, const Record& b) {
                                 return std::tie(a.second->stored_at, a.second->serial) <
                                        std::tie(b.second->stored_at, b.second->serial);
                               });
    }
  };
  struct Share {
    size_t size = 0;
    bool of_peer = false;
    Record gives;
  };
  const std::vector<GestureKey> keys = under ? std::vector{*under} : s.keys();
  std::unordered_map<PeerId, std::map<uint64_t, Part>> by_peer;
  std::unordered_map<uint64_t, Part> hosts;
  Part others;
  for (const GestureKey& k : keys)
    for (const Stored& r : *s.records(k)) {
      if (r.provider.peer_id == own) continue;
      others.records.push_back({&k, &r});
      by_peer[r.provider.peer_id][r.source].records.push_back({&k, &r});
      if (r.source != ProviderStore::kLocal) hosts[r.source].records.push_back({&k, &r});
    }
  std::vector<Share> shares;
  for (const auto& [host, part] : hosts)
    shares.push_back({part.records.size(), false, part.oldest()});
  for (const auto& [peer, parts] : by_peer) {
    // Its parts from network hosts, the main one last.
    std::vector<std::pair<uint64_t, const Part*>> ranked;
    size_t size = 0;
    for (const auto& [host, part] : parts) {
      size += part.records.size();
      if (host != ProviderStore::kLocal) ranked.push_back({host, &part});
    }
    std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
      if (a.second->records.size() != b.second->records.size())
        return a.second->records.size() < b.second->records.size();
      return older(b.second->oldest(), a.second->oldest());
    });
    const size_t counted = size - (ranked.empty() ? 0 : ranked.back().second->records.size());
    if (counted == 0) continue;
    Record gives = ranked.size() >= 2 ? ranked[ranked.size() - 2].second->oldest()
                                      : parts.at(ProviderStore::kLocal).oldest();
    for (const auto& [host, part] : ranked)
      if (host == source && source != ProviderStore::kLocal) gives = part->oldest();
    shares.push_back({counted, true, gives});
  }
  const Share* largest = nullptr;
  for (const Share& share : shares)
    if (!largest || share.size > largest->size ||
        (share.size == largest->size &&
         (share.of_peer != largest->of_peer ? !share.of_peer : older(share.gives, largest->gives))))
      largest = &share;
  const size_t large = under ? ProviderStore::kLargeShareUnderKey : ProviderStore::kLargeShare;
  std::optional<Record> gives;
  if (largest && largest->size > large)
    gives = largest->gives;
  else if (!others.records.empty())
    gives = others.oldest();
  if (!gives) return std::nullopt;
  return std::pair{*gives->first, *gives->second};
}

TEST(ProviderStore, TheRecordThatMakesRoomAgreesWithAPlainCountOverRandomStores) {
  // Parties: 0 one PeerId from one host, 1 one PeerId from many hosts, 2 many PeerIds from one
  // host, 3 reloaded rows of one PeerId, 4 strangers of a record each, 5 this node, 6 party 2's
  // host naming party 0's PeerId. Each places and refreshes records numbered below
  // `records_each`, under a key of their own or under one of a few keys.
  struct Round {
    uint32_t keys;  // 0: a key per record
    uint32_t records_each;
    size_t ops;
  };
  const Round rounds[] = {{0, 1400, 20'000}, {3, 180, 6000}};
  std::mt19937 rng(17);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  const PeerId own = kOwnPeer;
  for (const Round& round : rounds) {
    SCOPED_TRACE(testing::Message() << round.keys << " keys");
    const auto key_of = [&](uint32_t party, uint32_t n) {
      GestureKey k = place(0, 2);
      if (round.keys > 0) {
        k.bytes[3] = static_cast<uint8_t>(n % round.keys);
      } else {
        k.bytes[2] = static_cast<uint8_t>(party + 1);
        std::memcpy(k.bytes.data() + 3, &n, sizeof n);
      }
      return k;
    };
    const auto record = [&](uint32_t party, uint32_t n) {
      Provider p = prov(0, 0, "t");
      p.peer_id = party == 5 ? own : party == 6 ? peer(1) : peer(static_cast<uint8_t>(party + 1));
      if (party == 2 || party == 4) std::memcpy(p.peer_id.bytes.data() + 1, &n, sizeof n);
      p.root = digest(static_cast<uint8_t>(party + 1));
      std::memcpy(p.root.data() + 1, &n, sizeof n);
      return p;
    };
    ProviderStore s(own);
    Instant now = kT0;
    uint32_t stranger = 0;
    size_t checked = 0;
    for (size_t op = 0; op < round.ops; ++op) {
      SCOPED_TRACE(testing::Message() << "op " << op);
      now += std::chrono::milliseconds(pick(3));
      const uint32_t weights[] = {18, 16, 16, 10, 22, 2, 16};
      uint32_t party = 0;
      for (uint32_t w = pick(100); w >= weights[party]; ++party)
        w -= weights[party];
      const uint32_t n = party == 4 ? stranger++ : pick(round.records_each);
      const GestureKey k = key_of(party, n);
      const uint64_t host = party == 0                 ? 7
                            : party == 2 || party == 6 ? 8
                            : party == 1               ? 1000 + pick(500)
                                                       : 9000 + n;
      if (party == 3)
        s.restore({{k, record(party, n), std::nullopt, pick(3)}}, 0, now);
      else
        s.put(k, record(party, n), now, party == 5 ? ProviderStore::kLocal : host);

      if (op % 100 != 99) continue;
      // A newcomer makes room: under a key of its own in a full store, or under a full key. It
      // comes from a new host, or from a host that placed records already, under other PeerIds.
      const uint32_t m = stranger++;
      const uint64_t hosts[] = {9000 + m, 8, 1000 + pick(500), 7};
      const uint64_t from = hosts[pick(4)];
      std::optional<GestureKey> under;
      if (round.keys > 0) {
        under = key_of(4, m);
        if (s.records(*under)->size() < ProviderStore::kMaxRecordsPerKey) continue;
      } else if (s.len() < ProviderStore::kMaxRecords) {
        continue;
      }
      const auto expected = victim_model(s, own, under, from);
      ASSERT_TRUE(expected);
      const size_t before = s.len();
      s.put(key_of(4, m), record(4, m), now, from);
      ASSERT_EQ(s.len(), before);
      const auto* left = s.records(expected->first);
      ASSERT_TRUE(left == nullptr || std::none_of(left->begin(), left->end(), [&](const Stored& r) {
                    return r.serial == expected->second.serial;
                  }));
      ++checked;
    }
    EXPECT_GT(checked, 40u);
  }
}

}  // namespace
}  // namespace mirvel::dht
