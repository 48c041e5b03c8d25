// The node's answer to each kind of inbound frame, as a table of cases, then the rules whose
// order or history matters, then what a flood of forged frames can and cannot make grow.
#include <gtest/gtest.h>

#include <functional>

#include "content/blob.h"
#include "node/support/substrate_fixture.h"
#include "node/talkie.h"

namespace mirvel::node {
namespace {

using namespace testing;
using Multi = std::multiset<std::string>;
using Strings = std::vector<std::string>;
namespace leaf = schema::leaf;
namespace dht = schema::dht;
namespace blob = schema::blob;

const GestureKey kPlace = key_of(0x31);
const GestureKey kElsewhere = key_of(0x52);
const uint8_t kFrom = 1;
const std::string kAtFrom = addr_of(kFrom).to_string();

struct InboundFixture : NodeFixture {
  // A record of this node's own under `key`, with a ticket: what the share rule sends.
  void own_listing(const GestureKey& key, uint8_t n = 0x61) {
    dht::Provider p{me, digest_of(n), digest_of(n + 1), addr_of(kMe), {'t', 'k'}, 1};
    node.dht.store.put_listing(key, p, summary_of(n, key, me), now);
  }
  // A summary of a blob this node holds at `key`: what greetings announce.
  void own_blob(const GestureKey& key, uint8_t n = 0x71) {
    node.publish_blob(summary_of(n, key, me), std::nullopt, now);
  }
};

struct Case {
  const char* name;
  std::function<void(InboundFixture&)> setup;
  schema::Frame frame;
  Multi want;
  std::function<void(InboundFixture&)> check = nullptr;
};

dht::Provider provider_of(uint8_t peer, uint8_t n, wire::Bytes ticket = {}) {
  return dht::Provider{peer_of(peer), digest_of(n),      digest_of(n + 1),
                       addr_of(peer), std::move(ticket), 1};
}

wire::Bytes relay_payload(const GestureKey& leaf_id, uint8_t src, uint64_t seq) {
  return wire::encode(schema::talkie::AudioRelayBody{leaf_id, peer_of(src), seq, {1, 2, 3}});
}
schema::Frame relay(const GestureKey& leaf_id, uint8_t src, uint64_t seq) {
  return make_relay_frame(leaf_id, peer_of(src), seq, {1, 2, 3});
}

// A retraction of digest `n`, signed by identity 1.
schema::Frame valid_retract(uint8_t n) {
  const Identity& a = identity_of(1);
  const Signature sig = sign_retraction(a, digest_of(n), 9);
  return blob_frame(
      blob::Retract{digest_of(n), a.peer_id(), 9, wire::Bytes(sig.begin(), sig.end()), 0});
}

const auto nothing = [](InboundFixture&) {};
const auto at_place = [](InboundFixture& f) { f.seat(kPlace, {2, 3}); };
const auto with_member_from = [](InboundFixture& f) { f.seat(kPlace, {kFrom, 2, 3}); };
// This node lists a blob at the place and has already shared its listings with the sender.
const auto lists_here = [](InboundFixture& f) {
  f.own_listing(kPlace);
  f.node.on_inbound(addr_of(kFrom),
                    dht_frame(dht::FindNode{1, kPlace, addr_of(kFrom), peer_of(kFrom)}), f.now);
};

std::vector<Case> cases() {
  const std::string at1 = kAtFrom;
  return {
      // ---- Leaf: Join
      {"a Join from this node itself gets nothing, not even listings",
       [](InboundFixture& f) {
         f.own_listing(kPlace);
         f.seat(kPlace, {2});
       },
       leaf_frame(leaf::Join{kPlace, peer_of(NodeFixture::kMe), {}, 8}),
       {}},
      {"at no place, a Join for a place never opened gets only the share",
       [](InboundFixture& f) { f.own_listing(kPlace); },
       leaf_frame(leaf::Join{kPlace, peer_of(kFrom), {addr_of(9)}, 8}),
       {"Listing>" + at1},
       [](InboundFixture& f) { EXPECT_FALSE(f.node.leaf); }},
      {"at no place, a Join for a place opened earlier brings the leaf back",
       [](InboundFixture& f) {
         f.node.open_solo(heading(kPlace, 0x33));
         f.node.tick(f.now);
       },
       leaf_frame(leaf::Join{kPlace, peer_of(kFrom), {addr_of(9), SocketAddr()}, 8}),
       {"Roster>" + at1, "Ping>" + at1, "Ping>10.0.0.9:9009"},
       [](InboundFixture& f) {
         ASSERT_TRUE(f.node.leaf);
         EXPECT_EQ(f.node.leaf->id(), kPlace);
         const LeafMember* m = f.node.leaf->member(peer_of(kFrom));
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->addrs, (std::vector<SocketAddr>{addr_of(kFrom), addr_of(9)}));
       }},
      {"a Join from a member again gets the Roster and Pings again",
       with_member_from,
       leaf_frame(leaf::Join{kPlace, peer_of(kFrom), {}, 8}),
       {"Roster>" + at1, "Ping>" + at1}},
      {"a Join for another place while at one is ignored",
       at_place,
       leaf_frame(leaf::Join{kElsewhere, peer_of(kFrom), {}, 8}),
       {},
       [](InboundFixture& f) { EXPECT_EQ(f.node.leaf->member(peer_of(kFrom)), nullptr); }},
      {"a Join naming many candidates draws no more Pings than a member keeps addresses", at_place,
       leaf_frame(leaf::Join{kPlace, peer_of(kFrom),
                             [] {
                               std::vector<SocketAddr> many;
                               for (uint8_t i = 100; i < 200; ++i)
                                 many.push_back(addr_of(i));
                               return many;
                             }(),
                             8}),
       [&] {
         Multi m{"Roster>" + at1, "Ping>" + at1};
         for (uint8_t i = 100; i < 100 + Leaf::kMaxMemberAddrs - 1; ++i)
           m.insert("Ping>" + addr_of(i).to_string());
         return m;
       }()},

      {"a Join into a full leaf is refused without an answer",
       [](InboundFixture& f) {
         f.seat(kPlace, {});
         for (uint32_t i = 0; i < Leaf::kMaxMembers; ++i) {
           PeerId p = peer_of(0x57);
           std::memcpy(p.bytes.data(), &i, sizeof i);
           f.node.leaf->observe(p, {addr_of(2)}, 8, std::nullopt, f.now);
         }
       },
       leaf_frame(leaf::Join{kPlace, peer_of(kFrom), {}, 8}),
       {},
       [](InboundFixture& f) { EXPECT_EQ(f.node.leaf->member(peer_of(kFrom)), nullptr); }},

      // ---- Leaf: Leave
      {"a Leave from the only contact of a joining node drops the leaf",
       [](InboundFixture& f) { f.node.join(kPlace, peer_of(kFrom), addr_of(kFrom), f.now); },
       leaf_frame(leaf::Leave{kPlace, peer_of(kFrom)}),
       {},
       [](InboundFixture& f) {
         EXPECT_FALSE(f.node.leaf);
         EXPECT_TRUE(f.node.knows_place(kPlace));
       }},
      {"a Leave from one member of several removes just that one",
       with_member_from,
       leaf_frame(leaf::Leave{kPlace, peer_of(kFrom)}),
       {},
       [](InboundFixture& f) { EXPECT_EQ(f.node.members().size(), 2u); }},
      {"a Leave for another leaf is ignored",
       with_member_from,
       leaf_frame(leaf::Leave{heading(kPlace, 1), peer_of(kFrom)}),
       {},
       [](InboundFixture& f) { EXPECT_EQ(f.node.members().size(), 3u); }},

      // ---- Leaf: Roster
      {"a Roster from an author not heard directly enters only the author",
       at_place,
       leaf_frame(leaf::Roster{kPlace,
                               {{peer_of(kFrom), {addr_of(kFrom)}, 8, 0},
                                {peer_of(7), {addr_of(7)}, 8, 1},
                                {peer_of(8), {addr_of(8)}, 8, 1}}}),
       {},
       [](InboundFixture& f) {
         EXPECT_NE(f.node.leaf->member(peer_of(kFrom)), nullptr);
         EXPECT_EQ(f.node.leaf->member(peer_of(7)), nullptr);
         EXPECT_EQ(f.node.members().size(), 3u);
       }},
      {"a Roster from the expected contact enters its fresh entries, not stale ones nor us",
       [](InboundFixture& f) { f.node.join(kPlace, peer_of(kFrom), addr_of(kFrom), f.now); },
       leaf_frame(leaf::Roster{kPlace,
                               {{peer_of(kFrom), {}, 8, 0},
                                {peer_of(NodeFixture::kMe), {addr_of(99)}, 8, 0},
                                {peer_of(7), {addr_of(7)}, 8, 18},
                                {peer_of(8), {addr_of(8)}, 8, 19}}}),
       {},
       [](InboundFixture& f) {
         EXPECT_EQ(f.node.leaf->member(peer_of(kFrom))->addrs,
                   std::vector<SocketAddr>{addr_of(kFrom)});
         EXPECT_NE(f.node.leaf->member(peer_of(7)), nullptr) << "reported 19 s ago";
         EXPECT_EQ(f.node.leaf->member(peer_of(8)), nullptr) << "reported 20 s ago";
         EXPECT_FALSE(f.node.leaf->is_expecting(peer_of(kFrom))) << "answered";
       }},
      {"an empty Roster is ignored", at_place, leaf_frame(leaf::Roster{kPlace, {}}), {}},

      // ---- Leaf: Ping
      {"a Ping from a member stores its talking flag",
       with_member_from,
       leaf_frame(leaf::Ping{kPlace, peer_of(kFrom), true}),
       {},
       [](InboundFixture& f) { EXPECT_TRUE(f.node.leaf->member(peer_of(kFrom))->talking); }},
      {"a Ping from an unknown peer enters it with the source address and is greeted",
       [](InboundFixture& f) {
         f.seat(kPlace, {2});
         f.node.on_inbound(addr_of(2), leaf_frame(leaf::Ping{kPlace, peer_of(2), false}), f.now);
         f.own_blob(kPlace);
       },
       leaf_frame(leaf::Ping{kPlace, peer_of(kFrom), true}),
       {"Announce>" + at1},
       [](InboundFixture& f) {
         const LeafMember* m = f.node.leaf->member(peer_of(kFrom));
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->addrs, std::vector<SocketAddr>{addr_of(kFrom)});
         EXPECT_EQ(m->max_forward, 8);
         EXPECT_FALSE(m->talking) << "not taken from a Ping that enters the peer";
         EXPECT_TRUE(f.node.is_greeted(peer_of(kFrom)));
       }},
      {"a Ping for another leaf is ignored",
       at_place,
       leaf_frame(leaf::Ping{kElsewhere, peer_of(kFrom), false}),
       {},
       [](InboundFixture& f) { EXPECT_EQ(f.node.leaf->member(peer_of(kFrom)), nullptr); }},

