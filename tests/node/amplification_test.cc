// What a node sends to addresses that have not shown they receive its datagrams. Any datagram's
// source can be forged, so whatever goes there may land on a third party: measured here against
// a busy node (a full leaf of genuine members, an index filled by strangers, its own listings,
// a busy DHT key), for every kind of datagram a stranger can send, through the answers and the
// ticks that follow. Then the global limit under many forged sources, and a genuine peer that
// still gets everything after one round trip.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "content/blob.h"
#include "node/support/substrate_fixture.h"
#include "node/talkie.h"

namespace mirvel::node {
namespace {

using namespace testing;
namespace leaf = schema::leaf;
namespace dht = schema::dht;
namespace blob = schema::blob;
namespace bootstrap = schema::bootstrap;

const GestureKey kPlace = key_of(0x31);

PeerId numbered(uint8_t tag, uint32_t n) {
  PeerId p = peer_of(tag);
  std::memcpy(p.bytes.data(), &n, sizeof n);
  return p;
}
SocketAddr at(uint8_t net, uint32_t n, uint16_t port = 9000) {
  return SocketAddr::v4({10, net, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, port);
}
// A forged source: an address nobody there asked us about.
SocketAddr forged(uint32_t n) {
  return SocketAddr::v4({192, 0, static_cast<uint8_t>(2 + (n >> 16)), static_cast<uint8_t>(n >> 8)},
                        static_cast<uint16_t>(1024 + (n & 0xff)));
}
size_t size_of(const schema::Frame& f) {
  return wire::encode(f).size();
}

// A busy node: a leaf one short of full (so a newcomer still gets in), every member a genuine
// peer whose address has proved itself; a full routing table; a place with many providers and
// listings; an index filled by strangers' announcements; the node's own listings and blobs.
struct BusyNode : TestNode {
  static constexpr size_t kMembers = Leaf::kMaxMembers - 1;
  static constexpr uint32_t kStrangerSummaries = 20'000;

  std::set<SocketAddr> genuine;

  BusyNode() {
    node.open_solo(kPlace);
    for (uint32_t i = 0; i < kMembers; ++i) {
      const SocketAddr a = at(1, i);
      node.leaf->observe(numbered(0x11, i), {a}, 8, std::nullopt, now);
      prove(a);
      genuine.insert(a);
    }
    for (uint32_t i = 0; i < 60; ++i)
      node.dht.table.observe(
          {now, at(2, i), numbered(0x22, i), mirvel::dht::node_key(numbered(0x22, i))});
    // The busy place: 60 holders, each with a ticket and a listing.
    for (uint32_t i = 0; i < 60; ++i) {
      const PeerId holder = numbered(0x33, i);
      const Summary s = summary(0x3300 + i, kPlace, holder);
      node.dht.store.put_listing(kPlace, provider(holder, s.digest, 200), s, now);
    }
    // The node's own listings (what the share rule sends) and own blobs (what greetings send).
    for (uint32_t i = 0; i < Substrate::kMaxSharedListings; ++i) {
      GestureKey k = key_of(static_cast<uint8_t>(0x40 + i % 16));
      k.bytes[5] = static_cast<uint8_t>(i);
      const Summary s = summary(0x4400 + i, k, me);
      node.dht.store.put_listing(k, provider(me, s.digest, 200), s, now);
    }
    for (uint32_t i = 0; i < BlobDiscovery::kGreetingNearest; ++i)
      node.publish_blob(summary(0x5500 + i, kPlace, me), std::nullopt, now);
    // Strangers' announcements from all over.
    for (uint32_t i = 0; i < kStrangerSummaries; ++i) {
      GestureKey k = key_of(static_cast<uint8_t>(0x31 + i % 7));
      std::memcpy(k.bytes.data() + 8, &i, sizeof i);
      node.handle_blob_announce(summary(0x6600'0000 + i, k, numbered(0x66, i % 500)), 2,
                                std::nullopt, at(3, i % 4000));
    }
  }

  static Summary summary(uint32_t n, const GestureKey& key, const PeerId& author) {
    Summary s = summary_of(0, key, author);
    std::memcpy(s.digest.data(), &n, sizeof n);
    return s;
  }
  static dht::Provider provider(const PeerId& holder, const Digest& digest, size_t ticket) {
    dht::Provider p{
        holder,       digest, digest, SocketAddr::v4({10, 4, 0, 1}, 7000), wire::Bytes(ticket, 't'),
        1'700'000'000};
    return p;
  }

  // Bytes of the sends that go to addresses other than the genuine members'.
  uint64_t reflected(const Effects& effects) const {
    uint64_t n = 0;
    for (const Effect& e : effects)
      if (const auto* s = std::get_if<effect::Send>(&e); s && !genuine.contains(s->to))
        n += size_of(s->frame);
    return n;
  }
  // The members stay: each pings now and then and answers the probes, as genuine peers do.
  void members_alive() {
    for (uint32_t i = 0; i < kMembers; ++i) {
      node.leaf->touch(numbered(0x11, i), false, now);
      if (node.guard().needs_reprobe(at(1, i), now)) prove(at(1, i));
    }
  }
  // What the receive loop does with one datagram from `from`.
  Effects deliver(const SocketAddr& from, const schema::Frame& f) {
    const size_t bytes = size_of(f);
    if (const auto* b = std::get_if<schema::body::Bootstrap>(&f.body)) {
      if (const auto* h = std::get_if<bootstrap::Hello>(&b->message))
        return node.on_hello(from, *h, bytes, now).effects;
      if (const auto* p = std::get_if<bootstrap::Pong>(&b->message))
        return node.on_pong(from, *p, bytes, now).effects;
      return {};
    }
    return node.on_inbound(from, f, now, bytes);
  }
};

struct Request {
  const char* name;
  // The datagram the `n`th time, from forged source `from`.
  std::function<schema::Frame(uint32_t n, const SocketAddr& from)> frame;
};

schema::Frame leaf_frame_of(leaf::Message m) {
  return schema::Frame{schema::SCHEMA_VERSION, schema::body::Leaf{std::move(m)}};
}
schema::Frame dht_frame_of(dht::Message m) {
  return schema::Frame{schema::SCHEMA_VERSION, schema::body::Dht{std::move(m)}};
}

std::vector<Request> requests() {
  return {
      {"a member's Join, resent from a forged source",
       [](uint32_t, const SocketAddr&) {
         return leaf_frame_of(leaf::Join{kPlace, numbered(0x11, 7), {}, 8});
       }},
      {"a newcomer's Join naming eight candidates",
       [](uint32_t n, const SocketAddr&) {
         std::vector<SocketAddr> candidates;
         for (uint32_t c = 0; c < 8; ++c)
           candidates.push_back(forged(50'000 + 8 * n + c));
         return leaf_frame_of(leaf::Join{kPlace, numbered(0x77, n), candidates, 8});
       }},
      {"a Ping from a peer not in the leaf",
       [](uint32_t n, const SocketAddr&) {
         return leaf_frame_of(leaf::Ping{kPlace, numbered(0x78, n % 2), false});
       }},
      {"a Roster from an author not in the leaf",
       [](uint32_t n, const SocketAddr& from) {
         return leaf_frame_of(
             leaf::Roster{kPlace, {{numbered(0x79, n), {from}, 8, 0}, {peer_of(1), {}, 8, 0}}});
       }},
      {"a Leave",
       [](uint32_t n, const SocketAddr&) {
         return leaf_frame_of(leaf::Leave{kPlace, numbered(0x11, n)});
       }},
      {"GetNearby for the busy place",
       [](uint32_t n, const SocketAddr& from) {
         return dht_frame_of(dht::GetNearby{kPlace, from, numbered(0x7a, n)});
       }},
      {"GetProviders for the busy place",
       [](uint32_t n, const SocketAddr& from) {
         return dht_frame_of(dht::GetProviders{n, kPlace, from, numbered(0x7b, n)});
       }},
      {"FindNode",
       [](uint32_t n, const SocketAddr& from) {
         return dht_frame_of(dht::FindNode{n, kPlace, from, numbered(0x7c, n)});
       }},
      {"Provide",
       [](uint32_t n, const SocketAddr& from) {
         const Summary s = BusyNode::summary(0x7d00 + n, kPlace, numbered(0x7d, n));
         return dht_frame_of(
             dht::Provide{kPlace, BusyNode::provider(s.author, s.digest, 20), from, s.author});
       }},
      {"a Listing",
       [](uint32_t n, const SocketAddr&) {
         const Summary s = BusyNode::summary(0x7e00 + n, kPlace, numbered(0x7e, n));
         return dht_frame_of(
             dht::Listing{kPlace, s, BusyNode::provider(s.author, s.digest, 20), s.author});
       }},
      {"a blob announcement",
       [](uint32_t n, const SocketAddr&) {
         return schema::Frame{
             schema::SCHEMA_VERSION,
             schema::body::Blob{blob::Announce{
                 BusyNode::summary(0x7f00 + n, kPlace, numbered(0x7f, n)), 0, std::nullopt}}};
       }},
      {"a signed retraction of an indexed blob",
       [](uint32_t n, const SocketAddr&) {
         const Identity& a = identity_of(3);
         const Summary s = BusyNode::summary(0x6600'0000 + n, kPlace, a.peer_id());
         const Signature sig = sign_retraction(a, s.digest, 100 + n);
         return schema::Frame{schema::SCHEMA_VERSION, schema::body::Blob{blob::Retract{
                                                          s.digest, a.peer_id(), 100 + n,
                                                          wire::Bytes(sig.begin(), sig.end()), 0}}};
       }},
      {"relayed live audio",
       [](uint32_t n, const SocketAddr&) {
         return make_relay_frame(kPlace, numbered(0x11, 3), 1000 + n, wire::Bytes(60, 1));
       }},
      {"a hello",
       [](uint32_t n, const SocketAddr&) {
         return schema::Frame{schema::SCHEMA_VERSION,
                              schema::body::Bootstrap{bootstrap::Hello{n, numbered(0x80, n)}}};
       }},
      {"a pong with a guessed id",
       [](uint32_t n, const SocketAddr& from) {
         return schema::Frame{schema::SCHEMA_VERSION, schema::body::Bootstrap{bootstrap::Pong{
                                                          n, from, {}, numbered(0x81, n)}}};
       }},
  };
}

// One forged source sends the same kind of datagram fifty times over five seconds; then the
// node ticks on for forty seconds. Nothing but what the source itself sent pays for what goes
// to addresses that are not genuine members: at most three bytes for each byte received.
TEST(AmplificationTest, NoDatagramFromAnUnprovenSourceDrawsMoreThanThreeTimesItsSize) {
  BusyNode busy;
  const std::vector<Request> all = requests();
  for (size_t r = 0; r < all.size(); ++r) {
    const Request& req = all[r];
    SCOPED_TRACE(req.name);
    const SocketAddr from = forged(static_cast<uint32_t>(1000 * (r + 1)));
    uint64_t in = 0;
    uint64_t out = 0;
    for (uint32_t n = 0; n < 50; ++n) {
      busy.now += 100ms;
      const schema::Frame f = req.frame(n, from);
      in += size_of(f);
      out += busy.reflected(busy.deliver(from, f));
    }
    for (int s = 0; s < 40; ++s) {
      busy.now += 1s;
      busy.members_alive();
      out += busy.reflected(busy.node.tick(busy.now));
    }
    EXPECT_LE(out, 3 * in) << out << " bytes out for " << in << " in";
    std::printf("%-52s %7.2f x (%llu bytes out for %llu in)\n", req.name,
                static_cast<double>(out) / static_cast<double>(in),
                static_cast<unsigned long long>(out), static_cast<unsigned long long>(in));
  }
}

// Many forged sources, each within its own allowance, together get no more than the global
// rate: the node is no amplifier however many addresses a flood names.
TEST(AmplificationTest, ManyForgedSourcesTogetherStayWithinTheGlobalRate) {
  BusyNode busy;
  const Instant start = busy.now;
  uint64_t out = 0;
  uint64_t in = 0;
  for (uint32_t n = 0; n < 1500; ++n) {
    if (n % 150 == 0) busy.now += 100ms;
    const SocketAddr from = forged(n);
    for (const schema::Frame& f :
         {dht_frame_of(dht::GetNearby{kPlace, from, numbered(0x90, n)}),
          dht_frame_of(dht::FindNode{n, kPlace, from, numbered(0x91, n)}),
          leaf_frame_of(leaf::Join{kPlace, numbered(0x11, n % 200), {}, 8})}) {
      in += size_of(f);
      out += busy.reflected(busy.deliver(from, f));
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(busy.now - start);
  const uint64_t allowed =
      AddressGuard::kUnprovenBurst +
      AddressGuard::kUnprovenBytesPerSecond * static_cast<uint64_t>(elapsed.count()) / 1000;
  EXPECT_LE(out, allowed);
  std::printf("%llu bytes out to %u forged sources for %llu in, over %lld ms\n",
              static_cast<unsigned long long>(out), 1500u, static_cast<unsigned long long>(in),
              static_cast<long long>(elapsed.count()));
}

// Two nodes wired as their receive loops would be: a genuine newcomer at a busy node's place
// proves its address by answering the probe, and so gets the whole roster, its greeting, the
// listings near the place and a full DHT answer one round trip later, each from an address the
// busy node has not heard from before.
TEST(AmplificationTest, AGenuinePeerGetsEverythingAfterOneRoundTrip) {
  BusyNode busy;
  const SocketAddr busy_addr = addr_of(TestNode::kMe);
  const PeerId newcomer_id = peer_of(0x99);
  Substrate newcomer(newcomer_id, SocketAddr::v4({10, 5, 0, 1}, 9100), busy.now);

  std::vector<schema::Frame> got;
  // Carries every datagram between the two until neither has anything more to say; the
  // newcomer speaks from `here`.
  auto run = [&](Effects first, const SocketAddr& here) {
    got.clear();
    struct InFlight {
      SocketAddr to;
      SocketAddr from;
      schema::Frame frame;
    };
    std::vector<InFlight> queue;
    auto enqueue = [&](Effects effects, const SocketAddr& from) {
      for (Effect& e : effects)
        if (auto* s = std::get_if<effect::Send>(&e)) queue.push_back({s->to, from, s->frame});
    };
    enqueue(std::move(first), here);
    for (size_t i = 0; i < queue.size() && i < 10'000; ++i) {
      const InFlight d = queue[i];
      if (d.to == busy_addr) {
        enqueue(busy.deliver(d.from, d.frame), busy_addr);
        continue;
      }
      if (d.to != here) continue;
      got.push_back(d.frame);
      const size_t bytes = size_of(d.frame);
      Effects back;
      if (const auto* b = std::get_if<schema::body::Bootstrap>(&d.frame.body)) {
        if (const auto* h = std::get_if<bootstrap::Hello>(&b->message))
          back = newcomer.on_hello(d.from, *h, bytes, busy.now).effects;
        else if (const auto* p = std::get_if<bootstrap::Pong>(&b->message))
          back = newcomer.on_pong(d.from, *p, bytes, busy.now).effects;
      } else {
        back = newcomer.on_inbound(d.from, d.frame, busy.now, bytes);
      }
      enqueue(std::move(back), here);
    }
  };
  auto received = [&]<class B, class M>(std::function<bool(const M&)> pred) {
    std::vector<M> out;
    for (const schema::Frame& f : got)
      if (const auto* b = std::get_if<B>(&f.body))
        if (const auto* m = std::get_if<M>(&b->message); m && pred(*m)) out.push_back(*m);
    return out;
  };

  const SocketAddr first = SocketAddr::v4({10, 5, 0, 1}, 9100);
  run(newcomer.join(kPlace, busy.me, busy_addr, busy.now), first);
  const auto rosters = received.operator()<schema::body::Leaf, leaf::Roster>(
      [](const leaf::Roster&) { return true; });
  ASSERT_EQ(rosters.size(), 1u);
  EXPECT_EQ(rosters[0].members.size(), 1 + BusyNode::kMembers + 1);
  ASSERT_TRUE(newcomer.leaf);
  EXPECT_EQ(newcomer.leaf->member_count(), Leaf::kReportedAdmissionLimit);
  const auto greeting = received.operator()<schema::body::Blob, blob::Announce>(
      [](const blob::Announce&) { return true; });
  EXPECT_EQ(greeting.size(), BlobDiscovery::kGreetingNearest);
  const auto shared = received.operator()<schema::body::Dht, dht::Listing>(
      [](const dht::Listing&) { return true; });
  EXPECT_EQ(shared.size(), Substrate::kMaxSharedListings);

  const SocketAddr second = SocketAddr::v4({10, 5, 0, 2}, 9100);
  run({effect::Send{busy_addr, dht_frame_of(dht::GetNearby{kPlace, second, newcomer_id})}}, second);
  const auto nearby = received.operator()<schema::body::Dht, dht::Listing>(
      [](const dht::Listing& l) { return l.key == kPlace; });
  EXPECT_EQ(nearby.size(), BlobDiscovery::kNearbyNearest);

  const SocketAddr third = SocketAddr::v4({10, 5, 0, 3}, 9100);
  run({effect::Send{busy_addr, dht_frame_of(dht::GetProviders{4242, kPlace, third, newcomer_id})}},
      third);
  const auto answers = received.operator()<schema::body::Dht, dht::Providers>(
      [](const dht::Providers&) { return true; });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].query_id, 4242u);
  EXPECT_GE(answers[0].providers.size(), 20u);
}

}  // namespace
}  // namespace mirvel::node
