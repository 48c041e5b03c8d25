/*
 * Tests for Leaf, a table of peers met at one place (the GestureKey given at construction) that
 * never includes the local PeerId. observe admits or updates members from direct contact (no age)
 * or reported rosters (with an age), touch and refresh update known members, expect arms join
 * probes that due_joins hands out on a schedule, and evict_stale drops members not heard from for
 * longer than a limit. Each timeline test feeds one Leaf a list of Steps at offsets from kT0, so
 * earlier steps leave the state that later checks read.
 */
#include "base/leaf.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

namespace mirvel {
namespace {

using namespace std::chrono_literals;

// Well after the clock's origin, so that reports up to 1000 s old can be placed in time.
const LeafInstant kT0 = LeafInstant(1000s);

// Only byte 0 varies between ids made here, and byte 31 is always 0x77. RandomMembers depends on
// byte 0 matching the last octet of the member's first address, since it builds both from the same
// n.
PeerId peer(uint8_t n) {
  PeerId p;
  p.bytes[0] = n;
  p.bytes[31] = 0x77;
  return p;
}

// Addresses are 10.0.0.last, port 9000 unless given, so each test peer's address is told apart by
// its last octet alone.
SocketAddr v4(uint8_t last, uint16_t port = 9000) {
  return SocketAddr::v4({10, 0, 0, last}, port);
}
// Unspecified addresses (all-zero host) are the ones Leaf filters out of address lists, as
// TimesAndAddressesOfKnownMembers checks.
SocketAddr unspecified_v4(uint16_t port) {
  return SocketAddr::v4({0, 0, 0, 0}, port);
}
SocketAddr unspecified_v6(uint16_t port) {
  return SocketAddr::v6({}, port);
}

// Passed to every Leaf as the local node, which observe, touch, refresh and random_members must
// all ignore.
const PeerId kMe = peer(0);
// Only the version byte 0x20 is set; the tests pass this key to the constructor and never inspect
// it.
const GestureKey kPlace = [] {
  GestureKey k;
  k.bytes[0] = 0x20;
  return k;
}();

// One moment of a timeline: what happens at `at` after kT0, checks included.
struct Step {
  // Offset from kT0; run_timeline adds it to give the step's absolute time.
  LeafDuration at;
  std::function<void(Leaf&, LeafInstant)> run;
};

// Steps run in vector order, not sorted by at, so a timeline must list them in time order itself;
// the trace names the step index and its offset in milliseconds.
void run_timeline(Leaf& leaf, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(
        fmt::format("step {} at +{} ms", i,
                    std::chrono::duration_cast<std::chrono::milliseconds>(steps[i].at).count()));
    steps[i].run(leaf, kT0 + steps[i].at);
  }
}

// Sorting a copy lets sets of peers be compared whatever order the Leaf returns them in.
std::vector<PeerId> sorted(std::vector<PeerId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Not read-only: due_joins counts each probe it returns as a send, so calling this in a check
// advances the probe schedule just as a real send would.
std::vector<PeerId> due_peers(Leaf& leaf, LeafInstant now) {
  std::vector<PeerId> out;
  for (const auto& [p, a] : leaf.due_joins(now))
    out.push_back(p);
  return sorted(out);
}

// Fills the table with `n` members heard directly at `now`, peers 100, 101, ...
void fill(Leaf& leaf, size_t n, LeafInstant now) {
  // Ids start with 0xee and hold i in bytes 1-2, so up to 65536 fillers stay distinct from each
  // other and from peer(n), whose byte 31 is 0x77. All are heard directly, so each is admitted
  // until the hard limit.
  for (size_t i = 0; i < n; ++i) {
    PeerId p;
    p.bytes[0] = 0xee;
    p.bytes[1] = static_cast<uint8_t>(i);
    p.bytes[2] = static_cast<uint8_t>(i >> 8);
    leaf.observe(p, {v4(1)}, 8, std::nullopt, now);
  }
  ASSERT_EQ(leaf.member_count(), n);
}

TEST(Leaf, AdmissionOfNewcomers) {
  struct Case {
    const char* name;
    size_t members_before;
    std::optional<LeafDuration> age;  // absent: heard directly
    bool admitted;
  };
  // Reported newcomers need an age under 20 s and fewer than 32 members; direct ones are refused
  // only at kMaxMembers. For example, age 20s - 1ns is admitted while exactly 20s is not.
  const Case cases[] = {
      {"direct into an empty table", 0, std::nullopt, true},
      {"reported, fresh", 0, 0s, true},
      {"reported at 19.9 s", 0, 19900ms, true},
      {"reported just under 20 s", 0, 20s - 1ns, true},
      {"reported at 20 s", 0, 20s, false},
      {"reported into 31 members", 31, 0s, true},
      {"reported into 32 members", 32, 0s, false},
      {"direct into 32 members", 32, std::nullopt, true},
      {"direct into a table at its hard limit", Leaf::kMaxMembers, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Leaf leaf(kPlace, kMe);
    fill(leaf, c.members_before, kT0);
    const PeerId newcomer = peer(1);
    leaf.observe(newcomer, {v4(7)}, 5, c.age, kT0);
    const LeafMember* m = leaf.member(newcomer);
    ASSERT_EQ(m != nullptr, c.admitted);
    EXPECT_EQ(leaf.member_count(), c.members_before + (c.admitted ? 1 : 0));
    if (!m) continue;
    EXPECT_EQ(m->peer, newcomer);
    // A reported member's last_seen is back-dated by its age, e.g. kT0 - 19900ms for the 19.9 s
    // case.
    EXPECT_EQ(m->last_seen, kT0 - c.age.value_or(0s));
    // direct_at is set only by direct contact.
    EXPECT_EQ(m->direct_at.has_value(), !c.age.has_value());
    EXPECT_EQ(m->addrs, std::vector<SocketAddr>{v4(7)});
    EXPECT_EQ(m->max_forward, 5);
    EXPECT_FALSE(m->talking);
  }
}

// Both a direct and a reported sighting of the local node are ignored, and touch and refresh
// return false as for an unknown peer.
TEST(Leaf, LocalNodeIsNeverAMember) {
  Leaf leaf(kPlace, kMe);
  leaf.observe(kMe, {v4(1)}, 8, std::nullopt, kT0);
  leaf.observe(kMe, {v4(1)}, 8, 0s, kT0);
  EXPECT_EQ(leaf.member(kMe), nullptr);
  EXPECT_EQ(leaf.member_count(), 0u);
  EXPECT_FALSE(leaf.touch(kMe, true, kT0));
  EXPECT_FALSE(leaf.refresh(kMe, std::nullopt, kT0));
  std::mt19937_64 rng(1);
  EXPECT_TRUE(leaf.random_members(rng, {}).empty());
}

// At 10 s after the clock's origin, a 15 s old report would place last_seen before the origin, so
// it is dropped; a 5 s old one gives LeafInstant(5s).
TEST(Leaf, ReportsBeforeTheClocksOriginAreDropped) {
  const LeafInstant early = LeafInstant(10s);
  Leaf leaf(kPlace, kMe);
  const PeerId a = peer(1);
  leaf.observe(a, {v4(1)}, 8, 15s, early);  // young enough, but 15 s before the origin
  EXPECT_EQ(leaf.member(a), nullptr);

  leaf.observe(a, {v4(1)}, 8, 5s, early);
  ASSERT_NE(leaf.member(a), nullptr);
  // Even for a known member, a report older than the origin changes neither addresses, budget nor
  // time.
  leaf.observe(a, {v4(2)}, 3, 15s, early);  // a known member: nothing changes either
  EXPECT_EQ(leaf.member(a)->addrs, std::vector<SocketAddr>{v4(1)});
  EXPECT_EQ(leaf.member(a)->max_forward, 8);
  EXPECT_EQ(leaf.member(a)->last_seen, LeafInstant(5s));
  // refresh returns true because the member exists, yet last_seen stays at 5 s.
  EXPECT_TRUE(leaf.refresh(a, 15s, early));
  EXPECT_EQ(leaf.member(a)->last_seen, LeafInstant(5s));
}

TEST(Leaf, TimesAndAddressesOfKnownMembers) {
  const PeerId a = peer(1);
  Leaf leaf(kPlace, kMe);
  auto expect_member = [&](std::vector<SocketAddr> addrs, uint8_t max_forward,
                           LeafInstant last_seen) {
    const LeafMember* m = leaf.member(a);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->addrs, addrs);
    EXPECT_EQ(m->max_forward, max_forward);
    EXPECT_EQ(m->last_seen, last_seen);
  };
  std::vector<SocketAddr> twenty;
  for (uint8_t i = 0; i < 20; ++i)
    twenty.push_back(v4(100 + i));

  run_timeline(
      leaf,
      {
          {0s, [&](Leaf& l, LeafInstant now) { l.observe(a, {v4(1)}, 8, std::nullopt, now); }},
          // Heard directly 30 s ago: a roster only refreshes the time.
          {30s,
           [&](Leaf& l, LeafInstant now) {
             // Within 30 s of direct contact a roster cannot replace addresses or budget, but a
             // fresher time (age 0) still moves last_seen to now.
             l.observe(a, {v4(2)}, 3, 0s, now);
             expect_member({v4(1)}, 8, now);
           }},
          // 31 s after the direct contact the roster is believed.
          {31s,
           [&](Leaf& l, LeafInstant now) {
             // last_seen becomes now - 1s = kT0 + 30s, and the roster's address and budget replace
             // the direct ones.
             l.observe(a, {v4(2)}, 3, 1s, now);
             expect_member({v4(2)}, 3, now - 1s);
           }},
          // Known members are refreshed by reports of any age, but never backwards.
          {100s,
           [&](Leaf& l, LeafInstant now) {
             // kT0 + 100s - 300s = kT0 - 200s is older than the kept kT0 + 30s, so the time stays
             // while addresses and budget are still taken.
             l.observe(a, {v4(3)}, 4, 300s, now);
             expect_member({v4(3)}, 4, kT0 + 30s);
             EXPECT_TRUE(l.refresh(a, 50s, now));
             expect_member({v4(3)}, 4, kT0 + 50s);
             // Age 60 s gives kT0 + 40s, older than kT0 + 50s, so nothing moves, though refresh
             // still reports the member as known.
             EXPECT_TRUE(l.refresh(a, 60s, now));
             expect_member({v4(3)}, 4, kT0 + 50s);
           }},
          // Only unspecified addresses: the old ones stay, the budget is updated.
          {101s,
           [&](Leaf& l, LeafInstant now) {
             // Filtering leaves an empty list, so the old addresses stay, while max_forward and
             // direct_at are still updated.
             l.observe(a, {unspecified_v4(9000), unspecified_v6(9000)}, 6, std::nullopt, now);
             expect_member({v4(3)}, 6, now);
             EXPECT_EQ(l.member(a)->direct_at, now);
           }},
          // Unspecified ones are dropped from a mixed list, the order is kept.
          {102s,
           [&](Leaf& l, LeafInstant now) {
             l.observe(a, {unspecified_v4(1), v4(5), unspecified_v6(2), v4(4)}, 6, std::nullopt,
                       now);
             expect_member({v4(5), v4(4)}, 6, now);
           }},
          // A peer cannot grow its address list without end.
          {103s,
           [&](Leaf& l, LeafInstant now) {
             // Addresses past the first kMaxMemberAddrs are cut, keeping the head of the list in
             // order.
             l.observe(a, twenty, 6, std::nullopt, now);
             expect_member(
                 std::vector<SocketAddr>(twenty.begin(), twenty.begin() + Leaf::kMaxMemberAddrs), 6,
                 now);
           }},
      });
}

// a is reported and b heard directly; touch works only on members and makes a direct, while
// is_direct holds for exactly 30 s after direct_at inclusive.
TEST(Leaf, TouchAndDirectness) {
  const PeerId a = peer(1);
  const PeerId b = peer(2);
  Leaf leaf(kPlace, kMe);
  run_timeline(
      leaf, {
                {0s,
                 [&](Leaf& l, LeafInstant now) {
                   EXPECT_FALSE(l.touch(a, true, now));
                   EXPECT_EQ(l.member_count(), 0u);
                   l.observe(a, {v4(1)}, 8, 5s, now);
                   l.observe(b, {v4(2)}, 8, std::nullopt, now);
                   EXPECT_FALSE(l.member(a)->is_direct(now));
                   EXPECT_TRUE(l.member(b)->is_direct(now));
                   // A "now" before the contact counts as no time passed.
                   EXPECT_TRUE(l.member(b)->is_direct(now - 1s));
                 }},
                {10s,
                 [&](Leaf& l, LeafInstant now) {
                   EXPECT_TRUE(l.touch(a, true, now));
                   EXPECT_TRUE(l.member(a)->talking);
                   EXPECT_EQ(l.member(a)->last_seen, now);
                   EXPECT_EQ(l.member(a)->direct_at, now);
                 }},
                {30s, [&](Leaf& l, LeafInstant now) { EXPECT_TRUE(l.member(b)->is_direct(now)); }},
                {30s + 1ns,
                 [&](Leaf& l, LeafInstant now) {
                   EXPECT_FALSE(l.member(b)->is_direct(now));
                   // touch with false still counts as contact but clears talking.
                   EXPECT_TRUE(l.touch(a, false, now));
                   EXPECT_FALSE(l.member(a)->talking);
                 }},
            });
}

// One probe for b is due at +2 s and +4 s after expect, then dropped by +6 s; each expect restarts
// that clock and replaces the address, and answers come only from direct sightings, touch or
// remove.
TEST(Leaf, JoinProbeSchedule) {
  const PeerId b = peer(2);
  const PeerId c = peer(3);
  const std::vector<PeerId> none;
  const std::vector<PeerId> just_b = {b};
  Leaf leaf(kPlace, kMe);
  run_timeline(
      leaf,
      {
          {0s,
           [&](Leaf& l, LeafInstant now) {
             EXPECT_FALSE(l.is_joining_only(b));
             // is_joining_only is true just while b is the single pending probe.
             l.expect(b, v4(2), now);
             EXPECT_TRUE(l.is_expecting(b));
             EXPECT_TRUE(l.is_joining_only(b));
             EXPECT_FALSE(l.is_joining_only(c));
           }},
          {1s, [&](Leaf& l, LeafInstant now) { EXPECT_EQ(due_peers(l, now), none); }},
          {2s,
           [&](Leaf& l, LeafInstant now) {
             auto due = l.due_joins(now);
             ASSERT_EQ(due.size(), 1u);
             EXPECT_EQ(due[0].first, b);
             EXPECT_EQ(due[0].second, v4(2));
           }},
          // Attempts went to 2: the next re-send waits for 4 whole seconds.
          {3s, [&](Leaf& l, LeafInstant now) { EXPECT_EQ(due_peers(l, now), none); }},
          {4s, [&](Leaf& l, LeafInstant now) { EXPECT_EQ(due_peers(l, now), just_b); }},
          {5s + 999ms,
           [&](Leaf& l, LeafInstant now) {
             EXPECT_EQ(due_peers(l, now), none);
             EXPECT_TRUE(l.is_expecting(b));
           }},
          {6s,
           [&](Leaf& l, LeafInstant now) {
             EXPECT_EQ(due_peers(l, now), none);
             EXPECT_FALSE(l.is_expecting(b));
             EXPECT_EQ(l.join_count(), 0u);
           }},
          // A new expect restarts from attempt 1, whole seconds counted from it.
          {10s, [&](Leaf& l, LeafInstant now) { l.expect(b, v4(2), now); }},
          {12s, [&](Leaf& l, LeafInstant now) { EXPECT_EQ(due_peers(l, now), just_b); }},
          {13s + 500ms, [&](Leaf& l, LeafInstant now) { l.expect(b, v4(9), now); }},
          {15s + 499ms, [&](Leaf& l, LeafInstant now) { EXPECT_EQ(due_peers(l, now), none); }},
          {15s + 500ms,
           [&](Leaf& l, LeafInstant now) {
             auto due = l.due_joins(now);
             ASSERT_EQ(due.size(), 1u);
             EXPECT_EQ(due[0].second, v4(9));
           }},
          // Two probes: neither is the only one.
          {16s,
           [&](Leaf& l, LeafInstant now) {
             l.expect(c, v4(3), now);
             EXPECT_FALSE(l.is_joining_only(b));
             EXPECT_FALSE(l.is_joining_only(c));
           }},
          // A roster mentioning c does not answer the join; c itself does.
          {17s,
           [&](Leaf& l, LeafInstant now) {
             // A roster entry (age given) admits c but leaves the probe pending; only the direct
             // sighting clears it.
             l.observe(c, {v4(3)}, 8, 0s, now);
             EXPECT_TRUE(l.is_expecting(c));
             l.observe(c, {v4(3)}, 8, std::nullopt, now);
             EXPECT_FALSE(l.is_expecting(c));
           }},
          // A ping from a member answers it too; remove drops both records.
          {18s,
           [&](Leaf& l, LeafInstant now) {
             l.expect(c, v4(3), now);
             EXPECT_TRUE(l.touch(c, false, now));
             EXPECT_FALSE(l.is_expecting(c));
             l.expect(c, v4(3), now);
             // remove drops the member and any pending probe together; an unknown peer is a no-op.
             l.remove(c);
             EXPECT_FALSE(l.is_expecting(c));
             EXPECT_EQ(l.member(c), nullptr);
             l.remove(peer(99));  // unknown: nothing happens
           }},
      });
}

TEST(Leaf, JoinProbesAreBounded) {
  Leaf leaf(kPlace, kMe);
  // Ten expects beyond kMaxJoinProbes are dropped, so the count stays at the limit.
  for (size_t i = 0; i < Leaf::kMaxJoinProbes + 10; ++i) {
    PeerId p;
    p.bytes[0] = 0xdd;
    p.bytes[1] = static_cast<uint8_t>(i);
    leaf.expect(p, v4(1), kT0);
  }
  EXPECT_EQ(leaf.join_count(), Leaf::kMaxJoinProbes);
  PeerId first;
  first.bytes[0] = 0xdd;
  // Re-arming the first probe at +1 s moves its first due time to +3 s, so at +2 s only the other
  // probes are due.
  leaf.expect(first, v4(2), kT0 + 1s);  // re-arming a pending probe still works
  EXPECT_EQ(leaf.join_count(), Leaf::kMaxJoinProbes);
  EXPECT_EQ(leaf.due_joins(kT0 + 2s).size(), Leaf::kMaxJoinProbes - 1);
  auto due = leaf.due_joins(kT0 + 3s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, first);
  EXPECT_EQ(due[0].second, v4(2));
}

TEST(Leaf, EvictionAfterStrictlyMoreThanTheLimit) {
  const PeerId a = peer(1), b = peer(2), c = peer(3), d = peer(4);
  Leaf leaf(kPlace, kMe);
  run_timeline(
      leaf,
      {
          {0s, [&](Leaf& l, LeafInstant now) { l.observe(a, {v4(1)}, 8, std::nullopt, now); }},
          {500ms,
           [&](Leaf& l, LeafInstant now) {
             // c is heard 1 ns before b, so at 30.5 s c has been silent 30 s + 1 ns and goes while
             // b, at exactly 30 s, stays.
             l.observe(b, {v4(2)}, 8, std::nullopt, now);
             l.observe(c, {v4(3)}, 8, std::nullopt, now - 1ns);
             // A last_seen in the future counts as not stale; d also has no addresses, which does
             // not matter for eviction.
             l.observe(d, {}, 8, std::nullopt, now + 100s);  // clock went back: not stale
             l.expect(a, v4(1), now);
           }},
          {30s + 500ms,
           [&](Leaf& l, LeafInstant now) {
             EXPECT_EQ(sorted(l.evict_stale(now, 30s)), sorted({a, c}));
             EXPECT_EQ(l.member(a), nullptr);
             EXPECT_NE(l.member(b), nullptr);  // exactly 30 s
             EXPECT_NE(l.member(d), nullptr);
             EXPECT_TRUE(l.is_expecting(a));  // probes are not the eviction's business
           }},
          {30s + 500ms + 1ns,
           [&](Leaf& l, LeafInstant now) {
             // 1 ns later b is past the limit too; evict_stale returns only the ids removed by
             // that call.
             EXPECT_EQ(l.evict_stale(now, 30s), std::vector<PeerId>{b});
           }},
      });
}

TEST(Leaf, RandomMembers) {
  Leaf leaf(kPlace, kMe);
  std::mt19937_64 rng(7);
  EXPECT_TRUE(leaf.random_members(rng, {}).empty());

  // Six members with two addresses each; only the first address is expected back.
  for (uint8_t i = 1; i <= 6; ++i)
    leaf.observe(peer(i), {v4(i), v4(50 + i)}, 8, std::nullopt, kT0);
  // A member without an address is never returned by random_members but is still listed by
  // members().
  leaf.observe(peer(7), {}, 8, std::nullopt, kT0);  // no address
  // peer(9) is not a member, so excluding it has no effect; peer(2) is left out.
  const std::vector<PeerId> exclude = {peer(2), peer(9)};

  std::set<std::vector<PeerId>> orders;
  for (uint64_t seed = 0; seed < 20; ++seed) {
    std::mt19937_64 r(seed);
    auto got = leaf.random_members(r, exclude);
    std::vector<PeerId> order;
    for (const auto& [p, a] : got) {
      EXPECT_EQ(a, v4(p.bytes[0]));  // the first address
      order.push_back(p);
    }
    EXPECT_EQ(sorted(order), sorted({peer(1), peer(3), peer(4), peer(5), peer(6)}));
    orders.insert(order);
  }
  // Over 20 seeds more than one order must appear, so the order follows the rng rather than the
  // table.
  EXPECT_GT(orders.size(), 1u);

  size_t seen = 0;
  for (const LeafMember& m : leaf.members()) {
    EXPECT_NE(leaf.member(m.peer), nullptr);
    ++seen;
  }
  EXPECT_EQ(seen, 7u);
}

}  // namespace
}  // namespace mirvel