      // ---- Relay traffic and replies belong to the receive loop
      {"bootstrap traffic",
       with_member_from,
       frame_of(schema::body::Bootstrap{schema::bootstrap::Hello{1, peer_of(kFrom)}}),
       {}},
      {"a DHT place announcement",
       with_member_from,
       dht_frame(dht::Announce{kPlace, addr_of(kFrom), {}, 0, peer_of(kFrom)}),
       {}},
      {"a DHT Nodes reply", nothing, dht_frame(dht::Nodes{1, {}}), {}},
      {"a DHT Providers reply", nothing, dht_frame(dht::Providers{1, kPlace, {}, {}}), {}},

      // ---- DHT requests
      {"FindNode is answered, and the sender gets the own listings",
       [](InboundFixture& f) { f.own_listing(kElsewhere); },
       dht_frame(dht::FindNode{7, kPlace, addr_of(50), peer_of(kFrom)}),
       {"Nodes>" + at1, "Listing>" + at1},
       [](InboundFixture& f) { EXPECT_EQ(f.node.dht.table.len(), 1u); }},
      {"FindNode from this node itself is answered without listings or a routing entry",
       [](InboundFixture& f) { f.own_listing(kElsewhere); },
       dht_frame(dht::FindNode{7, kPlace, addr_of(50), peer_of(NodeFixture::kMe)}),
       {"Nodes>" + at1},
       [](InboundFixture& f) { EXPECT_EQ(f.node.dht.table.len(), 0u); }},
      {"GetProviders is answered",
       nothing,
       dht_frame(dht::GetProviders{7, kPlace, addr_of(50), peer_of(kFrom)}),
       {"Providers>" + at1}},
      {"Provide is stored without a reply",
       nothing,
       dht_frame(dht::Provide{kPlace, provider_of(kFrom, 0x40), addr_of(50), peer_of(kFrom)}),
       {},
       [](InboundFixture& f) {
         EXPECT_EQ(f.node.dht.store.get(kPlace, f.now).size(), 1u);
         EXPECT_EQ(f.node.dht.table.len(), 1u);
       }},
      {"GetNearby: stored listings first, then announcements of other indexed blobs",
       [](InboundFixture& f) {
         f.node.dht.store.put_listing(kPlace, provider_of(5, 0x41, {'x'}),
                                      summary_of(0x41, kPlace, peer_of(5)), f.now);
         f.node.handle_blob_announce(summary_of(0x41, kPlace, peer_of(5)), 2, std::nullopt,
                                     addr_of(5));
         f.node.handle_blob_announce(summary_of(0x42, kPlace, peer_of(6)), 2, std::nullopt,
                                     addr_of(6));
       },
       dht_frame(dht::GetNearby{kPlace, addr_of(50), peer_of(kFrom)}),
       {"Listing>" + at1, "Announce>" + at1}},

