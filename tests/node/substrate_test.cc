// The node state: its accessors, the blob operations around its leaf, and place membership with
// the tick. Inbound frames have their own table of cases.
#include "node/substrate.h"

#include <gtest/gtest.h>

#include "content/blob.h"
#include "node/support/substrate_fixture.h"

namespace mirvel::node {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;
using Multi = std::multiset<std::string>;

const GestureKey kPlace = key_of(0x31);
const GestureKey kElsewhere = key_of(0x52);

// ---------------------------------------------------------------------------------------------
// State and accessors

TEST(ReachableFirstTest, SourceFirstThenUsableCandidatesInOrder) {
  const SocketAddr from = addr_of(1), a = addr_of(2);
  const SocketAddr any4 = SocketAddr::v4({0, 0, 0, 0}, 7000);
  const SocketAddr any6 = SocketAddr::v6({}, 7001);
  const struct {
    std::vector<SocketAddr> candidates;
    std::vector<SocketAddr> want;
  } cases[] = {
      {{}, {from}},
      {{from, a, any4, a}, {from, a, a}},
      {{any6, from}, {from}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reachable_first(from, c.candidates), c.want);
}

// Bytes 17 and 19 differ and the places still match; flipping byte 16 breaks the match, so bytes 0
// through 16 are compared.
TEST(SamePlaceTest, OnlyTheFirstSeventeenBytesCount) {
  GestureKey b = kPlace;
  b.bytes[17] = 9;
  b.bytes[19] = 1;
  EXPECT_TRUE(same_place(kPlace, b));
  b.bytes[16] ^= 1;
  EXPECT_FALSE(same_place(kPlace, b));
}

using SubstrateTest = NodeFixture;

// Deadlines start from construction at kT0: the first ping is due at 10 s and the first roster at
// 30 s.
TEST_F(SubstrateTest, AFreshNodeIsEmptyAndHasItsDeadlinesAhead) {
  EXPECT_TRUE(node.members().empty());
  EXPECT_TRUE(node.dht_unverified_contacts().empty());
  EXPECT_TRUE(node.tombstones_snapshot().empty());
  EXPECT_EQ(node.dht_provider_count(), 0u);
  EXPECT_EQ(node.next_ping(), kT0 + 10s);
  EXPECT_EQ(node.next_roster(), kT0 + 30s);
  EXPECT_FALSE(node.leaf);
  EXPECT_FALSE(node.talkie.talking);
}

// Observing the node's own id adds nothing to the routing table; another peer adds one entry.
TEST_F(SubstrateTest, DhtObserveRecordsPeersButNeverItself) {
  node.dht_observe(me, addr_of(1), now);
  EXPECT_EQ(node.dht.table.len(), 0u);
  node.dht_observe(peer_of(1), addr_of(1), now);
  EXPECT_EQ(node.dht.table.len(), 1u);
}

// The order of members is not asserted, so the peers are compared as a set.
TEST_F(SubstrateTest, MembersAreCopiesOfTheLeafTable) {
  seat(kPlace, {1, 2});
  auto ms = node.members();
  ASSERT_EQ(ms.size(), 2u);
  std::set<PeerId> peers{ms[0].peer, ms[1].peer};
  EXPECT_EQ(peers, (std::set<PeerId>{peer_of(1), peer_of(2)}));
}

// ---------------------------------------------------------------------------------------------
// Blobs around the leaf

TEST_F(SubstrateTest, PublishWithoutALeafIndexesButSendsNothing) {
  // With no leaf, publishing indexes the summary under its place and marks that place wanted, but
  // returns no effects.
  const Summary s = summary_of(1, kPlace, me);
  EXPECT_TRUE(node.publish_blob(s, std::nullopt, now).empty());
  EXPECT_EQ(node.discovery.index().at(kPlace), std::vector<Summary>{s});
  EXPECT_TRUE(node.discovery.is_wanted(kPlace));
}

// Peer 3 has no address, so only peers 1 and 2 get an Announce. Each Announce starts at hop 0 and
// carries the given root.
TEST_F(SubstrateTest, PublishAnnouncesToEveryMemberWithAnAddress) {
  seat(kPlace, {1, 2});
  node.leaf->observe(peer_of(3), {}, 8, std::nullopt, now);  // no address
  Digest root = digest_of(0x77);
  const Effects out = node.publish_blob(summary_of(1, kPlace, me), root, now);
  EXPECT_EQ(kinds(out), (Multi{"Announce>10.0.0.1:9001", "Announce>10.0.0.2:9002"}));
  for (const auto& s : all_of<effect::Send>(out)) {
    auto* a = announce_of(s);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->hop, 0);
    EXPECT_EQ(a->root, root);
  }
}

// With kPlace wanted, an announce from member 2 for a blob hosted by peer 9 yields a fetch from
// peer 9 first. The fetch has no root, because none was given. Members 1 and 3 get the
// announcement passed on, but member 2, the sender, does not.
TEST_F(SubstrateTest, AnAnnouncementIsFetchedNearAWantedPlaceAndPassedOnButNotBack) {
  seat(kPlace, {1, 2, 3});
  node.note_interest(kPlace, now);
  const Summary s = summary_of(1, kPlace, peer_of(9));
  const Effects out = node.handle_blob_announce(s, 1, std::nullopt, addr_of(2));
  ASSERT_FALSE(out.empty());
  const auto* fetch = std::get_if<effect::FetchBlobNeeded>(&out.front());
  ASSERT_NE(fetch, nullptr);
  EXPECT_EQ(fetch->host_id, peer_of(9));
  EXPECT_FALSE(fetch->root.has_value());
  EXPECT_EQ(kinds(out), (Multi{"Fetch", "Announce>10.0.0.1:9001", "Announce>10.0.0.3:9003"}));
  // Seen once is enough.
  EXPECT_TRUE(node.handle_blob_announce(s, 0, std::nullopt, addr_of(1)).empty());
}

TEST_F(SubstrateTest, AnOwnRetractionForgetsThenTellsTheLeaf) {
  // A real identity is needed so the retraction can be signed and then checked with
  // verify_retraction.
  const Identity& id = identity_of(0xee);
  Substrate own(id.peer_id(), addr_of(0xee), kT0);
  own.open_solo(kPlace);
  own.leaf->observe(peer_of(1), {addr_of(1)}, 8, std::nullopt, now);
  own.leaf->observe(peer_of(2), {addr_of(2)}, 8, std::nullopt, now);
  const Summary s = summary_of(4, kPlace, id.peer_id());
  own.publish_blob(s, std::nullopt, now);

  // Three effects: Forget first, then one Retract to each of the two members. Each Retract has hop
  // 1, the given issue time and a signature that verifies.
  const Effects out = own.emit_retraction(id, s.digest, 1234, now);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(describe(out.front()), "Forget");
  for (const auto& send : all_of<effect::Send>(out)) {
    auto* r = retract_of(send);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->hop, 1);
    EXPECT_EQ(r->issued, 1234u);
    EXPECT_EQ(r->peer_id, id.peer_id());
    EXPECT_TRUE(verify_retraction(id.peer_id(), s.digest, 1234, r->sig));
  }
  EXPECT_TRUE(own.discovery.index().at(kPlace).empty());
  EXPECT_TRUE(own.discovery.tombstone(s.digest, id.peer_id()).has_value());
}

