#include "dht/store.h"

#include <gtest/gtest.h>

#include "dht/support/print.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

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

}  // namespace
}  // namespace mirvel::dht
