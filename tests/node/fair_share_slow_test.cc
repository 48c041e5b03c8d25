// Every table a stranger can fill has a share per source: a flood from one peer, one address or
// one key leaves everyone else's entries, and this node's own, in place. Driven by datagrams, as
// the receive loop hands them over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/support/heap.h"
#include "content/blob.h"
#include "node/support/substrate_fixture.h"

namespace mirvel::node {
namespace {

using namespace testing;
namespace dht = schema::dht;
namespace blob = schema::blob;

const GestureKey kPlace = key_of(0x31);
const uint8_t kFrom = 1;

PeerId numbered(uint8_t tag, uint32_t n) {
  PeerId p = peer_of(tag);
  std::memcpy(p.bytes.data(), &n, sizeof n);
  return p;
}
Digest numbered_digest(uint8_t tag, uint32_t n) {
  Digest d = digest_of(tag);
  std::memcpy(d.data(), &n, sizeof n);
  return d;
}
SocketAddr host_at(uint32_t n) {
  return SocketAddr::v4({172, 16, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, 7000);
}
GestureKey place_of(uint32_t n) {
  GestureKey k = kPlace;
  std::memcpy(k.bytes.data() + 4, &n, sizeof n);
  return k;
}

dht::Provider record(const PeerId& holder, uint32_t n) {
  return dht::Provider{holder,
                       numbered_digest(0x61, n),
                       numbered_digest(0x62, n),
                       SocketAddr::v4({10, 3, 0, 1}, 7000),
                       {'t'},
                       1};
}

using FairShareTest = NodeFixture;

// 8,192 foreign Provides used to empty the provider store, this node's own records included. A
// flood fills what room the store has and then churns only flood records: a busy peer's records,
// however many it has here, stay, whether placed before the flood or after it.
TEST_F(FairShareTest, AFloodOfProvidesFromOneSourceLeavesOthersAndOwnRecords) {
  using mirvel::dht::ProviderStore;
  // A busy peer, from its own host, with one record per recording it holds at the places this
  // node is near: more than a thousand.
  constexpr uint32_t kBefore = 1500, kAfter = 200;
  auto busy_peer_places = [&](uint32_t from, uint32_t count) {
    for (uint32_t n = from; n < from + count; ++n)
      in(2, dht_frame(dht::Provide{place_of(100'000 + n), record(peer_of(2), n), addr_of(2),
                                   peer_of(2)}));
  };
  // This node's own record, placed as the lookup client places it.
  node.dht.store.put(kPlace, record(me, 1), now);
  busy_peer_places(0, kBefore);
  // One address placing records in the names of providers by the thousand.
  for (uint32_t n = 0; n < ProviderStore::kMaxRecords + 2000; ++n) {
    const PeerId claimed = numbered(0x70, n);
    in(kFrom,
       dht_frame(dht::Provide{place_of(n % 300), record(claimed, n), addr_of(kFrom), claimed}));
  }
  // And one provider named from addresses by the thousand.
  for (uint32_t n = 0; n < ProviderStore::kMaxRecords + 2000; ++n)
    node.on_inbound(host_at(n),
                    dht_frame(dht::Provide{place_of(n % 300), record(peer_of(0x71), n), host_at(n),
                                           peer_of(0x71)}),
                    now);
  busy_peer_places(kBefore, kAfter);

  const ProviderStore& store = node.dht.store;
  const auto here = store.get(kPlace, now);
  EXPECT_TRUE(
      std::any_of(here.begin(), here.end(), [&](const auto& r) { return r.peer_id == me; }));
  EXPECT_EQ(store.count_of_provider(peer_of(2)), kBefore + kAfter);
  // The floods hold all the room the others leave, and no more.
  EXPECT_EQ(store.len(), ProviderStore::kMaxRecords);
  EXPECT_EQ(
      store.count_of_source(network_host(addr_of(kFrom))) + store.count_of_provider(peer_of(0x71)),
      ProviderStore::kMaxRecords - 1 - (kBefore + kAfter));
}

// A flood at one place fills the room the place has and then churns only flood records there: a
// peer's records at the place, placed before the flood or after it, and this node's own, stay.
TEST_F(FairShareTest, AFloodOfProvidesAtOnePlaceLeavesOthersRecordsThere) {
  using mirvel::dht::ProviderStore;
  constexpr uint32_t kBefore = 20, kAfter = 10;
  auto peer_places = [&](uint32_t from, uint32_t count) {
    for (uint32_t n = from; n < from + count; ++n)
      in(2, dht_frame(dht::Provide{kPlace, record(peer_of(2), n), addr_of(2), peer_of(2)}));
  };
  node.dht.store.put(kPlace, record(me, 1), now);
  peer_places(0, kBefore);
  for (uint32_t n = 0; n < 1000; ++n) {
    const PeerId claimed = numbered(0x70, n);
    in(kFrom, dht_frame(dht::Provide{kPlace, record(claimed, n), addr_of(kFrom), claimed}));
  }
  for (uint32_t n = 0; n < 1000; ++n)
    node.on_inbound(
        host_at(n),
        dht_frame(dht::Provide{kPlace, record(peer_of(0x71), n), host_at(n), peer_of(0x71)}), now);
  peer_places(kBefore, kAfter);

  const auto here = node.dht.store.get(kPlace, now);
  EXPECT_EQ(here.size(), ProviderStore::kMaxRecordsPerKey);
  auto count = [&](const PeerId& p) {
    return std::count_if(here.begin(), here.end(), [&](const auto& r) { return r.peer_id == p; });
  };
  EXPECT_EQ(count(me), 1);
  EXPECT_EQ(count(peer_of(2)), kBefore + kAfter);
}

// A peer placed records here from its own host (some reloaded from the providers file at the
// node's start, some from a second host of its own); then one other host floods Provides, naming
// that peer as their provider in some or all of them, and maybe a second host after it. The peer's
// records stay, as they do when the flood names a PeerId of its own: under a full key, and over a
// full store. The strangers before them each placed one record from a host of their own. Where
// the flood names the peer in more records than the peer placed, or in as many and the peer then
// refreshes its own, many other hosts naming the peer once each then make the peer's share
// larger than the flood's host's.
struct NamedFloodCase {
  const char* name;
  bool one_key;
  uint32_t strangers;
  uint32_t reloaded;
  uint32_t from_its_host;
  uint32_t from_its_other_host;
  // The flood's records naming the peer, then those under the flood's own PeerId, then a second
  // flooding host's naming the peer.
  uint32_t naming_the_peer;
  uint32_t under_its_own;
  uint32_t second_host_naming_the_peer = 0;
  // Placed after the flood's records naming the peer: the peer's host refreshes its records, and
  // as many hosts as this name the peer once each.
  bool refreshed = false;
  uint32_t hosts_naming_the_peer_once = 0;
  friend void PrintTo(const NamedFloodCase& c, std::ostream* os) { *os << c.name; }
};

class NamedFlood : public NodeFixture, public ::testing::WithParamInterface<NamedFloodCase> {};

TEST_P(NamedFlood, LeavesThePeersRecordsPlacedFromItsOwnHost) {
  const NamedFloodCase& c = GetParam();
  const PeerId peer = peer_of(2), flooder = peer_of(0x74);
  auto key = [&](uint32_t n) { return c.one_key ? kPlace : place_of(n); };
  uint32_t n = 0;
  for (uint32_t i = 0; i < c.strangers; ++i, ++n) {
    now += 10ms;
    const PeerId stranger = numbered(0x70, n);
    node.on_inbound(host_at(n),
                    dht_frame(dht::Provide{key(n), record(stranger, n), host_at(n), stranger}),
                    now);
  }
  const uint32_t peers_first = n;
  std::vector<mirvel::dht::ProviderRow> rows;
  for (uint32_t i = 0; i < c.reloaded; ++i, ++n)
    rows.push_back({key(n), record(peer, n), std::nullopt, 0});
  node.dht.store.restore(std::move(rows), 0, now);
  const auto place_from = [&](uint8_t from, uint32_t count, const PeerId& named) {
    for (uint32_t i = 0; i < count; ++i, ++n) {
      now += 10ms;
      in(from, dht_frame(dht::Provide{key(n), record(named, n), addr_of(from), named}));
    }
  };
  const uint32_t from_its_host = n;
  place_from(2, c.from_its_host, peer);
  place_from(3, c.from_its_other_host, peer);
  const uint32_t peers_end = n;
  ASSERT_EQ(node.dht.store.len(), c.one_key ? mirvel::dht::ProviderStore::kMaxRecordsPerKey
                                            : mirvel::dht::ProviderStore::kMaxRecords);
  place_from(kFrom, c.naming_the_peer, peer);
  for (uint32_t m = from_its_host; c.refreshed && m < from_its_host + c.from_its_host; ++m) {
    now += 10ms;
    in(2, dht_frame(dht::Provide{key(m), record(peer, m), addr_of(2), peer}));
  }
  for (uint32_t i = 0; i < c.hosts_naming_the_peer_once; ++i, ++n) {
    now += 10ms;
    node.on_inbound(host_at(n), dht_frame(dht::Provide{key(n), record(peer, n), host_at(n), peer}),
                    now);
  }
  place_from(kFrom, c.under_its_own, flooder);
  place_from(4, c.second_host_naming_the_peer, peer);

  size_t kept = 0;
  for (uint32_t m = peers_first; m < peers_end; ++m) {
    const auto here = node.dht.store.get(key(m), now);
    kept += std::count_if(here.begin(), here.end(), [&](const dht::Provider& p) {
      return p.peer_id == peer && p.root == record(peer, m).root;
    });
  }
  EXPECT_EQ(kept, peers_end - peers_first);
}

INSTANTIATE_TEST_SUITE_P(
    FairShareTest, NamedFlood,
    ::testing::Values(
        NamedFloodCase{"AtAFullPlaceUnderItsOwnPeerId", true, 251, 0, 5, 0, 0, 64},
        NamedFloodCase{"AtAFullPlaceNamingThePeer", true, 251, 0, 5, 0, 64, 0},
        NamedFloodCase{"AtAFullPlaceNamingAPeerWithReloadedRecords", true, 221, 25, 10, 0, 30, 0},
        NamedFloodCase{"AtAFullPlaceNamingAPeerOfTwoHosts", true, 221, 0, 10, 25, 30, 0},
        // The first takes the peer's PeerId as the main part of it, the second floods on.
        NamedFloodCase{"AtAFullPlaceTwoHostsNamingThePeer", true, 251, 0, 5, 0, 31, 0, 30},
        // The flood's host places most of the peer's records, then many hosts name the peer.
        NamedFloodCase{"AtAFullPlaceNamingThePeerMostThenManyHostsNamingItOnce", true, 236, 0, 20, 0,
                       21, 30, 0, false, 13},
        NamedFloodCase{"AtAFullPlaceNamingThePeerAsMuchBeforeItRefreshes", true, 236, 0, 20, 0, 20,
                       30, 0, true, 13},
        NamedFloodCase{"InAFullStoreUnderItsOwnPeerId", false, 8142, 0, 50, 0, 0, 1200},
        NamedFloodCase{"InAFullStoreNamingThePeer", false, 8142, 0, 50, 0, 1200, 0},
        // The peer holds more here than the flood names it in, the flood more than anyone.
        NamedFloodCase{"InAFullStoreNamingABusyPeerInMostOfIt", false, 7192, 0, 1000, 0, 900, 300},
        NamedFloodCase{"InAFullStoreNamingAPeerWithReloadedRecords", false, 7092, 1000, 100, 0,
                       1000, 0},
        NamedFloodCase{"InAFullStoreNamingThePeerMostThenManyHostsNamingItOnce", false, 7692, 0,
                       500, 0, 501, 300, 0, false, 525}),
    [](const auto& info) { return std::string(info.param.name); });

// One host fills places with records, as many as each may hold, keeps one a place fresh and
// lets the rest lapse, place after place. The store then holds as much heap as a store given just
// the records it kept, not the room of the most each place ever held.
TEST_F(FairShareTest, TheStoresHeapFollowsTheRecordsItHoldsNotTheMostItHeld) {
  using mirvel::dht::ProviderStore;
  constexpr uint32_t kRounds = 12;
  const auto provide = [&](Substrate& to, uint32_t place, uint32_t n) {
    const PeerId claimed = numbered(0x70, n);
    to.on_inbound(
        addr_of(kFrom),
        dht_frame(dht::Provide{place_of(place), record(claimed, n), addr_of(kFrom), claimed}), now);
  };
  const size_t before = mirvel::testing::heap_in_use();
  std::vector<uint32_t> kept;  // a place's record kept fresh, numbered by place
  uint32_t next = 0;
  for (uint32_t round = 0; round < kRounds; ++round) {
    const uint32_t places = static_cast<uint32_t>((ProviderStore::kMaxRecords - kept.size()) /
                                                  ProviderStore::kMaxRecordsPerKey);
    for (uint32_t p = 0; p < places; ++p) {
      const uint32_t place = static_cast<uint32_t>(kept.size());
      kept.push_back(next);
      for (size_t r = 0; r < ProviderStore::kMaxRecordsPerKey; ++r)
        provide(node, place, next++);
    }
    now += 1000s;
    for (uint32_t place = 0; place < kept.size(); ++place)
      provide(node, place, kept[place]);
    now += 900s;
    node.tick(now);
    ASSERT_EQ(node.dht.store.len(), kept.size());
  }
  const size_t walked = mirvel::testing::heap_in_use() - before;

  Substrate fresh{me, addr_of(TestNode::kMe), now};
  const size_t before_fresh = mirvel::testing::heap_in_use();
  for (uint32_t place = 0; place < kept.size(); ++place)
    provide(fresh, place, kept[place]);
  const size_t placed = mirvel::testing::heap_in_use() - before_fresh;
  ASSERT_EQ(fresh.dht.store.len(), kept.size());

  // Twice as much, and a fixed allowance for the tables' bucket arrays, is room enough for a
  // store whose vectors grow by doubling.
  EXPECT_LE(walked, 2 * placed + (size_t{1} << 20))
      << kept.size() << " records, after " << next << " placed";
}

// Strangers' announcements once filled the index to hundreds of megabytes. Now it holds a
// desktop's worth (65,536 summaries, some 20 MB), one address's flood holds only that address's
// share, and blobs this node holds are never pushed out.
TEST_F(FairShareTest, AFloodOfAnnouncementsStaysWithinTheIndexsBoundAndItsShares) {
  constexpr size_t kDesktopBound = size_t{1} << 16;
  // Held blobs of this node's own, and a peer's announcements from its own host.
  for (uint32_t n = 0; n < 50; ++n)
    node.publish_blob(summary_of(0, place_of(n), me), std::nullopt, now);
  for (uint32_t n = 0; n < 50; ++n) {
    Summary s = summary_of(0, place_of(1000 + n), peer_of(2));
    s.digest = numbered_digest(0x22, n);
    in(2, blob_frame(blob::Announce{s, 2, std::nullopt}));
  }
  auto flood = [&](uint32_t from, uint32_t count, bool one_host, bool one_author) {
    for (uint32_t n = from; n < from + count; ++n) {
      Summary s = summary_of(0, place_of(2000 + n), one_author ? peer_of(0x73) : numbered(0x72, n));
      s.digest = numbered_digest(0x72, n);
      node.on_inbound(one_host ? addr_of(kFrom) : host_at(n),
                      blob_frame(blob::Announce{s, 2, std::nullopt}), now);
    }
  };
  flood(0, 10'000, true, false);
  flood(10'000, 10'000, false, true);
  flood(20'000, kDesktopBound + 10'000, false, false);

  const BlobIndex& index = node.discovery.index();
  EXPECT_LE(index.size(), kDesktopBound);
  for (uint32_t n = 0; n < 50; ++n) {
    const Summary* own = index.first_of(summary_of(0, place_of(n), me).digest);
    ASSERT_NE(own, nullptr) << n;
  }
  EXPECT_LE(index.count_of_source(network_host(addr_of(kFrom))), BlobIndex::kMaxSummariesPerSource);
  EXPECT_LE(index.count_of_author(peer_of(0x73)), BlobIndex::kMaxSummariesPerAuthor);
}

// A flood from one address and one key, within the bound, leaves another peer's summaries.
TEST_F(FairShareTest, OneSourcesFloodLeavesAnotherPeersSummaries) {
  for (uint32_t n = 0; n < 50; ++n) {
    Summary s = summary_of(0, place_of(1000 + n), peer_of(2));
    s.digest = numbered_digest(0x22, n);
    in(2, blob_frame(blob::Announce{s, 2, std::nullopt}));
  }
  for (uint32_t n = 0; n < BlobIndex::kMaxSummaries; ++n) {
    Summary s = summary_of(0, place_of(2000 + n), peer_of(0x73));
    s.digest = numbered_digest(0x72, n);
    in(kFrom, blob_frame(blob::Announce{s, 2, std::nullopt}));
  }
  for (uint32_t n = 0; n < 50; ++n)
    EXPECT_NE(node.discovery.index().first_of(numbered_digest(0x22, n)), nullptr) << n;
}

// 65,536 retractions of random digests, signed by one throwaway key, used to push out every
// other tombstone, and with it the one that keeps a withdrawn blob from coming back.
TEST_F(FairShareTest, ForgedRetractionsCannotPushOutAnAuthorsTombstone) {
  const Identity& author = identity_of(1);
  const Identity& forger = identity_of(2);
  const Summary withdrawn = summary_of(0x31, kPlace, author.peer_id());
  in(2, blob_frame(blob::Announce{withdrawn, 2, std::nullopt}));
  auto retraction = [](const Identity& by, const Digest& d, uint64_t issued) {
    const Signature sig = sign_retraction(by, d, issued);
    return blob_frame(
        blob::Retract{d, by.peer_id(), issued, wire::Bytes(sig.begin(), sig.end()), 2});
  };
  in(2, retraction(author, withdrawn.digest, 100));
  ASSERT_EQ(node.discovery.index().first_of(withdrawn.digest), nullptr);

  for (uint32_t n = 0; n < BlobDiscovery::kMaxTombstones; ++n) {
    now += 1ms;
    in(kFrom, retraction(forger, numbered_digest(0x5f, n), 1));
  }
  EXPECT_TRUE(node.discovery.tombstone(withdrawn.digest, author.peer_id()));
  // The withdrawn blob, announced again, stays out.
  Summary again = withdrawn;
  again.host = addr_of(9);
  in(9, blob_frame(blob::Announce{again, 0, std::nullopt}));
  EXPECT_EQ(node.discovery.index().first_of(withdrawn.digest), nullptr);
  EXPECT_LE(node.discovery.tombstone_count_of(forger.peer_id()),
            BlobDiscovery::kMaxTombstonesPerAuthor);
}

// Retractions of digests nobody here knew, from keys by the dozen, go before the tombstones of
// blobs this node knew.
TEST_F(FairShareTest, TombstonesOfUnknownDigestsGoFirst) {
  const Identity& author = identity_of(1);
  const Summary withdrawn = summary_of(0x31, kPlace, author.peer_id());
  in(2, blob_frame(blob::Announce{withdrawn, 2, std::nullopt}));
  const Signature sig = sign_retraction(author, withdrawn.digest, 100);
  node.handle_retract(withdrawn.digest, author.peer_id(), 100, sig, 2, now);
  // Many keys, each within its share, retracting digests nobody knew.
  const size_t keys = BlobDiscovery::kMaxTombstones / BlobDiscovery::kMaxTombstonesPerAuthor + 1;
  for (uint32_t k = 0; k < keys; ++k) {
    const Identity& signer = identity_of(static_cast<uint8_t>(10 + k));
    for (uint32_t n = 0; n < BlobDiscovery::kMaxTombstonesPerAuthor; ++n) {
      now += 1ms;
      const Digest d = numbered_digest(0x5e, k * 100'000 + n);
      node.handle_retract(d, signer.peer_id(), 1, sign_retraction(signer, d, 1), 2, now);
    }
  }
  EXPECT_TRUE(node.discovery.tombstone(withdrawn.digest, author.peer_id()));
  EXPECT_EQ(node.discovery.tombstone_count(), BlobDiscovery::kMaxTombstones);
}

// ---------------------------------------------------------------------------------------------
// DHT addresses

// Any datagram naming a verified contact's PeerId used to re-point it (and its direct address,
// where pushes and listings go) to the datagram's source.
TEST_F(FairShareTest, AVerifiedContactMovesOnlyOnceTheNewAddressAnswers) {
  const PeerId peer = peer_of(5);
  in(5, dht_frame(dht::FindNode{1, kPlace, addr_of(5), peer}));
  prove(5);
  ASSERT_TRUE(node.dht.table.is_verified(peer));
  ASSERT_EQ(node.dht.direct_addr(peer, 900s, now), addr_of(5));

  // Requests, a hello and a place announcement naming it from elsewhere move nothing.
  const SocketAddr elsewhere = addr_of(66);
  now += 1s;
  const Effects out =
      node.on_inbound(elsewhere, dht_frame(dht::GetProviders{2, kPlace, elsewhere, peer}), now);
  node.on_inbound(elsewhere, dht_frame(dht::Provide{kPlace, record(peer, 3), elsewhere, peer}),
                  now);
  node.on_hello(elsewhere, schema::bootstrap::Hello{9, peer}, 40, now);
  node.dht_observe(peer, elsewhere, now);
  EXPECT_EQ(node.dht.direct_addr(peer, 900s, now), addr_of(5));
  EXPECT_EQ(node.dht.table.last_seen(peer), kT0) << "nor is it kept alive by claims";
  // The new address is asked to show it is the peer's.
  bool probed = false;
  for (const auto& s : all_of<effect::Send>(out))
    if (const auto* b = std::get_if<schema::body::Bootstrap>(&s.frame.body))
      probed = probed ||
               (s.to == elsewhere && std::holds_alternative<schema::bootstrap::Hello>(b->message));
  EXPECT_TRUE(probed);

  // A pong with a guessed id moves nothing; the one echoing the probe does.
  now += 1s;
  node.on_pong(elsewhere, schema::bootstrap::Pong{12345, elsewhere, {}, peer}, 50, now);
  EXPECT_EQ(node.dht.direct_addr(peer, 900s, now), addr_of(5));
  node.on_pong(elsewhere,
               schema::bootstrap::Pong{node.guard().cookie(elsewhere, now), elsewhere, {}, peer},
               50, now);
  EXPECT_EQ(node.dht.direct_addr(peer, 900s, now), elsewhere);
}

}  // namespace
}  // namespace mirvel::node