      // ---- DHT Listing
      {"a Listing is stored, indexed, fetched near a wanted place and passed into the leaf",
       [](InboundFixture& f) {
         f.seat(kPlace, {2});
         f.node.note_interest(kPlace, f.now);
       },
       dht_frame(dht::Listing{kPlace, summary_of(0x43, kPlace, peer_of(kFrom)),
                              provider_of(kFrom, 0x43, {'t'}), peer_of(kFrom)}),
       {"Fetch", "Announce>10.0.0.2:9002"},
       [](InboundFixture& f) {
         EXPECT_EQ(f.node.dht.store.get(kPlace, f.now).size(), 1u);
         EXPECT_FALSE(f.node.discovery.index().at(kPlace).empty());
       }},
      {"a Listing with a ticket where this node lists too allows pushes",
       lists_here,
       dht_frame(dht::Listing{kPlace, summary_of(0x44, kPlace, peer_of(kFrom)),
                              provider_of(kFrom, 0x44, {'t'}), peer_of(kFrom)}),
       {"AllowPush"}},
      {"a Listing with a ticket where this node lists only elsewhere allows nothing",
       [](InboundFixture& f) {
         f.own_listing(kElsewhere);
         f.node.on_inbound(addr_of(kFrom),
                           dht_frame(dht::FindNode{1, kPlace, addr_of(kFrom), peer_of(kFrom)}),
                           f.now);
       },
       dht_frame(dht::Listing{kPlace, summary_of(0x4c, kPlace, peer_of(kFrom)),
                              provider_of(kFrom, 0x4c, {'t'}), peer_of(kFrom)}),
       {}},
      {"a Listing of this node's own record allows nothing",
       lists_here,
       dht_frame(dht::Listing{kPlace, summary_of(0x45, kPlace, peer_of(kFrom)),
                              provider_of(NodeFixture::kMe, 0x45, {'t'}), peer_of(kFrom)}),
       {}},
      {"a Listing without a ticket allows nothing",
       lists_here,
       dht_frame(dht::Listing{kPlace, summary_of(0x46, kPlace, peer_of(kFrom)),
                              provider_of(kFrom, 0x46), peer_of(kFrom)}),
       {}},

