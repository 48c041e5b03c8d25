/*
 * Tests the DHT routing table against fixed scenarios and then against a plain model. Peers are
 * built so that their node keys fall at chosen distances from our own key, and the scenarios check
 * refusal of our own key, hearsay versus direct observation, trimming to 48 records by distance,
 * verified marks, strike and quarantine timing, and the day-old cutoff of snapshots and restores.
 * The last test drives the table and Model with the same random operations and requires them to
 * agree after every step.
 */
#include "dht/table.h"

#include <gtest/gtest.h>

#include "dht/support/print.h"

#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "base/key.h"

namespace mirvel::dht {
namespace {

using namespace std::chrono_literals;

// Far enough from the clock's origin that a day-old record can be placed in time.
const Instant kT0 = Instant(1'000'000s);

// A peer whose node key lies `code` away from the zero key's codes: byte 0 of the PeerId becomes
// key byte 1, so 0x01 is distance 1, 0x02 distance 2, 0x03 distance 3. `tag` lands beyond the
// 16 bytes the node key takes, so peers of one code share a node key and tie exactly.
PeerId peer(uint8_t code, uint16_t tag) {
  PeerId p;
  // Only byte 0 feeds a key byte that varies, so all peers given one code have one node key and
  // differ from each other only by tag.
  p.bytes[0] = code;
  p.bytes[30] = static_cast<uint8_t>(tag >> 8);
  p.bytes[31] = static_cast<uint8_t>(tag);
  return p;
}

// Tag 0xffff keeps our own id apart from every test peer, whose tags stay far below it.
const PeerId kMe = peer(0, 0xffff);
// Every distance and ordering in these tests is measured from this key.
const GestureKey kOwnKey = node_key(kMe);

SocketAddr addr(uint8_t last, uint16_t port = 9041) {
  return SocketAddr::v4({10, 0, 0, last}, port);
}

PeerRecord rec(const PeerId& p, const SocketAddr& a, Instant seen) {
  // heard_directly is left at its default; the table sets it itself, as the model's hear_of and
  // observe both show.
  return {seen, a, p, node_key(p)};
}

// Order is kept, so comparing these lists checks the table's ordering as well as its members.
std::vector<PeerId> peers_of(const std::vector<PeerRecord>& rs) {
  std::vector<PeerId> out;
  for (const auto& r : rs)
    out.push_back(r.peer);
  return out;
}

TEST(NodeKey, PlacesThePeerIdPrefixAfterTheVersionByte) {
  PeerId p;
  for (size_t i = 0; i < 32; ++i)
    p.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  const GestureKey k = node_key(p);
  // The table-side key begins with 0x20, then copies the first 16 PeerId bytes; the bytes after
  // that stay zero here.
  EXPECT_EQ(k.bytes[0], 0x20);
  for (size_t i = 0; i < 16; ++i)
    EXPECT_EQ(k.bytes[1 + i], p.bytes[i]) << i;
  EXPECT_EQ(k.bytes[17], 0);
  EXPECT_EQ(k.bytes[18], 0);
  EXPECT_EQ(k.bytes[19], 0);
  EXPECT_EQ(key::key_distance(node_key(peer(0x03, 1)), kOwnKey), 3u);
  EXPECT_EQ(key::key_distance(node_key(peer(0x11, 1)), kOwnKey), 2u);
}

TEST(RoutingTable, OwnKeyIsNeverRecordedNorTouchesStrikes) {
  RoutingTable t(kOwnKey);
  t.unresponsive(kMe, kT0);
  t.observe(rec(kMe, addr(1), kT0));
  t.hear_of(rec(kMe, addr(1), kT0), kT0);
  // Another peer carrying our key is refused as well: the key is what places a record.
  t.observe({kT0, addr(2), peer(1, 1), kOwnKey});
  EXPECT_EQ(t.len(), 0u);
  EXPECT_FALSE(t.is_verified(kMe));
  // Records for our own id are refused, yet unresponsive still counts a strike against it.
  ASSERT_NE(t.strike(kMe), nullptr);
  EXPECT_EQ(t.strike(kMe)->count, 1);
}

TEST(RoutingTable, HearsayNeverMovesAKnownPeerButObserveRefreshesInPlace) {
  RoutingTable t(kOwnKey);
  const PeerId a = peer(2, 1), b = peer(1, 2), c = peer(3, 3);
  t.hear_of(rec(a, addr(1), kT0), kT0);
  t.hear_of(rec(b, addr(2), kT0), kT0);
  t.hear_of(rec(c, addr(3), kT0), kT0);
  const std::vector<PeerRecord> before = t.records();

  // Another address, another key, a later time: all ignored for a known peer.
  t.hear_of(rec(a, addr(9), kT0 + 5s), kT0 + 5s);
  // Even a changed key does not replace a known peer's record on hearsay.
  t.hear_of({kT0 + 5s, addr(9), a, node_key(peer(1, 0))}, kT0 + 5s);
  EXPECT_EQ(t.records(), before);
  EXPECT_FALSE(t.is_verified(a));

  t.observe(rec(a, addr(7), kT0 + 9s));
  // The refreshed record keeps position 0 rather than moving to the end.
  EXPECT_EQ(peers_of(t.records()), (std::vector<PeerId>{a, b, c}));
  EXPECT_EQ(t.records()[0].addr, addr(7));
  EXPECT_EQ(t.records()[0].seen, kT0 + 9s);
  EXPECT_TRUE(t.records()[0].heard_directly);
  EXPECT_TRUE(t.is_verified(a));
  EXPECT_EQ(t.last_seen(a), kT0 + 9s);
  EXPECT_EQ(t.last_seen(peer(7, 7)), std::nullopt);
}

TEST(RoutingTable, FortyNinthRecordDropsTheLastAppendedAmongTheFarthest) {
  // 48 records alternating distance 2 and 1, tags 0..47 in that order.
  auto fill = [](RoutingTable& t) {
    for (uint16_t i = 0; i < 48; ++i)
      t.hear_of(rec(peer(i % 2 == 0 ? 2 : 1, i), addr(1), kT0), kT0);
  };
  struct Case {
    const char* name;
    uint8_t code;  // distance of the 49th
    bool observed;
    PeerId dropped;
  };
  // With a 49th record the table keeps the 48 nearest, ties by position: a code-2 newcomer is the
  // last-appended farthest and goes; a code-1 newcomer stays and peer(2, 46), the last distance-2
  // record, goes.
  const Case cases[] = {
      {"tie with the farthest: the newcomer goes", 2, false, peer(2, 100)},
      {"farther than all: the newcomer goes", 3, false, peer(3, 100)},
      {"nearer: the last-appended farthest goes", 1, false, peer(2, 46)},
      {"observed and farthest: goes, keeps its mark", 2, true, peer(2, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingTable t(kOwnKey);
    fill(t);
    // No trim yet: 48 records stay in insertion order.
    EXPECT_EQ(t.records()[0].peer, peer(2, 0));
    EXPECT_EQ(t.records()[1].peer, peer(1, 1));
    const PeerRecord r = rec(peer(c.code, 100), addr(2), kT0 + 1s);
    if (c.observed)
      t.observe(r);
    else
      t.hear_of(r, kT0 + 1s);
    ASSERT_EQ(t.len(), 48u);
    // After a trim the list stands in distance order, ties in their former order.
    std::vector<PeerId> expected;
    for (uint16_t i = 1; i < 48; i += 2)
      expected.push_back(peer(1, i));
    if (c.code == 1) expected.push_back(peer(1, 100));
    for (uint16_t i = 0; i < 48; i += 2)
      expected.push_back(peer(2, i));
    if (c.code == 2) expected.push_back(peer(2, 100));
    std::erase(expected, c.dropped);
    EXPECT_EQ(peers_of(t.records()), expected);
    // A verified peer that lost its record keeps its mark while the marks are fewer than the
    // records.
    EXPECT_EQ(t.is_verified(peer(c.code, 100)), c.observed);
  }
}

TEST(RoutingTable, VerifiedMarksWithoutRecordsGoOnceTheyOutnumberTheRecords) {
  RoutingTable t(kOwnKey);
  // 48 observed peers at distance 1, then a 49th observed one farther away: it is trimmed, the
  // marks outnumber the records, and the mark without a record goes.
  for (uint16_t i = 0; i < 48; ++i)
    t.observe(rec(peer(1, i), addr(1), kT0));
  t.observe(rec(peer(2, 0), addr(1), kT0));
  EXPECT_EQ(t.len(), 48u);
  // 49 marks against 48 records triggers the sweep, leaving exactly the 48 peers that still hold
  // records.
  EXPECT_EQ(t.verified_count(), 48u);
  EXPECT_FALSE(t.is_verified(peer(2, 0)));
  EXPECT_TRUE(t.unverified().empty());
}

TEST(RoutingTable, NearestAndUnverifiedOrder) {
  RoutingTable t(kOwnKey);
  t.hear_of(rec(peer(3, 0), addr(1), kT0), kT0);
  t.hear_of(rec(peer(1, 1), addr(1), kT0), kT0);
  t.hear_of(rec(peer(3, 2), addr(1), kT0), kT0);
  t.hear_of(rec(peer(1, 3), addr(1), kT0), kT0);
  t.observe(rec(peer(2, 4), addr(1), kT0));
  EXPECT_TRUE(t.nearest(kOwnKey, 0).empty());
  EXPECT_EQ(peers_of(t.nearest(kOwnKey, 100)),
            (std::vector<PeerId>{peer(1, 1), peer(1, 3), peer(2, 4), peer(3, 0), peer(3, 2)}));
  EXPECT_EQ(peers_of(t.nearest(kOwnKey, 3)),
            (std::vector<PeerId>{peer(1, 1), peer(1, 3), peer(2, 4)}));
  // Towards the code 3 keys, ties again in list order.
  EXPECT_EQ(peers_of(t.nearest(node_key(peer(3, 9)), 2)),
            (std::vector<PeerId>{peer(3, 0), peer(3, 2)}));
  // Unverified comes back in distance order from our key, not insertion order, and leaves out the
  // observed peer(2, 4).
  EXPECT_EQ(peers_of(t.unverified()),
            (std::vector<PeerId>{peer(1, 1), peer(1, 3), peer(3, 0), peer(3, 2)}));
}

// One moment of a timeline: what happens `at` after kT0, checks included.
struct Step {
  // Offset from kT0 at which the step runs.
  Duration at;
  std::function<void(RoutingTable&, Instant)> run;
};

void run_timeline(const std::vector<Step>& steps) {
  // Each timeline starts from an empty table, so its steps see only its own history.
  RoutingTable t(kOwnKey);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(
        fmt::format("step {} at +{} ms", i,
                    std::chrono::duration_cast<std::chrono::milliseconds>(steps[i].at).count()));
    steps[i].run(t, kT0 + steps[i].at);
  }
}

const PeerId kP = peer(1, 1);

TEST(RoutingTable, StrikesAndQuarantine) {
  auto seen = [](RoutingTable& t, Instant now) { t.observe(rec(kP, addr(1), now)); };
  auto strike = [](RoutingTable& t, Instant now) { t.unresponsive(kP, now); };
  auto expect = [](bool quarantined, bool recorded, bool verified) {
    return [=](RoutingTable& t, Instant now) {
      EXPECT_EQ(t.is_quarantined(kP, now), quarantined);
      EXPECT_EQ(t.last_seen(kP).has_value(), recorded);
      EXPECT_EQ(t.is_verified(kP), verified);
    };
  };
  auto hear = [](bool taken) {
    return [=](RoutingTable& t, Instant now) {
      t.hear_of(rec(kP, addr(2), now), now);
      EXPECT_EQ(t.last_seen(kP).has_value(), taken);
    };
  };

  // Strikes at 1s and 2s start the quarantine at 2s; at 2s + 599.9s only 599 whole seconds have
  // passed, and at 602s the full 600 lift it, yet the dropped record returns only through later
  // hearsay.
  SCOPED_TRACE("two strikes quarantine; the boundary is 600 whole seconds");
  run_timeline({
      {0s, seen},
      {1s, strike},
      {1s, expect(false, true, true)},
      {2s, strike},
      {2s, expect(true, false, false)},
      {3s, hear(false)},
      {2s + 599'900ms, expect(true, false, false)},
      {602s, expect(false, false, false)},
      {602s, hear(true)},
  });
  SCOPED_TRACE("an answer in between makes the next strike a first one again");
  run_timeline({
      {0s, seen},
      {1s, strike},
      {2s, seen},
      {3s, strike},
      {3s, expect(false, true, true)},
  });
  // Quarantine starts with the second strike at 10s, so 609s is 599 seconds in and 610s ends it;
  // the strike at 611s sweeps the expired entry first, so 611s and 612s count as a fresh first and
  // second strike.
  SCOPED_TRACE("a third strike does not move the start; observe ends a quarantine at once");
  run_timeline({
      {0s, seen},
      {0s, strike},
      {10s, strike},
      {500s, strike},
      {609s, expect(true, false, false)},
      {610s, expect(false, false, false)},
      {610s, hear(true)},
      {611s, strike},
      {612s, strike},
      {612s, expect(true, false, false)},
      {613s, seen},
      {613s, expect(false, true, true)},
  });
  SCOPED_TRACE("a single strike lapses after an hour without another");
  // The second strike at 3599s is 3599 seconds after the first, under the hour, so it quarantines.
  run_timeline({
      {0s, seen},
      {0s, strike},
      {3599s, strike},
      {3599s, expect(true, false, false)},
  });
  // At 3600s the first strike has lapsed and is swept before counting, so this one is a first
  // strike again.
  run_timeline({
      {0s, seen},
      {0s, strike},
      {3600s, strike},
      {3600s, expect(false, true, true)},
      {3600s, [](RoutingTable& t, Instant) { EXPECT_EQ(t.strike(kP)->count, 1); }},
  });
}

TEST(RoutingTable, StrikeMapIsBoundedAndSweptOldestFirst) {
  RoutingTable t(kOwnKey);
  const size_t n = RoutingTable::kMaxStrikes + 10;
  for (size_t i = 0; i < n; ++i)
    t.unresponsive(peer(0x40, static_cast<uint16_t>(i)), kT0 + std::chrono::milliseconds(i));
  EXPECT_EQ(t.strike_count(), RoutingTable::kMaxStrikes);
  EXPECT_EQ(t.strike(peer(0x40, 9)), nullptr);
  EXPECT_NE(t.strike(peer(0x40, 10)), nullptr);
  // An hour later every single strike has lapsed; expired quarantines go too.
  t.unresponsive(kP, kT0 + 3700s);
  t.unresponsive(kP, kT0 + 3700s);
  t.unresponsive(peer(2, 2), kT0 + 4400s);
  EXPECT_EQ(t.strike_count(), 1u);
  EXPECT_NE(t.strike(peer(2, 2)), nullptr);
}

TEST(RoutingTable, SnapshotKeepsWhatIsYoungerThanADaySortedByKeyThenPeer) {
  RoutingTable t(kOwnKey);
  const Instant now = kT0 + 100'000s;
  // 86399.9 seconds truncates to age 86399 and is kept, while exactly 86400 below is dropped.
  t.hear_of(rec(peer(3, 1), addr(1), now - 86399'900ms), now);
  t.hear_of(rec(peer(1, 2), addr(2), now - 86400s), now);
  t.hear_of(rec(peer(1, 1), addr(3), now - 5s), now);
  t.observe(rec(peer(2, 0), addr(4), now + 3s));  // seen "after" now counts as age 0
  // Rows sort by key before peer, so this peer(1, 0) row carrying a code-4 key comes last.
  t.hear_of({now - 7s, addr(5), peer(1, 0), node_key(peer(4, 0))}, now);
  const std::vector<ContactRow> rows = t.snapshot(now);
  const std::vector<ContactRow> expected = {
      {node_key(peer(1, 1)), peer(1, 1), addr(3), 5},
      {node_key(peer(2, 0)), peer(2, 0), addr(4), 0},
      {node_key(peer(3, 1)), peer(3, 1), addr(1), 86399},
      {node_key(peer(4, 0)), peer(1, 0), addr(5), 7},
  };
  EXPECT_EQ(rows, expected);
}

TEST(RoutingTable, RestoreDatesRowsBackAndSkipsDayOldOnes) {
  struct Case {
    const char* name;
    uint64_t age;
    uint64_t elapsed;
    Instant now;
    std::optional<Instant> seen;  // none: skipped
  };
  const Instant now = kT0 + 100'000s;
  // The record's seen time is now minus age plus elapsed, in seconds; a total of 86400 or more is
  // skipped, and the sums near UINT64_MAX must not wrap into a small, kept age.
  const Case cases[] = {
      {"total 86399 is kept", 86000, 399, now, now - 86399s},
      {"total 86400 is skipped", 86000, 400, now, std::nullopt},
      {"elapsed saturates", 5, UINT64_MAX, now, std::nullopt},
      {"age saturates", UINT64_MAX, 1, now, std::nullopt},
      {"before the clock's origin falls back to now", 100, 0, Instant(10s), Instant(10s)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingTable t(kOwnKey);
    const uint64_t n =
        t.restore({{node_key(peer(1, 1)), peer(1, 1), addr(1), c.age}}, c.elapsed, c.now);
    EXPECT_EQ(n, c.seen ? 1u : 0u);
    EXPECT_EQ(t.last_seen(peer(1, 1)), c.seen);
    EXPECT_FALSE(t.is_verified(peer(1, 1)));
  }
}

TEST(RoutingTable, RestoreCountsOnlyRowsThatGrowTheTable) {
  RoutingTable t(kOwnKey);
  // 47 distance-1 records leave room for exactly one more before trimming starts.
  for (uint16_t i = 0; i < 47; ++i)
    t.hear_of(rec(peer(1, i), addr(1), kT0), kT0);
  t.unresponsive(peer(2, 5), kT0);
  t.unresponsive(peer(2, 5), kT0);
  std::vector<ContactRow> rows = {
      {node_key(peer(2, 1)), peer(2, 1), addr(1), 0},        // taken: 48
      {node_key(peer(1, 9)), peer(2, 1), addr(2), 0},        // same peer, other key: refused
      {node_key(peer(3, 1)), peer(3, 1), addr(1), 0},        // appended, trimmed at once
      {node_key(peer(1, 60)), peer(1, 60), addr(1), 0},      // in, but another goes
      {node_key(peer(2, 5)), peer(2, 5), addr(1), 0},        // quarantined
      {kOwnKey, peer(1, 70), addr(1), 0},                    // our own key
      {node_key(peer(1, 61)), peer(1, 61), addr(1), 90000},  // too old
  };
  // Only peer(2, 1) grows the table, 47 to 48; peer(3, 1) is trimmed at once and peer(1, 60)
  // enters by pushing out another, so neither raises the count.
  EXPECT_EQ(t.restore(std::move(rows), 0, kT0), 1u);
  EXPECT_EQ(t.len(), 48u);
  EXPECT_TRUE(t.last_seen(peer(1, 60)).has_value());
  // peer(1, 60) is nearer than peer(2, 1), the only distance-2 record, so that record was the one
  // trimmed.
  EXPECT_FALSE(t.last_seen(peer(2, 1)).has_value());
}

// ---------------------------------------------------------------------------------------------
// Against a model written straight from the rules: selection by (distance, position) instead of
// sorting, ordered containers, time in integer milliseconds.

struct Model {
  struct Strike {
    // Milliseconds after kT0 at which quarantine began; empty while not quarantined.
    std::optional<int64_t> since;
    // Capped at 255 in unresponsive.
    int count = 0;
    // Time of the latest strike, used to lapse a single strike after an hour.
    int64_t last = 0;
  };
  std::vector<PeerRecord> recs;
  std::map<PeerId, Strike> strikes;
  std::set<PeerId> verified;

  // Relative to kT0, so an Instant before kT0 comes out negative.
  static int64_t ms(Instant t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - kT0).count();
  }
  static int64_t secs(int64_t later, int64_t earlier) {
    // Whole seconds, truncated, and 0 when later is not after earlier; this is why a seen time in
    // the future has age 0.
    return later > earlier ? (later - earlier) / 1000 : 0;
  }

  std::vector<PeerRecord> nearest(const GestureKey& target, size_t n) const {
    std::vector<bool> taken(recs.size());
    std::vector<PeerRecord> out;
    while (out.size() < n && out.size() < recs.size()) {
      size_t best = recs.size();
      for (size_t i = 0; i < recs.size(); ++i) {
        if (taken[i]) continue;
        // Strict less-than keeps the earliest position among equal distances, giving the stable
        // tie order the table must match.
        if (best == recs.size() ||
            key::key_distance(target, recs[i].key) < key::key_distance(target, recs[best].key))
          best = i;
      }
      taken[best] = true;
      out.push_back(recs[best]);
    }
    return out;
  }
  void trim_and_forget() {
    // Trimming reuses nearest, so the survivors come out in distance order with ties by former
    // position.
    if (recs.size() > 48) recs = nearest(kOwnKey, 48);
    // Marks are swept only once they outnumber records; then every mark without a record is
    // dropped.
    if (verified.size() > recs.size()) {
      std::set<PeerId> keep;
      for (const PeerId& p : verified)
        for (const auto& r : recs)
          if (r.peer == p) keep.insert(p);
      verified = keep;
    }
  }
  bool quarantined(const PeerId& p, Instant now) const {
    auto it = strikes.find(p);
    // Quarantined while fewer than 600 whole seconds have passed since it began.
    return it != strikes.end() && it->second.since && secs(ms(now), *it->second.since) < 600;
  }
  void observe(PeerRecord r) {
    if (r.key == kOwnKey) return;
    // A direct answer wipes the peer's strikes and any quarantine at once.
    strikes.erase(r.peer);
    verified.insert(r.peer);
    r.heard_directly = true;
    bool found = false;
    for (auto& x : recs) {
      // A match needs both key and peer, so only the record holding the same key is refreshed.
      if (x.key == r.key && x.peer == r.peer) {
        x.seen = r.seen;
        x.addr = r.addr;
        x.heard_directly = true;
        found = true;
        break;
      }
    }
    if (!found) recs.push_back(r);
    trim_and_forget();
  }
  void hear_of(PeerRecord r, Instant now) {
    if (r.key == kOwnKey) return;
    // Any record of the peer blocks hearsay, whatever key the new record carries.
    for (const auto& x : recs)
      if (x.peer == r.peer) return;
    if (quarantined(r.peer, now)) return;
    r.heard_directly = false;
    recs.push_back(r);
    trim_and_forget();
  }
  std::vector<ContactRow> snapshot(Instant now) const {
    std::vector<ContactRow> rows;
    for (const auto& r : recs) {
      const int64_t age = secs(ms(now), ms(r.seen));
      if (age < 86400) rows.push_back({r.key, r.peer, r.addr, static_cast<uint64_t>(age)});
    }
    std::sort(rows.begin(), rows.end(), [](const ContactRow& a, const ContactRow& b) {
      return std::tie(a.key, a.peer) < std::tie(b.key, b.peer);
    });
    return rows;
  }
  uint64_t restore(const std::vector<ContactRow>& rows, uint64_t elapsed, Instant now) {
    uint64_t grown = 0;
    for (const auto& row : rows) {
      // The first two checks bound each term below 86400 before they are added, so the sum cannot
      // overflow; age UINT64_MAX or elapsed UINT64_MAX is rejected before addition.
      if (row.age >= 86400 || elapsed >= 86400 || row.age + elapsed >= 86400) continue;
      const size_t before = recs.size();
      hear_of({now - std::chrono::seconds(row.age + elapsed), row.addr, row.peer, row.key}, now);
      // Counts only a net growth of the list; a row that enters while another is trimmed adds
      // nothing.
      grown += recs.size() > before;
    }
    return grown;
  }
  void unresponsive(const PeerId& p, Instant now) {
    const int64_t t = ms(now);
    for (auto it = strikes.begin(); it != strikes.end();) {
      const Strike& s = it->second;
      // Expired entries are swept before the new strike is counted: quarantines after 600 seconds,
      // single strikes after 3600 seconds since the last.
      const bool gone = s.since ? secs(t, *s.since) >= 600 : secs(t, s.last) >= 3600;
      it = gone ? strikes.erase(it) : std::next(it);
    }
    Strike& s = strikes[p];
    s.count = std::min(s.count + 1, 255);
    s.last = t;
    // since is set only once, so further strikes during a quarantine do not move its start.
    if (s.count >= 2 && !s.since) {
      s.since = t;
      std::vector<PeerRecord> kept;
      for (const auto& r : recs)
        if (r.peer != p) kept.push_back(r);
      recs = kept;
      verified.erase(p);
    }
  }
};

TEST(RoutingTableProperty, RandomOperationsMatchTheModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // 90 peers on 6 node keys (many exact ties), plus ourselves.
    const uint8_t codes[] = {0x01, 0x02, 0x11, 0x03, 0x21, 0x10};
    std::vector<PeerId> pool;
    for (uint16_t i = 0; i < 90; ++i)
      pool.push_back(peer(codes[i % 6], i));
    pool.push_back(kMe);
    // Keys that can be swapped onto a record: our own key, and keys that may not belong to the
    // record's peer.
    std::vector<GestureKey> odd_keys = {kOwnKey, node_key(peer(0x05, 0)), node_key(peer(0x01, 0))};
    // Step sizes sit on the 1-second, 600-second and hour boundaries the rules depend on.
    const Duration steps[] = {0ms, 1ms, 999ms, 1s, 100s, 599s, 600s, 3000s};

    RoutingTable t(kOwnKey);
    Model m;
    Instant now = kT0;
    for (int step = 0; step < 4000; ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      const PeerId& p = pool[pick(pool.size())];
      const SocketAddr a = addr(static_cast<uint8_t>(pick(3)));
      // Out of 11: three observe, three hearsay, two strikes, one restore and two time advances.
      switch (pick(11)) {
        case 0:
        case 1:
        case 2:
          t.observe(rec(p, a, now));
          m.observe(rec(p, a, now));
          break;
        case 3:
        case 4:
        case 5: {
          PeerRecord r = rec(p, a, now - std::chrono::seconds(pick(50)));
          if (pick(8) == 0) r.key = odd_keys[pick(odd_keys.size())];
          // The table must overwrite whatever heard_directly the caller passed.
          r.heard_directly = pick(2) == 0;  // must be ignored
          t.hear_of(r, now);
          m.hear_of(r, now);
          break;
        }
        case 6:
        case 7:
          t.unresponsive(p, now);
          m.unresponsive(p, now);
          break;
        case 8: {
          std::vector<ContactRow> rows;
          for (size_t i = pick(4); i > 0; --i) {
            const PeerId& q = pool[pick(pool.size())];
            rows.push_back({pick(8) == 0 ? odd_keys[pick(odd_keys.size())] : node_key(q), q, a,
                            pick(3) == 0 ? UINT64_MAX - pick(2) : pick(90'000)});
          }
          const uint64_t elapsed = pick(4) == 0 ? UINT64_MAX : pick(1000);
          ASSERT_EQ(t.restore(rows, elapsed, now), m.restore(rows, elapsed, now));
          break;
        }
        default:
          now += steps[pick(std::size(steps))];
      }
      // Records are compared in full, order and heard_directly included, after every step.
      ASSERT_EQ(t.records(), m.recs);
      ASSERT_LE(t.verified_count(), RoutingTable::kCapacity);
      for (const PeerId& q : pool) {
        ASSERT_EQ(t.is_verified(q), m.verified.contains(q));
        ASSERT_EQ(t.is_quarantined(q, now), m.quarantined(q, now));
      }
      if (step % 7 == 0) {
        const GestureKey target = node_key(pool[pick(pool.size())]);
        // n can be 0 and can exceed the 48 records, covering both ends of nearest.
        const size_t n = pick(60);
        ASSERT_EQ(t.nearest(target, n), m.nearest(target, n));
        std::vector<PeerRecord> unverified;
        // The expected unverified list is the model's records in distance order from our key, less
        // the verified peers.
        for (const auto& r : m.nearest(kOwnKey, 48))
          if (!m.verified.contains(r.peer)) unverified.push_back(r);
        ASSERT_EQ(t.unverified(), unverified);
        ASSERT_EQ(t.snapshot(now), m.snapshot(now));
      }
    }
  }
}

}  // namespace
}  // namespace mirvel::dht