// The signature covers the digest and issue time 50; the forged copy differs in one bit.
TEST_F(SubstrateTest, RetractionsFromPeersByHopAndRepetition) {
  const Identity& author = identity_of(1);
  const Summary s = summary_of(5, kPlace, author.peer_id());
  const Signature sig = sign_retraction(author, s.digest, 50);
  Signature forged = sig;
  forged[0] ^= 1;

  // What the node knew of the blob.
  enum Known { kNothing, kAnnounced, kHeld };
  const struct {
    const char* name;
    uint8_t hop;
    const Signature* sig;
    Known known;
    Multi want;
  } cases[] = {
      {"hop 0 passes on to every member, the sender too",
       0,
       &sig,
       kHeld,
       {"Forget", "Retract>10.0.0.1:9001", "Retract>10.0.0.2:9002"}},
      {"a digest not known here is kept but not passed on", 0, &sig, kNothing, {}},
      {"hop 1 is still passed on",
       1,
       &sig,
       kHeld,
       {"Forget", "Retract>10.0.0.1:9001", "Retract>10.0.0.2:9002"}},
      {"hop 2 is kept but not passed on", 2, &sig, kHeld, {"Forget"}},
      // It leaves the index; the store, which never had it, is not asked.
      {"a blob only announced is not forgotten from the store", 2, &sig, kAnnounced, {}},
      {"a forged signature is refused", 0, &forged, kHeld, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own node with members 1 and 2, so the retraction state of earlier cases
    // does not carry over.
    Substrate n(me, addr_of(kMe), kT0);
    n.open_solo(kPlace);
    n.leaf->observe(peer_of(1), {addr_of(1)}, 8, std::nullopt, now);
    n.leaf->observe(peer_of(2), {addr_of(2)}, 8, std::nullopt, now);
    // "Announced" means indexed through an announce only. "Held" means ingested with an empty
    // payload.
    if (c.known == kAnnounced) n.handle_blob_announce(s, 2, std::nullopt, addr_of(1));
    if (c.known == kHeld) n.on_blob_ingested(s, {});
    EXPECT_EQ(kinds(n.handle_retract(s.digest, author.peer_id(), 50, *c.sig, c.hop, now)), c.want);
    // A valid retraction empties the index entry. A forged one leaves an announced or held summary
    // in place, and with nothing known the entry is empty anyway.
    EXPECT_EQ(n.discovery.index().at(kPlace).empty(), c.sig == &sig || c.known == kNothing);
    // The same retraction again changes nothing and goes nowhere.
    EXPECT_TRUE(n.handle_retract(s.digest, author.peer_id(), 50, *c.sig, 0, now).empty());
  }
}

// Ingest returns false both for an ordinary kind and for a StateMachine blob that does not decode,
// yet both blobs are marked held.
TEST_F(SubstrateTest, IngestIndexesHeldBlobsAndStartsNoMachineForOtherKinds) {
  const Summary s = summary_of(6, kPlace, peer_of(9));
  EXPECT_FALSE(node.on_blob_ingested(s, wire::Bytes{1, 2, 3}));
  EXPECT_TRUE(node.discovery.index().is_held(s.digest));

  Summary sm = summary_of(7, kPlace, peer_of(9));
  sm.kind = schema::blob::StateMachine{1};
  EXPECT_FALSE(node.on_blob_ingested(sm, wire::Bytes{0xff, 0xff, 0xff}));
  EXPECT_TRUE(node.discovery.index().is_held(sm.digest));
}

// ---------------------------------------------------------------------------------------------
// Membership

TEST_F(SubstrateTest, SelfCandidates) {
  // An unspecified local address is left out. The observed address is added after the local one,
  // and appears only once when the two are equal.
  const SocketAddr any = SocketAddr::v4({0, 0, 0, 0}, 5000);
  const SocketAddr seen = SocketAddr::v4({203, 0, 113, 4}, 6000);
  const struct {
    SocketAddr local;
    std::optional<SocketAddr> observed;
    std::vector<SocketAddr> want;
  } cases[] = {
      {any, std::nullopt, {}},
      {any, seen, {seen}},
      {addr_of(1), addr_of(1), {addr_of(1)}},
      {addr_of(1), seen, {addr_of(1), seen}},
  };
  for (const auto& c : cases) {
    node.local_addr = c.local;
    node.observed = c.observed;
    EXPECT_EQ(node.self_candidates(), c.want);
  }
}

// Without a leaf the roster is empty. With one, the node comes first with its own address,
// max_forward 8 and age 0.
TEST_F(SubstrateTest, TheRosterListsTheNodeFirstThenEveryMemberWithItsAge) {
  EXPECT_TRUE(node.snapshot_roster(now).empty());
  seat(kPlace, {1});
  // Seen 7 s before now and read at now + 500 ms, so the age of 7.5 s is reported as 7 and peer
  // 1's 0.5 s as 0.
  node.leaf->observe(peer_of(2), {addr_of(2)}, 5, std::nullopt, now - 7s);
  const auto roster = node.snapshot_roster(now + 500ms);
  ASSERT_EQ(roster.size(), 3u);
  EXPECT_EQ(roster[0].peer_id, me);
  EXPECT_EQ(roster[0].addrs, std::vector<SocketAddr>{addr_of(kMe)});
  EXPECT_EQ(roster[0].max_forward, 8);
  EXPECT_EQ(roster[0].last_seen_secs, 0u);
  std::map<PeerId, uint32_t> ages;
  for (size_t i = 1; i < roster.size(); ++i)
    ages[roster[i].peer_id] = roster[i].last_seen_secs;
  EXPECT_EQ(ages, (std::map<PeerId, uint32_t>{{peer_of(1), 0}, {peer_of(2), 7}}));
}

// A solo leaf emits nothing, and the next tick drops it silently. The place stays known, so a
// different heading of kPlace still matches while kElsewhere does not.
TEST_F(SubstrateTest, OpenSoloLastsUntilTheNextTickButThePlaceStaysKnown) {
  EXPECT_TRUE(node.open_solo(kPlace).empty());
  EXPECT_TRUE(node.leaf);
  EXPECT_TRUE(node.tick(now + 1s).empty());
  EXPECT_FALSE(node.leaf);
  EXPECT_TRUE(node.knows_place(heading(kPlace, 0x40)));
  EXPECT_FALSE(node.knows_place(kElsewhere));
}

// Once peer 1 is greeted, the leaf is removed by hand. leave then sends nothing and keeps the
// greeting, unlike join below, which clears it.
TEST_F(SubstrateTest, LeaveWithoutALeafChangesNothing) {
  seat(kPlace, {1});
  node.on_inbound(addr_of(1), leaf_frame(schema::leaf::Ping{kPlace, peer_of(1), false}), now);
  ASSERT_TRUE(node.is_greeted(peer_of(1)));
  node.leaf.reset();
  EXPECT_TRUE(node.leave().empty());
  EXPECT_TRUE(node.is_greeted(peer_of(1)));
}

// Only the two members with addresses get a Leave, and they come before the Join to peer 7.
// Joining also turns talking off, clears greetings and marks peer 7 as joining only.
TEST_F(SubstrateTest, JoiningElsewhereLeavesEveryMemberFirst) {
  seat(kPlace, {1, 2});
  node.leaf->observe(peer_of(3), {}, 8, std::nullopt, now);
  node.set_talking(true);
  const Effects out = node.join(kElsewhere, peer_of(7), addr_of(7), now);
  ASSERT_EQ(out.size(), 3u);
  const Multi leaves{describe(out[0]), describe(out[1])};
  EXPECT_EQ(leaves, (Multi{"Leave>10.0.0.1:9001", "Leave>10.0.0.2:9002"}));
  EXPECT_EQ(describe(out[2]), "Join>10.0.0.7:9007");
  auto* j = join_of(std::get<effect::Send>(out[2]));
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->leaf, kElsewhere);
  EXPECT_EQ(j->peer_id, me);
  EXPECT_EQ(j->candidates, std::vector<SocketAddr>{addr_of(kMe)});
  EXPECT_EQ(j->max_forward, 8);
  EXPECT_FALSE(node.talkie.talking);
  EXPECT_TRUE(node.leaf->is_joining_only(peer_of(7)));
  EXPECT_EQ(node.greeted_count(), 0u);
}