      // ---- Blob
      {"a blob Announce is passed on into the leaf but not back",
       with_member_from,
       blob_frame(blob::Announce{summary_of(0x47, kElsewhere, peer_of(kFrom)), 0, std::nullopt}),
       {"Announce>10.0.0.2:9002", "Announce>10.0.0.3:9003"}},
      {"a blob Retract with a valid signature of an indexed blob is passed on to every member",
       [](InboundFixture& f) {
         f.seat(kPlace, {kFrom, 2, 3});
         f.node.handle_blob_announce(summary_of(0x48, kElsewhere, peer_of(9)), 2, std::nullopt,
                                     addr_of(9));
       },
       valid_retract(0x48),
       {"Retract>" + at1, "Retract>10.0.0.2:9002", "Retract>10.0.0.3:9003"}},
      {"a valid Retract of a digest this node does not know is kept but goes nowhere",
       with_member_from,
       valid_retract(0x48),
       {},
       [](InboundFixture& f) {
         EXPECT_TRUE(f.node.discovery.tombstone(digest_of(0x48), identity_of(1).peer_id()));
       }},
      {"a blob Retract with a bad signature goes nowhere",
       with_member_from,
       blob_frame(blob::Retract{digest_of(0x48), peer_of(kFrom), 9, wire::Bytes(64, 1), 0}),
       {}},

      // ---- Service
      {"live audio relayed by a member is played and passed on",
       with_member_from,
       relay(kPlace, 2, 0),
       {"Audio", "Service>10.0.0.3:9003"}},
      {"live audio for another leaf is ignored", with_member_from, relay(kElsewhere, 2, 0), {}},
      {"live audio from an address no member has is neither played nor passed on",
       at_place,
       relay(kPlace, 2, 0),
       {}},
      {"live audio naming a source that is not a member is neither played nor passed on",
       with_member_from,
       relay(kPlace, 7, 0),
       {}},
      {"live audio that does not decode is ignored",
       with_member_from,
       frame_of(schema::body::Service{
           kPlace, schema::service::Envelope{TALKIE_SERVICE_ID, TALKIE_VERSION, {0xff}}}),
       {}},
      {"live audio of another envelope version is not audio",
       with_member_from,
       frame_of(schema::body::Service{
           kPlace, schema::service::Envelope{TALKIE_SERVICE_ID, 2, relay_payload(kPlace, 2, 0)}}),
       {}},
      {"a service with no running instance is ignored",
       with_member_from,
       frame_of(schema::body::Service{kPlace, schema::service::Envelope{key_of(0x99), 1, {0, 0}}}),
       {}},
  };
}

class InboundTableTest : public InboundFixture, public ::testing::WithParamInterface<size_t> {};

// Each case from a peer whose address has proved itself: what an unproven source gets is the
// business of the tests further down.
TEST_P(InboundTableTest, Effects) {
  const Case c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  prove(kFrom);
  c.setup(*this);
  now += 1s;
  EXPECT_EQ(kinds(in(kFrom, c.frame)), c.want);
  if (c.check) c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, InboundTableTest, ::testing::Range<size_t>(0, cases().size()));

// ---------------------------------------------------------------------------------------------
// Rules whose order or history matters

using InboundTest = InboundFixture;