// Peers whose addresses have proved themselves (an unproven one gets a probe first: see the
// session's tests).
TEST_F(SubstrateTest, Welcome) {
  // prove marks the addresses of peers 1 to 4 as proven, so welcome answers with a Join rather
  // than a probe.
  const GestureKey tilted = heading(kPlace, 0x50);
  for (uint8_t n : {1, 2, 3, 4})
    prove(n);
  // Nowhere yet: a plain join.
  EXPECT_EQ(describe(node.welcome(kPlace, peer_of(1), addr_of(1), now)),
            Strings{"Join>10.0.0.1:9001"});
  EXPECT_TRUE(node.welcome(kPlace, me, addr_of(kMe), now).empty());

  seat(kPlace, {1});
  node.leaf->observe(peer_of(2), {addr_of(2)}, 8, std::nullopt, now - 10s);
  EXPECT_TRUE(node.welcome(kPlace, peer_of(2), addr_of(2), now).empty()) << "heard 10 s ago";
  EXPECT_TRUE(node.welcome(kElsewhere, peer_of(4), addr_of(4), now).empty()) << "another place";

  // A differing heading of the current place still draws a Join, but addressed with the current
  // leaf id. Peer 3 then counts as expected, so a second welcome is silent.
  const Effects out = node.welcome(tilted, peer_of(3), addr_of(3), now);
  ASSERT_EQ(describe(out), Strings{"Join>10.0.0.3:9003"});
  EXPECT_EQ(join_of(std::get<effect::Send>(out[0]))->leaf, kPlace)
      << "the current leaf id, not the given key";
  EXPECT_TRUE(node.leaf->is_expecting(peer_of(3)));
  EXPECT_TRUE(node.welcome(kPlace, peer_of(3), addr_of(3), now).empty()) << "already expected";
}