TEST_F(InboundTest, AJoinIsAnsweredWithTheRosterFirstThenPingsSourceFirst) {
  seat(kPlace, {2});
  prove(kFrom);
  node.set_talking(true);
  const Effects out =
      in(kFrom, leaf_frame(leaf::Join{kPlace, peer_of(kFrom), {addr_of(9), addr_of(kFrom)}, 8}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(describe(out), (Strings{"Roster>" + kAtFrom, "Ping>" + kAtFrom, "Ping>10.0.0.9:9009"}));
  const auto* roster = roster_of(std::get<effect::Send>(out[0]));
  ASSERT_EQ(roster->members.size(), 3u);
  EXPECT_EQ(roster->members[0].peer_id, me);
  EXPECT_FALSE(ping_of(std::get<effect::Send>(out[1]))->talking)
      << "the real flag goes with the periodic Pings";
}

// The Join of a member, resent from a proven source, draws at most one answer a second for
// that member; other members and newcomers are answered all the same.
TEST_F(InboundTest, RepeatedJoinsOfAMemberAreAnsweredAtMostOnceASecond) {
  seat(kPlace, {2, 3});
  prove(kFrom);
  auto join_of = [&](uint8_t who) {
    return leaf_frame(leaf::Join{kPlace, peer_of(who), {addr_of(9)}, 8});
  };
  EXPECT_FALSE(in(kFrom, join_of(2)).empty());
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(in(kFrom, join_of(2)).empty());
  }
  EXPECT_FALSE(in(kFrom, join_of(3)).empty()) << "another member";
  EXPECT_TRUE(in(kFrom, join_of(3)).empty());
  EXPECT_EQ(describe(in(kFrom, join_of(4)).front()).substr(0, 7), "Roster>") << "a newcomer";
  now += Substrate::kRejoinAnswerInterval;
  EXPECT_FALSE(in(kFrom, join_of(2)).empty());
}

TEST_F(InboundTest, TwoHeadingsOfOnePlaceMeetInTheLeafWithTheSmallerId) {
  const GestureKey smaller = heading(kPlace, 0x10), greater = heading(kPlace, 0x20);
  // This node is joining only B, under the greater id: B's Join moves it to B's leaf.
  node.join(greater, peer_of(kFrom), addr_of(kFrom), now);
  Effects out = in(kFrom, leaf_frame(leaf::Join{smaller, peer_of(kFrom), {}, 8}));
  EXPECT_EQ(node.leaf->id(), smaller);
  EXPECT_NE(node.leaf->member(peer_of(kFrom)), nullptr);
  EXPECT_EQ(describe(out.front()), "Roster>" + kAtFrom);
  EXPECT_TRUE(node.knows_place(smaller));

  // The other way round it keeps its leaf and waits for B's Roster.
  Substrate b(me, addr_of(kMe), kT0);
  b.join(smaller, peer_of(kFrom), addr_of(kFrom), now);
  EXPECT_TRUE(
      b.on_inbound(addr_of(kFrom), leaf_frame(leaf::Join{greater, peer_of(kFrom), {}, 8}), now)
          .empty());
  EXPECT_EQ(b.leaf->id(), smaller);
  EXPECT_TRUE(b.leaf->is_expecting(peer_of(kFrom)));
}

TEST_F(InboundTest, ANodeAloneAtAPlaceSwitchesToAJoinersHeadingWhateverItsOrder) {
  node.open_solo(heading(kPlace, 0x10));
  in(kFrom, leaf_frame(leaf::Join{heading(kPlace, 0x20), peer_of(kFrom), {}, 8}));
  EXPECT_EQ(node.leaf->id(), heading(kPlace, 0x20));
}

TEST_F(InboundTest, ANewMemberIsGreetedOnceWithOwnHeldBlobsOnly) {
  prove(kFrom);
  own_blob(kPlace, 0x71);
  // A peer's blob at the same place is not ours to announce.
  node.on_blob_ingested(summary_of(0x72, kPlace, peer_of(9)), {});
  seat(kPlace, {});
  const Effects first = in(kFrom, leaf_frame(leaf::Ping{kPlace, peer_of(kFrom), false}));
  ASSERT_EQ(describe(first), Strings{"Announce>" + kAtFrom});
  const auto* a = announce_of(std::get<effect::Send>(first[0]));
  EXPECT_EQ(a->summary.digest, digest_of(0x71));
  EXPECT_EQ(a->hop, 0);
  EXPECT_TRUE(in(kFrom, leaf_frame(leaf::Ping{kPlace, peer_of(kFrom), false})).empty());
  EXPECT_TRUE(in(kFrom, leaf_frame(leaf::Join{kPlace, peer_of(kFrom), {}, 8})).size() == 2);
}

TEST_F(InboundTest, OwnListingsGoToAPeerAtMostOnceInFifteenMinutes) {
  own_listing(kElsewhere);
  prove(kFrom);
  auto listings = [&](Instant t) {
    const Effects out = node.on_inbound(
        addr_of(kFrom), dht_frame(dht::FindNode{1, kPlace, addr_of(kFrom), peer_of(kFrom)}), t);
    size_t n = 0;
    for (const auto& s : all_of<effect::Send>(out))
      if (listing_of(s) != nullptr) {
        EXPECT_EQ(listing_of(s)->peer_id, me);
        ++n;
      }
    return n;
  };
  EXPECT_EQ(listings(kT0), 1u);
  EXPECT_EQ(listings(kT0 + 100s), 0u);
  EXPECT_EQ(listings(kT0 + 899s), 0u);
  EXPECT_EQ(listings(kT0 + 900s), 1u);
}

// A hello (a punch, or a greeting from a node that found this one on the local network) is how a
// node that comes up later first hears of this one: it is sent this node's listings at once, those
// of the in-process store (no ticket) as well, under the same once-a-while rule.
TEST_F(InboundTest, AHelloEntersTheRoutingTableAndDrawsTheOwnListings) {
  own_listing(kPlace);
  const dht::Provider in_process{me, digest_of(0x81), digest_of(0x81), addr_of(kMe), {}, 1};
  node.dht.store.put_listing(kElsewhere, in_process, summary_of(0x81, kElsewhere, me), now);

  // From a peer whose address has proved itself (it answers our probes as they come).
  auto hello = [&](const PeerId& from, Instant t) {
    now = t;
    prove(kFrom);
    return node.on_hello(addr_of(kFrom), schema::bootstrap::Hello{7, from}, 40, now).effects;
  };
  const Instant t0 = now;
  EXPECT_EQ(kinds(hello(peer_of(kFrom), t0)),
            (Multi{"Bootstrap>" + kAtFrom, "Listing>" + kAtFrom, "Listing>" + kAtFrom}));
  EXPECT_TRUE(node.dht.table.is_verified(peer_of(kFrom)));
  EXPECT_EQ(kinds(hello(peer_of(kFrom), t0 + 899s)), (Multi{"Bootstrap>" + kAtFrom}));
  EXPECT_EQ(hello(peer_of(kFrom), t0 + 900s).size(), 3u);
  // Its own hello, come back: nothing, and no record of itself.
  EXPECT_TRUE(hello(me, t0 + 901s).empty());
  EXPECT_FALSE(node.dht.table.last_seen(me));
}

TEST_F(InboundTest, RelayedAudioRefreshesNobody) {
  seat(kPlace, {kFrom, 2, 3});
  now += 25s;
  EXPECT_EQ(kinds(in(kFrom, relay(kPlace, 2, 0))), (Multi{"Audio", "Service>10.0.0.3:9003"}));
  // Only pings and joins say who is there: a packet, forged as easily as any, says nothing.
  for (uint8_t p : {kFrom, uint8_t{2}, uint8_t{3}}) {
    EXPECT_EQ(node.leaf->member(peer_of(p))->last_seen, kT0) << int(p);
    EXPECT_EQ(node.leaf->member(peer_of(p))->direct_at, kT0) << int(p);
  }
  // Once seen, a packet is dropped whoever brings it.
  EXPECT_TRUE(node.on_inbound(addr_of(3), relay(kPlace, 2, 0), now).empty());
  // Members silent for 30 s go, however much audio names them.
  now += 6s;
  in(kFrom, relay(kPlace, 2, 1));
  node.tick(now);
  EXPECT_FALSE(node.leaf);
}

// A member's program restarted on another port and joined again through a third member: this
// node heard only that member's report of the new address, which does not override what the
// member itself said lately. Its Pings come from the new address; once that address answers a
// probe, that is where it is, and its live packets are played.
TEST_F(InboundTest, AMemberBackOnAnotherAddressIsHeardThereOnceItPingsFromThereAndAnswers) {
  seat(kPlace, {2, 3});
  const SocketAddr moved = SocketAddr::v4({10, 0, 0, 2}, 9102);
  const std::string at_moved = "Bootstrap>10.0.0.2:9102";
  EXPECT_TRUE(node.on_inbound(moved, relay(kPlace, 2, 0), now).empty());
  const auto ping = leaf_frame(leaf::Ping{kPlace, peer_of(2), true});
  EXPECT_EQ(kinds(node.on_inbound(moved, ping, now)), (Multi{at_moved})) << "asked to prove it";
  EXPECT_EQ(node.leaf->member(peer_of(2))->addrs, (std::vector<SocketAddr>{addr_of(2)}));
  EXPECT_TRUE(prove(moved).empty());
  EXPECT_EQ(node.leaf->member(peer_of(2))->addrs, (std::vector<SocketAddr>{moved, addr_of(2)}));
  EXPECT_EQ(kinds(node.on_inbound(moved, relay(kPlace, 2, 1), now)),
            (Multi{"Audio", "Service>10.0.0.3:9003"}));
}

// Pings and Joins in a member's name from an address not known for it may be forged: until that
// address answers a probe, the member stays where it is (its live packets are still played from
// there, none from the forged source), the Ping says nothing of its talking, and the Join draws
// no answer.
TEST_F(InboundTest, AForgedPingOrJoinInAMembersNameDoesNotMoveIt) {
  const std::vector<SocketAddr> home{addr_of(2)};
  const auto forged_at = [](uint16_t n) { return SocketAddr::v4({10, 0, 0, 66}, 9160 + n); };
  const auto join_from = [](const SocketAddr& at) {
    return leaf_frame(leaf::Join{kPlace, peer_of(2), {at}, 8});
  };
  const schema::Frame frames[] = {
      leaf_frame(leaf::Ping{kPlace, peer_of(2), true}),
      join_from(forged_at(1)),
  };
  for (uint16_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "Ping" : "Join");
    const SocketAddr forged = forged_at(i);
    seat(kPlace, {2, 3});
    EXPECT_EQ(kinds(node.on_inbound(forged, frames[i], now)),
              (Multi{"Bootstrap>" + forged.to_string()}))
        << "asked to prove it, nothing more";
    EXPECT_EQ(node.leaf->member(peer_of(2))->addrs, home);
    EXPECT_FALSE(node.leaf->member(peer_of(2))->talking);
    // The member talks, from where it is: nothing is played from the forged source.
    (void)in(2, leaf_frame(leaf::Ping{kPlace, peer_of(2), true}));
    EXPECT_TRUE(node.on_inbound(forged, relay(kPlace, 2, 2 * i), now).empty());
    EXPECT_EQ(kinds(in(2, relay(kPlace, 2, 2 * i + 1))), (Multi{"Audio", "Service>10.0.0.3:9003"}));
  }
  // A Join whose source then proves itself moves the member there and is answered there.
  seat(kPlace, {2, 3});
  const SocketAddr real = forged_at(2);
  (void)node.on_inbound(real, join_from(real), now);
  EXPECT_EQ(kinds(prove(real)), (Multi{"Roster>" + real.to_string(), "Ping>" + real.to_string()}));
  EXPECT_EQ(node.leaf->member(peer_of(2))->addrs.front(), real);
}