// The solo leaf at kElsewhere has no members, so welcoming at kPlace moves the leaf there.
TEST_F(SubstrateTest, WelcomeIntoAnEmptyLeafElsewhereJoinsThere) {
  prove(1);
  node.open_solo(kElsewhere);
  const Effects out = node.welcome(kPlace, peer_of(1), addr_of(1), now);
  EXPECT_EQ(describe(out), Strings{"Join>10.0.0.1:9001"});
  EXPECT_EQ(node.leaf->id(), kPlace);
}

// Without a leaf the flag is only stored. With a leaf, setting the same value sends nothing, and a
// change pings every member with talking set.
TEST_F(SubstrateTest, SetTalkingPingsEveryMemberOnChangeOnly) {
  EXPECT_TRUE(node.set_talking(true).empty()) << "no leaf: stored only";
  EXPECT_TRUE(node.talkie.talking);
  node.set_talking(false);
  seat(kPlace, {1, 2});
  EXPECT_TRUE(node.set_talking(false).empty());
  const Effects out = node.set_talking(true);
  EXPECT_EQ(kinds(out), (Multi{"Ping>10.0.0.1:9001", "Ping>10.0.0.2:9002"}));
  for (const auto& s : all_of<effect::Send>(out))
    EXPECT_TRUE((ping_of(s)->talking));
}

// Talking without a leaf sends no audio. With three members two Service frames result, each
// carrying kPlace.
TEST_F(SubstrateTest, SendAudioNeedsALeafAndTalking) {
  node.set_talking(true);
  EXPECT_TRUE(node.send_audio({1, 2}).empty());
  seat(kPlace, {1, 2, 3});
  node.set_talking(true);
  const Effects out = node.send_audio({1, 2});
  EXPECT_EQ(out.size(), 2u);
  for (const auto& s : all_of<effect::Send>(out)) {
    const auto& svc = std::get<schema::body::Service>(s.frame.body);
    EXPECT_EQ(svc.leaf, kPlace);
  }
}

// ---------------------------------------------------------------------------------------------
// The tick

TEST_F(SubstrateTest, PingsAreDueEveryTenSecondsFromTheTickThatSentThem) {
  seat(kPlace, {1});
  // Touching peer 1 at t keeps it from being evicted, so only ping sends are counted.
  auto pings = [&](Instant t) {
    node.leaf->touch(peer_of(1), false, t);
    return all_of<effect::Send>(node.tick(t)).size();
  };
  // The ping due at 10 s goes out at the 10.2 s tick. The next one is then due at 20.2 s, counted
  // from that tick rather than from the old deadline, so 20 s sends none.
  EXPECT_EQ(pings(kT0 + 9500ms), 0u);
  EXPECT_EQ(pings(kT0 + 10200ms), 1u);
  EXPECT_EQ(node.next_ping(), kT0 + 20200ms);
  EXPECT_EQ(pings(kT0 + 20s), 0u);
  EXPECT_EQ(pings(kT0 + 20200ms), 1u);
}