// A stranger floods the leaf with live packets in the names of members and of invented
// sources: none is played, none passed on to the members.
TEST_F(InboundTest, AStrangersLivePacketsAreNeitherPlayedNorPassedOn) {
  seat(kPlace, {kFrom, 2, 3});
  const SocketAddr stranger = SocketAddr::v4({192, 0, 2, 66}, 4000);
  size_t out = 0;
  for (uint64_t seq = 0; seq < 10'000; ++seq) {
    const uint8_t src = static_cast<uint8_t>(seq % 4 == 0 ? 2 : 0x80 + seq % 64);
    out += node.on_inbound(stranger, relay(kPlace, src, seq), now).size();
  }
  EXPECT_EQ(out, 0u);
  // The members' own packets still go through.
  EXPECT_EQ(kinds(in(kFrom, relay(kPlace, 2, 0))), (Multi{"Audio", "Service>10.0.0.3:9003"}));
}

// ---------------------------------------------------------------------------------------------
// Forged floods

// Any datagram can name a fresh PeerId. One host naming thousands gets the listings for its
// share of them and no more, and the memory of whom the listings went to never fills up so
// that a genuine newcomer goes without: the one shared with longest ago makes room.
TEST_F(InboundTest, FreshSenderNamesFromOneHostTakeOnlyThatHostsShareOfTheShareMemory) {
  own_listing(kElsewhere);
  auto listings_to = [&](const SocketAddr& from, uint32_t name) {
    PeerId claimed = peer_of(0x55);
    std::memcpy(claimed.bytes.data(), &name, sizeof name);
    const Effects out =
        node.on_inbound(from, dht_frame(dht::GetProviders{name, kPlace, from, claimed}), now);
    size_t n = 0;
    for (const auto& s : all_of<effect::Send>(out))
      n += listing_of(s) != nullptr;
    return n;
  };
  prove(kFrom);
  size_t drawn = 0;
  for (uint32_t i = 0; i < Substrate::kMaxSharedPeers + 500; ++i)
    drawn += listings_to(addr_of(kFrom), i);
  EXPECT_EQ(drawn, Substrate::kMaxSharedPerHost);
  EXPECT_EQ(node.shared_count(), Substrate::kMaxSharedPerHost);

  // Hosts enough to fill the memory, one name each, then one more: it still gets the listings.
  for (uint32_t h = 0; h <= Substrate::kMaxSharedPeers; ++h) {
    const SocketAddr host =
        SocketAddr::v4({10, 9, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)}, 9000);
    prove(host);
    ASSERT_EQ(listings_to(host, 100'000 + h), 1u) << h;
  }
  EXPECT_EQ(node.shared_count(), Substrate::kMaxSharedPeers);
  // The tick forgets them all once the memory has lapsed.
  node.tick(now + Substrate::kShareMemory);
  EXPECT_EQ(node.shared_count(), 0u);
}

// Any throwaway key may sign a retraction. One that concerns a blob this node knows goes to as
// many members as an announcement would, no more; one of a digest nobody here knew goes nowhere.
TEST_F(InboundTest, RetractionsGoToNoMoreMembersThanAnnouncements) {
  seat(kPlace, {});
  for (uint32_t i = 0; i < 200; ++i) {
    PeerId p = peer_of(0x58);
    std::memcpy(p.bytes.data(), &i, sizeof i);
    const SocketAddr a =
        SocketAddr::v4({10, 7, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 9000);
    node.leaf->observe(p, {a}, 8, std::nullopt, now);
    prove(a);
  }
  node.handle_blob_announce(summary_of(0x48, kElsewhere, peer_of(9)), 2, std::nullopt, addr_of(9));
  EXPECT_EQ(all_of<effect::Send>(in(kFrom, valid_retract(0x48))).size(),
            BlobDiscovery::kMaxForwardTargets);
  EXPECT_TRUE(in(kFrom, valid_retract(0x49)).empty());
}

// The node holds voices and offers them, its own provider record of each under the key it was
// fetched at. Their author's retraction comes in: from then on the node offers them to nobody,
// and the removal it asks for names the key of the node's own record to withdraw them under, also
// where a peer announced the voice at the same place under another heading first, the key the
// index kept.
TEST_F(InboundTest, ARetractedVoiceIsOfferedToNobodyFromTheMomentItsRetractionIsTaken) {
  for (const bool other_heading_first : {false, true}) {
    SCOPED_TRACE(other_heading_first ? "announced under another heading first" : "one key");
    const uint8_t n = other_heading_first ? 6 : 5;
    const Summary voice = summary_of(n, kPlace, identity_of(1).peer_id());
    if (other_heading_first) {
      Summary told = voice;
      told.gesture_key = heading(kPlace, 7);
      in(kFrom, blob_frame(blob::Announce{told, 2, std::nullopt}));
    }
    node.on_blob_ingested(voice, {});
    const dht::Provider own{me, voice.digest, voice.digest, addr_of(TestNode::kMe), {'t'}, 1};
    node.dht.store.put(voice.gesture_key, own, now);

    const auto forgets = all_of<effect::ForgetBlob>(in(kFrom, valid_retract(n)));
    ASSERT_EQ(forgets.size(), 1u);
    EXPECT_EQ(std::count(forgets[0].places.begin(), forgets[0].places.end(), voice.gesture_key), 1);
    EXPECT_TRUE(node.dht.store.get(voice.gesture_key, now).empty());
  }
}

TEST_F(InboundTest, ForgedMembersComingAndGoingCannotGrowTheGreetedSet) {
  seat(kPlace, {});
  for (uint32_t round = 0; round < 8; ++round) {
    for (uint32_t i = 0; i + 1 < Leaf::kMaxMembers; ++i) {
      PeerId forged = peer_of(0x56);
      const uint32_t n = round * 1000 + i;
      std::memcpy(forged.bytes.data(), &n, sizeof n);
      in(kFrom, leaf_frame(leaf::Ping{kPlace, forged, false}));
    }
    now += 31s;
    node.leaf->observe(peer_of(2), {addr_of(2)}, 8, std::nullopt, now);
    node.tick(now);
    ASSERT_EQ(node.members().size(), 1u);
  }
  EXPECT_LE(node.greeted_count(), Substrate::kMaxGreeted);
}

TEST_F(InboundTest, PushAllowancesAreRememberedAndBounded) {
  own_listing(kPlace);
  auto listing = [&](uint32_t n) {
    wire::Bytes ticket(8, 0);
    std::memcpy(ticket.data(), &n, sizeof n);
    const Effects out =
        in(kFrom, dht_frame(dht::Listing{kPlace, summary_of(0x50, kPlace, peer_of(kFrom)),
                                         provider_of(kFrom, 0x50, ticket), peer_of(kFrom)}));
    return all_of<effect::AllowPushFrom>(out).size();
  };
  EXPECT_EQ(listing(0), 1u);
  EXPECT_EQ(listing(0), 0u) << "the allowance still holds";
  size_t allowed = 1;
  for (uint32_t n = 1; n < Substrate::kMaxPushAllowances + 100; ++n)
    allowed += listing(n);
  EXPECT_EQ(allowed, Substrate::kMaxPushAllowances);
  now += Substrate::kPushAllowanceMemory;
  node.tick(now);
  EXPECT_EQ(listing(0), 1u);
}

}  // namespace
}  // namespace mirvel::node