// Three members give one Roster of four entries, the node included, sent as the last effect. The
// next roster is due at 60 s.
TEST_F(SubstrateTest, OneRosterEveryThirtySecondsToOneMember) {
  seat(kPlace, {1, 2, 3});
  const Effects out = node.tick(kT0 + 30s);
  auto rosters = all_of<effect::Send>(out);
  std::erase_if(rosters, [](const effect::Send& s) { return roster_of(s) == nullptr; });
  ASSERT_EQ(rosters.size(), 1u);
  EXPECT_EQ(roster_of(rosters[0])->members.size(), 4u);
  EXPECT_EQ(describe(out.back()), describe(Effect(rosters[0])));
  EXPECT_EQ(node.next_roster(), kT0 + 60s);
}

// After a join at kT0, ticks each second resend the Join at 2 s and 4 s only. At 6 s the tick
// returns nothing and the leaf is dropped.
TEST_F(SubstrateTest, AJoinProbeIsResentAtTwoAndFourSecondsThenDropped) {
  node.join(kPlace, peer_of(1), addr_of(1), kT0);
  Strings sent;
  for (int s = 1; s <= 5; ++s)
    for (const auto& e : node.tick(kT0 + std::chrono::seconds(s)))
      sent.push_back(std::to_string(s) + ":" + describe(e));
  EXPECT_EQ(sent, (Strings{"2:Join>10.0.0.1:9001", "4:Join>10.0.0.1:9001"}));
  EXPECT_TRUE(node.leaf);
  EXPECT_TRUE(node.tick(kT0 + 6s).empty());
  EXPECT_FALSE(node.leaf) << "nobody answered";
}

// Peer 1 goes at 31 s and talking survives. Peer 2, last touched at 20 s, goes at 51 s, taking the
// leaf and turning talking off, with no effects.
TEST_F(SubstrateTest, SilentMembersAreEvictedAndTheLastTakesTheLeafWithIt) {
  seat(kPlace, {1, 2});
  node.set_talking(true);
  node.leaf->touch(peer_of(2), false, kT0 + 20s);
  node.tick(kT0 + 31s);
  ASSERT_TRUE(node.leaf);
  EXPECT_EQ(node.members().size(), 1u);
  EXPECT_TRUE(node.talkie.talking);
  EXPECT_TRUE(node.tick(kT0 + 51s).empty());
  EXPECT_FALSE(node.leaf);
  EXPECT_FALSE(node.talkie.talking);
}

TEST_F(SubstrateTest, TheTickForgetsOldStateEvenWithoutALeaf) {
  // A DHT provider stored at kT0 and a FindNode received at kT0 each leave state behind without
  // any leaf. The FindNode's count drops at the 900 s tick and the provider's at 1800 s.
  schema::dht::Provider p;
  p.peer_id = peer_of(1);
  node.dht.store.put(kPlace, p, kT0);
  node.on_inbound(addr_of(1), dht_frame(schema::dht::FindNode{1, kPlace, addr_of(1), peer_of(1)}),
                  kT0);
  EXPECT_EQ(node.shared_count(), 1u);
  node.tick(kT0 + 899s);
  EXPECT_EQ(node.shared_count(), 1u);
  node.tick(kT0 + 900s);
  EXPECT_EQ(node.shared_count(), 0u);
  EXPECT_EQ(node.dht_provider_count(), 1u);
  node.tick(kT0 + 1800s);
  EXPECT_EQ(node.dht_provider_count(), 0u);
}

}  // namespace
}  // namespace mirvel::node
