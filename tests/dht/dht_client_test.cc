/*
 * Drives DhtClient against scripted peers. ScriptedNet installs the client's send callback, which
 * decodes each outgoing frame and logs it. For peers registered by address, the callback answers
 * FindNode and GetProviders at once through deliver, inside the send, so replies arrive in the
 * order the requests go out. Time moves only through a ManualClock, so elapsed() shows exactly the
 * deadlines the client waited out, and zero means every round ended on its last answer. Tests
 * place contacts at chosen distances with peer_at, seed the routing table through learn, then
 * check the sent log, table state and stats windows; one test runs over LoopbackNet's sockets
 * instead.
 */
#include "dht/dht_client.h"

#include <gtest/gtest.h>

#include "dht/support/print.h"

#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "base/key.h"
#include "dht/support/loopback_net.h"
#include "dht/support/manual_clock.h"

namespace mirvel::node {
namespace {

using namespace std::chrono_literals;
using schema::dht::Contact;
using schema::dht::Message;
using schema::dht::Provider;

// Start of the manual clock: elapsed() measures from here, and store reads later in the file use
// this instant as their time.
const Instant kT0 = Instant(1'000'000s);

using mirvel::testing::ManualClock;

// A PeerId whose node key lies at distance `d` (at most 192) from the all-zero node key: the
// distance is spread over the circular nibbles of the first 12 bytes. `tag` lies beyond the key.
PeerId peer_at(uint32_t d, uint8_t tag) {
  PeerId p;
  // Nibbles are filled in order, each with at most 8. For example d = 10 gives nibble 0 the value
  // 8 and nibble 1 the value 2, so byte 0 becomes 0x28, and d = 150 fills 18 nibbles with 8 and a
  // 19th with 6. Whatever remains of d after 24 nibbles is dropped.
  for (size_t nibble = 0; nibble < 24 && d > 0; ++nibble) {
    const uint32_t v = std::min<uint32_t>(d, 8);
    // Even nibbles take the low half of a byte and odd ones the high half.
    p.bytes[nibble / 2] |= static_cast<uint8_t>(nibble % 2 == 0 ? v : v << 4);
    d -= v;
  }
  p.bytes[31] = tag;
  return p;
}

// Every walk here aims at this key, and tests rank contacts by their d against it: the sixty-peer
// walk expects the eight with d = 1..8 as its result.
const GestureKey kTarget = dht::node_key(PeerId{});
// Own identity, d = 150 with tag 0xee; probes ask for node_key(kMe), and every request carries kMe
// and kMyAddr as its sender.
const PeerId kMe = peer_at(150, 0xee);
const SocketAddr kMyAddr = SocketAddr::v4({10, 0, 0, 250}, 9041);

// A different port makes a different address, which OnlyTheAskedAddressCanAnswerAndOnlyOnce relies
// on.
SocketAddr host(uint8_t last, uint16_t port = 20000) {
  return SocketAddr::v4({10, 0, 0, last}, port);
}

Contact contact(uint32_t d, uint8_t tag, const SocketAddr& at) {
  const PeerId p = peer_at(d, tag);
  return {dht::node_key(p), p, at};
}

// Script for whatever is asked at one address. A silent peer still has its request logged and its
// on_ask run, but sends no reply, so the client sees a timeout.
struct ScriptedPeer {
  Contact contact;
  bool silent = false;
  // Listed in every answer.
  std::vector<Contact> knows;
  // Returned only to GetProviders; a FindNode answer carries just `knows`.
  std::vector<Provider> providers;
  // Runs when the peer is asked, before it answers (if it does).
  std::function<void(uint64_t query_id)> on_ask;
};

// One logged request: where it went and the decoded DHT message.
struct Sent {
  SocketAddr to;
  Message message;
};

// Returns 0 for message kinds other than FindNode and GetProviders.
uint64_t query_id_of(const Message& m) {
  if (auto* f = std::get_if<schema::dht::FindNode>(&m)) return f->query_id;
  if (auto* g = std::get_if<schema::dht::GetProviders>(&m)) return g->query_id;
  return 0;
}

// A client whose datagrams reach scripted peers, which answer at once through `deliver`.
class ScriptedNet {
 public:
  // on_datagram is the client's send callback, so each datagram is logged and, if scripted,
  // answered on the sending thread before the send returns.
  explicit ScriptedNet(DhtClient::Limits limits = {})
      : clock(std::make_shared<ManualClock>(kT0)),
        node(make_shared_substrate(kMe, kMyAddr, kT0)),
        client(DhtClient::create([this](const SocketAddr& to,
                                        std::span<const uint8_t> bytes) { on_datagram(to, bytes); },
                                 kMyAddr, kMe, dht_of(node), clock, limits)) {}
  // One-shot threads may still be sending through on_datagram; waiting for them first keeps them
  // off mu_, peers_ and sent_ as those are destroyed.
  ~ScriptedNet() { client->wait_threads_idle(); }

  // Scripts are keyed by address, so adding a second contact at one address replaces the first's
  // script, and any contact asked there gets this peer's answers. The returned reference stays
  // valid because std::map does not move its elements.
  ScriptedPeer& add(const Contact& c) {
    std::lock_guard lock(mu_);
    ScriptedPeer& p = peers_[c.addr];
    p.contact = c;
    return p;
  }
  // Puts `c` in the routing table as hearsay.
  void learn(const Contact& c) {
    auto n = node->lock();
    // The record is stamped with the clock's current time, and that time is also passed as now;
    // the peer is heard of, not verified.
    n->dht.table.hear_of({clock->now(), c.addr, c.peer_id, c.key}, clock->now());
  }
  // Known to the client and answering. A peer set up with add alone answers only once the walk
  // learns its address from someone's reply.
  ScriptedPeer& add_known(const Contact& c) {
    learn(c);
    return add(c);
  }

  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Counts every logged message to the address, of any kind, Provide included.
  size_t requests_to(const SocketAddr& to) {
    size_t n = 0;
    for (const Sent& s : sent())
      n += s.to == to;
    return n;
  }
  Duration elapsed() { return clock->now() - kT0; }
  // True while the table holds any record for the peer, verified or not.
  bool in_table(const PeerId& p) {
    auto n = node->lock();
    return n->dht.table.last_seen(p).has_value();
  }

  // The client reads this same clock, so a wait inside the client shows up in elapsed().
  std::shared_ptr<ManualClock> clock;
  SharedSubstrate node;
  std::shared_ptr<DhtClient> client;

 private:
  // The script is copied under mu_ and the lock released before on_ask and deliver. That lets
  // on_ask block or call deliver itself, and lets other threads send meanwhile. A request to an
  // address with no script is logged and never answered.
  void on_datagram(const SocketAddr& to, std::span<const uint8_t> bytes) {
    auto frame = schema::Frame::decode(bytes);
    // On failure the assertion returns from on_datagram, before anything is logged.
    ASSERT_TRUE(frame.has_value());
    Message m = std::get<schema::body::Dht>(frame->body).message;
    ScriptedPeer peer;
    {
      std::lock_guard lock(mu_);
      sent_.push_back({to, m});
      auto it = peers_.find(to);
      if (it == peers_.end()) return;
      peer = it->second;
    }
    const uint64_t q = query_id_of(m);
    // Runs even for silent peers and before any reply, so a test can capture the query id, deliver
    // out of turn or block the sending thread here.
    if (peer.on_ask) peer.on_ask(q);
    if (peer.silent) return;
    // Only FindNode and GetProviders get replies; Provide, GetNearby and Listing are only logged.
    if (std::holds_alternative<schema::dht::FindNode>(m))
      client->deliver(q, to, DhtClient::Nodes{peer.knows});
    else if (std::holds_alternative<schema::dht::GetProviders>(m))
      client->deliver(q, to, DhtClient::Providers{peer.providers, peer.knows});
  }

  // Guards peers_ and sent_ between the client's threads sending and the test reading.
  std::mutex mu_;
  std::map<SocketAddr, ScriptedPeer> peers_;
  std::vector<Sent> sent_;
};

// Root and digest are each filled with one byte. So provider(h, 1, 0xaa) and provider(h, 1, 0xbb)
// share the (holder, root) pair and differ only in digest; the address is always host(77).
Provider provider(const PeerId& holder, uint8_t root, uint8_t digest) {
  Provider p;
  p.peer_id = holder;
  p.root.fill(root);
  p.digest.fill(digest);
  p.addr = host(77);
  return p;
}

// The cases fit three times the largest estimate, clamped to [400ms, 3s], with an unknown estimate
// counting as 300ms. For example {200ms, none, 50ms} gives 3 × 300ms = 900ms, {200ms, 350ms} gives
// 1050ms, {133ms} gives 399ms raised to 400ms, and {1500ms} gives 4500ms cut to 3s.
TEST(DhtClientTiming, RoundTimeoutIsThreeSlowestRoundTripsClamped) {
  struct Case {
    std::vector<std::optional<Duration>> estimates;
    Duration want;
  };
  // An empty list also gives 900ms, and the hour-scale estimate must still come out as the 3s
  // ceiling however large its triple.
  const Case cases[] = {
      {{}, 900ms},
      {{std::nullopt}, 900ms},
      {{100ms}, 400ms},
      {{1500ms}, 3s},
      {{1s}, 3s},
      {{999ms}, 2997ms},
      {{200ms, std::nullopt, 50ms}, 900ms},
      {{200ms, 350ms}, 1050ms},
      {{133ms}, 400ms},
      {{134ms}, 402ms},
      {{std::chrono::hours(1'000'000)}, 3s},
  };
  // The failure message prints the wanted value in milliseconds.
  for (const Case& c : cases)
    EXPECT_EQ(DhtClient::round_timeout_for(c.estimates), c.want) << ::testing::PrintToString(
        std::chrono::duration_cast<std::chrono::milliseconds>(c.want).count());
}

TEST(DhtClientTiming, SmoothedRoundTripTruncatesToTheNanosecond) {
  // The cases fit (7 × old + sample) / 8, truncated once after the sum: (5600ms + 0) / 8 = 700ms,
  // 7ns / 8 = 0ns, 73ns / 8 = 9ns, 3s / 8 = 375ms. With no old estimate the sample is taken as it
  // is.
  EXPECT_EQ(DhtClient::smoothed_rtt(800ms, 0ms), 700ms);
  EXPECT_EQ(DhtClient::smoothed_rtt(std::nullopt, 120ms), 120ms);
  EXPECT_EQ(DhtClient::smoothed_rtt(1ns, 0ns), 0ns);
  EXPECT_EQ(DhtClient::smoothed_rtt(10ns, 3ns), 9ns);  // 73 / 8
  EXPECT_EQ(DhtClient::smoothed_rtt(0ns, 3s), 375ms);
}

TEST(DhtClientTiming, EstimatesAreKeptPerPeerAndTheStalestGoesFirst) {
  // Room for two estimates. Noting a, then b, then a again leaves b as the least recently noted,
  // so noting c evicts b while a keeps its smoothed 700ms.
  ScriptedNet net({.max_rtt_entries = 2});
  const PeerId a = peer_at(1, 1), b = peer_at(2, 1), c = peer_at(3, 1);
  net.client->note_rtt(a, 800ms);
  net.client->note_rtt(b, 100ms);
  net.client->note_rtt(a, 0ms);
  EXPECT_EQ(net.client->rtt_of(a), 700ms);
  net.client->note_rtt(c, 10ms);
  EXPECT_EQ(net.client->rtt_of(b), std::nullopt);
  EXPECT_EQ(net.client->rtt_of(a), 700ms);
  EXPECT_EQ(net.client->rtt_of(c), 10ms);
  const Contact round[] = {contact(1, 1, host(1)), contact(3, 1, host(3))};
  // 3 × max(700ms, 10ms) = 2100ms, inside the clamp.
  EXPECT_EQ(net.client->round_timeout(round), 2100ms);
}

// A round waits for its slowest peer; a silent one makes it wait the whole deadline.
TEST(DhtClientWalk, RoundDeadlineFollowsTheSlowestKnownRoundTrip) {
  struct Case {
    std::optional<Duration> srtt;
    Duration wait;
  };
  // The wait is the round timeout for one silent peer. No estimate gives 900ms; 100ms gives 300ms
  // raised to 400ms; 1500ms is capped at 3s; 500ms gives 1500ms.
  for (const Case& c :
       {Case{std::nullopt, 900ms}, Case{100ms, 400ms}, Case{1500ms, 3s}, Case{500ms, 1500ms}}) {
    ScriptedNet net;
    const Contact s = contact(3, 1, host(1));
    net.add_known(s).silent = true;
    // The nullopt case leaves the peer with no estimate at all.
    if (c.srtt) net.client->note_rtt(s.peer_id, *c.srtt);
    DhtClient::ProviderMap found;
    EXPECT_TRUE(net.client->walk(kTarget, found).empty());
    EXPECT_EQ(net.elapsed(), c.wait);
    EXPECT_EQ(net.client->stats_window().timeouts, 1u);
  }
}

TEST(DhtClientWalk, SilentPeerIsQuarantinedAfterTwoWalksAndNotRelearnedFor600s) {
  // a answers every walk and names s; s times out each time. The first strike leaves s in the
  // table with its estimate. The second quarantines s, removes it and drops its estimate.
  ScriptedNet net;
  const Contact s = contact(3, 1, host(1));
  const Contact a = contact(5, 1, host(2));
  net.add_known(s).silent = true;
  net.add_known(a).knows = {s};
  net.client->note_rtt(s.peer_id, 50ms);
  DhtClient::ProviderMap found;

  net.client->walk(kTarget, found);
  {
    auto n = net.node->lock();
    EXPECT_FALSE(n->dht.table.is_quarantined(s.peer_id, net.clock->now()));
    EXPECT_TRUE(n->dht.table.last_seen(s.peer_id).has_value());
    EXPECT_TRUE(n->dht.table.is_verified(a.peer_id));
  }
  EXPECT_EQ(net.client->rtt_of(s.peer_id), 50ms);

  net.client->walk(kTarget, found);
  EXPECT_EQ(net.requests_to(s.addr), 2u);
  {
    auto n = net.node->lock();
    EXPECT_TRUE(n->dht.table.is_quarantined(s.peer_id, net.clock->now()));
    EXPECT_FALSE(n->dht.table.is_verified(s.peer_id));
  }
  EXPECT_FALSE(net.in_table(s.peer_id));
  EXPECT_EQ(net.client->rtt_of(s.peer_id), std::nullopt);
  const Instant quarantined = net.clock->now();

  // `a` keeps naming it; while the quarantine lasts that is ignored.
  net.clock->advance(599s);
  net.client->walk(kTarget, found);
  EXPECT_EQ(net.requests_to(s.addr), 2u);
  EXPECT_FALSE(net.in_table(s.peer_id));

  // Walks advance the manual clock by their deadlines, so the step is computed to land exactly on
  // quarantined + 600s, where s is relearned and asked once more.
  net.clock->advance(quarantined + 600s - net.clock->now());
  net.client->walk(kTarget, found);
  EXPECT_EQ(net.requests_to(s.addr), 3u);
  EXPECT_TRUE(net.in_table(s.peer_id));
}

TEST(DhtClientWalk, LateReplyIsDroppedAndCountsAsTimeout) {
  // Round one asks the three nearest known: a (d = 1), d = 3 and d = 4. a is silent, so the round
  // ends on its deadline and a takes a strike. Round two asks d = 5, and during that ask a's
  // round-one reply arrives and is dropped, so e is never learned or asked. Four queries give
  // three replies and one timeout.
  ScriptedNet net;
  const Contact a = contact(1, 1, host(1));
  const Contact e = contact(2, 9, host(9));
  uint64_t a_query = 0;
  ScriptedPeer& pa = net.add_known(a);
  pa.silent = true;
  pa.on_ask = [&](uint64_t q) { a_query = q; };
  net.add_known(contact(3, 1, host(2)));
  net.add_known(contact(4, 1, host(3)));
  // Asked in the second round; while it is asked, `a`'s answer to the first round turns up.
  net.add_known(contact(5, 1, host(4))).on_ask = [&](uint64_t) {
    net.client->deliver(a_query, a.addr, DhtClient::Nodes{{e}});
  };

  DhtClient::ProviderMap found;
  const std::vector<Contact> result = net.client->walk(kTarget, found);
  EXPECT_EQ(result.size(), 3u);
  EXPECT_EQ(net.requests_to(e.addr), 0u);
  EXPECT_FALSE(net.in_table(e.peer_id));
  EXPECT_EQ(net.client->pending_count(), 0u);
  {
    auto n = net.node->lock();
    ASSERT_NE(n->dht.table.strike(a.peer_id), nullptr);
    EXPECT_EQ(n->dht.table.strike(a.peer_id)->count, 1);
  }
  EXPECT_EQ(net.client->stats_window(), (DhtClient::Stats{.lookups = 1,
                                                          .lookups_empty = 1,
                                                          .rounds = 2,
                                                          .queries = 4,
                                                          .replies = 3,
                                                          .timeouts = 1}));
  // Reading the window resets it: the next read returns all zeros.
  EXPECT_EQ(net.client->stats_window(), DhtClient::Stats{});
}

TEST(DhtClientWalk, OnlyTheAskedAddressCanAnswerAndOnlyOnce) {
  // Each case delivers one reply twice from one sender. From a's own address the first copy
  // counts: a is verified and is the only responder, while e is asked and times out. From another
  // port or host neither copy counts: a times out with a strike and e is never asked. So every
  // case has one timeout and at most one reply.
  const Contact a = contact(1, 1, host(1));
  struct Case {
    const char* name;
    SocketAddr from;
    bool accepted;
  };
  const Case cases[] = {
      {"the asked address", a.addr, true},
      {"another port", host(1, 20001), false},
      {"another host", host(66), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNet net;
    const Contact e = contact(2, 9, host(9));
    // Scripted silent, so if e is asked it times out rather than answering.
    net.add(e).silent = true;
    ScriptedPeer& pa = net.add_known(a);
    pa.silent = true;
    pa.on_ask = [&](uint64_t q) {
      // Twice: a repeat is never a second answer.
      net.client->deliver(q, c.from, DhtClient::Nodes{{e}});
      net.client->deliver(q, c.from, DhtClient::Nodes{{e}});
    };
    DhtClient::ProviderMap found;
    const std::vector<Contact> result = net.client->walk(kTarget, found);
    EXPECT_EQ(result.size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(net.requests_to(e.addr), c.accepted ? 1u : 0u);
    EXPECT_EQ(net.in_table(e.peer_id), c.accepted);
    auto n = net.node->lock();
    EXPECT_EQ(n->dht.table.is_verified(a.peer_id), c.accepted);
    EXPECT_EQ(n->dht.table.strike(a.peer_id) != nullptr, !c.accepted);
    const DhtClient::Stats stats = net.client->stats_window();
    EXPECT_EQ(stats.replies, c.accepted ? 1u : 0u);
    EXPECT_EQ(stats.timeouts, 1u);
  }
}

TEST(DhtClientWalk, StopsAfterTwelveRoundsOfThreeAndReturnsTheNearestEight) {
  // Sixty peers sit at d = 1..60, three of them known, and each names the next eight (wrapping at
  // 60). New contacts never run out, so the walk ends on its round limit: twelve rounds of three
  // ask the nearest 36 once each.
  ScriptedNet net;
  constexpr uint32_t kPeers = 60;
  std::vector<Contact> all;
  for (uint32_t i = 0; i < kPeers; ++i)
    all.push_back(contact(i + 1, 1, host(static_cast<uint8_t>(i + 1))));
  // Each names the next eight: the walk never runs out of new contacts.
  for (uint32_t i = 0; i < kPeers; ++i) {
    ScriptedPeer& p = i < 3 ? net.add_known(all[i]) : net.add(all[i]);
    for (uint32_t k = 1; k <= 8; ++k)
      p.knows.push_back(all[(i + k) % kPeers]);
  }
  DhtClient::ProviderMap found;
  const std::vector<Contact> result = net.client->walk(kTarget, found);

  const std::vector<Sent> sent = net.sent();
  ASSERT_EQ(sent.size(), 36u);
  std::set<SocketAddr> asked;
  for (const Sent& s : sent)
    asked.insert(s.to);
  EXPECT_EQ(asked.size(), 36u);
  // Every round asks the three nearest not yet asked, so the nearest 36 are asked.
  EXPECT_EQ(asked, std::set<SocketAddr>([&] {
              std::set<SocketAddr> want;
              for (uint32_t i = 0; i < 36; ++i)
                want.insert(all[i].addr);
              return want;
            }()));
  // The result is the eight nearest responders, d = 1..8, in order of distance.
  EXPECT_EQ(result, std::vector<Contact>(all.begin(), all.begin() + 8));
  const DhtClient::Stats stats = net.client->stats_window();
  EXPECT_EQ(stats.rounds, 12u);
  EXPECT_EQ(stats.queries, 36u);
  EXPECT_EQ(stats.replies, 36u);
  // Twelve rounds, each ended by its last answer, not by its deadline.
  EXPECT_EQ(net.elapsed(), 0s);
}

TEST(DhtClientWalk, SharedAddressesAreAskedOnceAcrossRounds) {
  // Both contacts known at `shared` are asked in round one, and x's script answers both because
  // scripts go by address. Contact 3, named at the already-asked `shared`, is passed over, while
  // contact 4 at `other` is asked in round two. The responders are contacts 1, 2 and 4.
  ScriptedNet net;
  const SocketAddr shared = host(1), other = host(2);
  ScriptedPeer& x = net.add_known(contact(1, 1, shared));
  // Two contacts of one round at one address are both asked.
  net.learn(contact(2, 1, shared));
  x.knows = {contact(3, 1, shared), contact(4, 1, other)};
  net.add(contact(4, 1, other));
  DhtClient::ProviderMap found;
  const std::vector<Contact> result = net.client->walk(kTarget, found);
  EXPECT_EQ(net.requests_to(shared), 2u);
  EXPECT_EQ(net.requests_to(other), 1u);
  // The contact that shares the asked address was never asked, so it is not a responder.
  EXPECT_EQ(result.size(), 3u);
  for (const Contact& c : result)
    EXPECT_NE(c.peer_id, peer_at(3, 1));
}

TEST(DhtClientWalk, AContactKeepsTheKeyItFirstArrivedWith) {
  // p_far has p's PeerId and address but a key at distance 100. The d = 1 peer is asked and
  // answers first, so p enters the walk with the far key, and the later copy from the d = 2 peer
  // does not replace it. p is asked once and ranks last of three, yet the table's record for its
  // PeerId carries p.key.
  ScriptedNet net;
  const Contact p = contact(3, 7, host(7));
  Contact p_far = p;
  p_far.key = dht::node_key(peer_at(100, 0));
  net.add_known(contact(1, 1, host(1))).knows = {p_far};
  net.add_known(contact(2, 1, host(2))).knows = {p};
  net.add(p);
  DhtClient::ProviderMap found;
  const std::vector<Contact> result = net.client->walk(kTarget, found);
  EXPECT_EQ(net.requests_to(p.addr), 1u);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[2], p_far);
  // The table keys records by the PeerId alone.
  auto n = net.node->lock();
  const auto records = n->dht.table.nearest(p.key, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].peer, p.peer_id);
  EXPECT_EQ(records[0].key, p.key);
}

TEST(DhtClientWalk, HostileRepliesAreCut) {
  // a lists 1000 contacts and 1500 providers. Flood contact i sits at d = 1 + i % 150 with tag i /
  // 150 + 2, and i is spread over the last two address octets, so PeerIds and addresses are all
  // distinct.
  ScriptedNet net;
  const Contact a = contact(10, 1, host(1));
  ScriptedPeer& pa = net.add_known(a);
  std::vector<Contact> flood;
  for (uint32_t i = 0; i < 1000; ++i)
    flood.push_back(contact(
        1 + i % 150, static_cast<uint8_t>(i / 150 + 2),
        SocketAddr::v4({10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, 30000)));
  pa.knows = flood;
  for (uint32_t i = 0; i < 1500; ++i)
    pa.providers.push_back(
        provider(peer_at(1, static_cast<uint8_t>(i)), static_cast<uint8_t>(i >> 8), 0));
  // Distinct (holder, root) pairs: the tag and the root differ.
  for (uint32_t i = 0; i < 1500; ++i)
    pa.providers[i].peer_id.bytes[30] = static_cast<uint8_t>(i >> 8);

  // Only the first eight listed contacts are used. They are d = 1..8, all nearer than a and none
  // scripted, so each is asked and times out. The table ends with a plus those eight, and the
  // provider list is cut to kMaxWalkProviders.
  const std::vector<Provider> got = net.client->get_providers(kTarget);
  EXPECT_EQ(got.size(), DhtClient::kMaxWalkProviders);
  std::set<SocketAddr> asked;
  for (const Sent& s : net.sent())
    asked.insert(s.to);
  // `a`, then only contacts among the first eight of its list.
  EXPECT_EQ(asked.size(), 9u);
  for (const SocketAddr& to : asked) {
    const bool in_first_eight = std::any_of(flood.begin(), flood.begin() + 8,
                                            [&](const Contact& c) { return c.addr == to; });
    EXPECT_TRUE(to == a.addr || in_first_eight) << to.to_string();
  }
  auto n = net.node->lock();
  EXPECT_EQ(n->dht.table.len(), 9u);
}

TEST(DhtClientWalk, ProvidersAlreadyKnownWin) {
  // The local store already holds (holder, root 1) with digest 0xaa. A remote copy of that pair
  // with digest 0xbb loses to it, and only a new root is added. The lookup that adds nothing
  // counts as empty.
  struct Case {
    const char* name;
    std::vector<Provider> remote;
    size_t want;
    uint32_t empty;
  };
  const PeerId holder = peer_at(40, 4);
  const Case cases[] = {
      {"nothing new", {provider(holder, 1, 0xbb)}, 1, 1},
      {"one new", {provider(holder, 1, 0xbb), provider(holder, 2, 0xcc)}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNet net;
    {
      auto n = net.node->lock();
      n->dht.store.put(kTarget, provider(holder, 1, 0xaa), net.clock->now());
    }
    net.add_known(contact(1, 1, host(1))).providers = c.remote;
    std::vector<Provider> got = net.client->get_providers(kTarget);
    ASSERT_EQ(got.size(), c.want);
    std::sort(got.begin(), got.end(),
              [](const Provider& x, const Provider& y) { return x.root < y.root; });
    EXPECT_EQ(got[0], provider(holder, 1, 0xaa));
    if (c.want == 2) {
      EXPECT_EQ(got[1], provider(holder, 2, 0xcc));
    }
    EXPECT_EQ(net.client->stats_window().lookups_empty, c.empty);
  }

  // A map the caller filled wins likewise.
  ScriptedNet net;
  net.add_known(contact(1, 1, host(1))).providers = {provider(holder, 1, 0xbb)};
  // The map is keyed by (holder, root), so the pre-filled 0xaa entry takes the same slot the
  // remote 0xbb copy would.
  DhtClient::ProviderMap found{{{holder, provider(holder, 1, 0).root}, provider(holder, 1, 0xaa)}};
  net.client->walk(kTarget, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.begin()->second, provider(holder, 1, 0xaa));
}

TEST(DhtClientWalk, EmptyTableSendsNothing) {
  // With no contacts, walk, provide, climb and an empty probe send nothing. provide still stores
  // the record locally, so get_providers returns it.
  ScriptedNet net;
  DhtClient::ProviderMap found;
  EXPECT_TRUE(net.client->walk(kTarget, found).empty());
  const Provider mine = provider(kMe, 5, 5);
  net.client->provide(kTarget, mine);
  net.client->climb(kTarget);
  EXPECT_EQ(net.client->probe({}), 0u);
  EXPECT_TRUE(net.sent().empty());
  EXPECT_EQ(net.client->get_providers(kTarget), std::vector<Provider>{mine});
  EXPECT_EQ(net.client->stats_window(), (DhtClient::Stats{.lookups = 3, .lookups_empty = 3}));
}

TEST(DhtClientProbe, AsksTheFirstEightAndStrikesTheSilent) {
  // Of ten contacts only the first eight are asked, each with FindNode for our own node key.
  // Entries 6 and 7 are silent, so six answer. The 3s wait is not the 900ms round timeout these
  // estimates would give a walk. Contacts named in replies are heard of but not asked.
  ScriptedNet net;
  std::vector<Contact> contacts;
  const Contact learned = contact(60, 6, host(60));
  for (uint8_t i = 0; i < 10; ++i) {
    contacts.push_back(contact(1 + i, 1, host(i + 1)));
    ScriptedPeer& p = net.add(contacts.back());
    p.silent = i == 6 || i == 7;
    p.knows = {learned};
  }
  net.client->note_rtt(contacts[6].peer_id, 10ms);

  EXPECT_EQ(net.client->probe(contacts), 6u);
  EXPECT_EQ(net.elapsed(), 3s);
  const std::vector<Sent> sent = net.sent();
  ASSERT_EQ(sent.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(sent[i].to, contacts[i].addr);
    const auto& m = std::get<schema::dht::FindNode>(sent[i].message);
    EXPECT_EQ(m.target, dht::node_key(kMe));
    EXPECT_EQ(m.from, kMyAddr);
    EXPECT_EQ(m.peer_id, kMe);
  }
  // Heard of, never asked.
  EXPECT_TRUE(net.in_table(learned.peer_id));
  EXPECT_EQ(net.requests_to(learned.addr), 0u);
  EXPECT_EQ(net.client->stats_window(), (DhtClient::Stats{.probes = 8, .probe_answers = 6}));

  // A second probe gives 6 and 7 their second strike, and 6 is quarantined, while the six that
  // answered end up verified.
  EXPECT_EQ(net.client->probe(contacts), 6u);
  auto n = net.node->lock();
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(n->dht.table.is_verified(contacts[i].peer_id), i < 6) << i;
  EXPECT_TRUE(n->dht.table.is_quarantined(contacts[6].peer_id, net.clock->now()));
  // A probe leaves the estimates alone.
  EXPECT_EQ(net.client->rtt_of(contacts[6].peer_id), 10ms);
}

// Query ids are random: nobody who did not read a request can answer it, so a reply cannot be
// forged blind. Every operation's requests are otherwise as before, in order.
TEST(DhtClientOps, QueryIdsAreUnguessableAcrossOperations) {
  ScriptedNet net;
  const Contact a = contact(1, 1, host(1));
  net.add_known(a);
  DhtClient::ProviderMap found;
  net.client->walk(kTarget, found);
  net.client->probe({a});
  net.client->climb(kTarget);
  const Provider mine = provider(kMe, 5, 5);
  net.client->provide(kTarget, mine);
  schema::blob::Summary summary;
  summary.gesture_key = kTarget;
  net.client->provide_listing(kTarget, mine, summary);

  // Expected order: the walk sends GetProviders, the probe FindNode for our node key, and climb
  // only GetNearby, which has no query id. provide walks with GetProviders and then sends Provide;
  // provide_listing does the same and adds Listing. So four of the eight requests carry ids.
  const std::vector<Sent> sent = net.sent();
  std::vector<uint64_t> ids;
  for (const Sent& s : sent)
    if (std::holds_alternative<schema::dht::FindNode>(s.message) ||
        std::holds_alternative<schema::dht::GetProviders>(s.message))
      ids.push_back(query_id_of(s.message));
  ASSERT_EQ(ids.size(), 4u);
  const std::vector<Message> want = {
      schema::dht::GetProviders{ids[0], kTarget, kMyAddr, kMe},
      schema::dht::FindNode{ids[1], dht::node_key(kMe), kMyAddr, kMe},
      schema::dht::GetNearby{kTarget, kMyAddr, kMe},
      schema::dht::GetProviders{ids[2], kTarget, kMyAddr, kMe},
      schema::dht::Provide{kTarget, mine, kMyAddr, kMe},
      schema::dht::GetProviders{ids[3], kTarget, kMyAddr, kMe},
      schema::dht::Provide{kTarget, mine, kMyAddr, kMe},
      schema::dht::Listing{kTarget, summary, mine, kMe},
  };
  ASSERT_EQ(sent.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent[i].to, a.addr) << i;
    EXPECT_EQ(sent[i].message, want[i]) << i;
  }
  // Neither counted from a known start nor from one another: another client starts elsewhere.
  ScriptedNet other;
  other.add_known(a);
  DhtClient::ProviderMap ignored;
  other.client->walk(kTarget, ignored);
  ids.push_back(query_id_of(other.sent().at(0).message));
  // Five ids, four from this client and one from another. Each must exceed 4 and differ from every
  // other by more than 1, which rules out counting up from a small start or by ones.
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_GT(ids[i], 4u) << i;
    for (size_t j = 0; j < i; ++j)
      EXPECT_GT(ids[i] > ids[j] ? ids[i] - ids[j] : ids[j] - ids[i], 1u) << i << " " << j;
  }
  auto n = net.node->lock();
  // provide_listing also stores the record with its listing locally at kTarget.
  const auto* stored = n->dht.store.records(kTarget);
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].listing, summary);
}

TEST(DhtClientOps, PendingQueriesAreBounded) {
  // With room for two pending queries, the first round reaches only two of the three silent peers;
  // both time out and nothing stays pending.
  ScriptedNet net({.max_pending = 2});
  for (uint8_t i = 1; i <= 3; ++i)
    net.add_known(contact(i, 1, host(i))).silent = true;
  DhtClient::ProviderMap found;
  net.client->walk(kTarget, found);
  EXPECT_EQ(net.sent().size(), 2u);
  EXPECT_EQ(net.client->stats_window().queries, 2u);
  EXPECT_EQ(net.client->pending_count(), 0u);
}

TEST(DhtClientOps, OneShotThreadsAreCountedAndCapped) {
  // An empty probe finishes without holding the only thread. The probe of a blocks in a's on_ask
  // and holds it, so refresh_async is refused while advertise still queues its record.
  ScriptedNet net({.max_threads = 1});
  EXPECT_TRUE(net.client->probe_async({}).has_value());
  EXPECT_EQ(net.client->threads_running(), 0u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const Contact a = contact(1, 1, host(1));
  net.add_known(a).on_ask = [released](uint64_t) { released.wait(); };
  ASSERT_TRUE(net.client->probe_async({a}).has_value());
  const auto refused = net.client->refresh_async();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt::format("{:#}", refused.error()),
            "failed to spawn thread: 1 one-shot threads running already");
  // A record to place is never refused for want of a thread: it waits for the next call that
  // finds one free.
  const Provider mine = provider(kMe, 5, 5);
  ASSERT_TRUE(net.client->advertise(kTarget, mine).has_value());
  EXPECT_EQ(net.client->places_waiting(), 1u);
  release.set_value();
  net.client->wait_threads_idle();
  // Only the probe's FindNode went out: the queued record did not start when the thread came free.
  EXPECT_EQ(net.sent().size(), 1u);

  // This empty probe's thread places the waiting record: a walk sends GetProviders, then Provide,
  // making three logged requests. The stats are that one-round walk plus the earlier probe of a.
  EXPECT_TRUE(net.client->probe_async({}).has_value());
  net.client->wait_threads_idle();
  EXPECT_EQ(net.client->places_waiting(), 0u);
  const std::vector<Sent> sent = net.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].message, Message(schema::dht::Provide{kTarget, mine, kMyAddr, kMe}));
  EXPECT_EQ(net.client->stats_window(), (DhtClient::Stats{.lookups = 1,
                                                          .lookups_empty = 1,
                                                          .rounds = 1,
                                                          .queries = 1,
                                                          .replies = 1,
                                                          .probes = 1,
                                                          .probe_answers = 1}));
}

// Records to place wait in the client, a place at a time: a round's records behind those of a
// publish or fetch, a place of a second round that comes while the first still runs joining the
// records already waiting there, and every record of a place placed after one walk toward it.
// The placing walks leave room for probes.
TEST(DhtClientOps, AdvertisedRecordsArePlacedOnceAPlaceByAFewWalksPublishesFirst) {
  // One placing walk at a time. The first round's walk to at(1) blocks in a's first on_ask until
  // released.
  ScriptedNet net({.placing_walks = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> asked;
  std::atomic<bool> first{true};
  const Contact a = contact(1, 1, host(1));
  net.add_known(a).on_ask = [&](uint64_t) {
    if (!first.exchange(false)) return;
    asked.set_value();
    released.wait();
  };
  const Contact b = contact(2, 2, host(2));
  net.add_known(b);

  auto at = [](uint8_t n) {
    GestureKey k = kTarget;
    k.bytes[19] = n;
    return k;
  };
  schema::blob::Summary listed;
  listed.digest.fill(9);
  const Provider r1 = provider(kMe, 1, 1), r2 = provider(kMe, 2, 2), r3 = provider(kMe, 3, 3),
                 r4 = provider(kMe, 4, 4), r5 = provider(kMe, 5, 5), r6 = provider(kMe, 6, 6);
  Provider r2_newer = r2;
  r2_newer.published = 77;
  ASSERT_TRUE(net.client->advertise_round({{at(1), r1, std::nullopt},
                                           {at(2), r2, listed},
                                           {at(2), r3, std::nullopt},
                                           {at(3), r4, std::nullopt}}));
  asked.get_future().wait();

  // The first place's walk is under way; the next round comes, and a publish.
  ASSERT_TRUE(net.client->advertise_round(
      {{at(2), r2_newer, listed}, {at(3), r4, std::nullopt}, {at(4), r5, std::nullopt}}));
  ASSERT_TRUE(net.client->advertise_listing(at(5), r6, listed));
  EXPECT_EQ(net.client->places_waiting(), 4u);
  EXPECT_TRUE(net.client->probe_async({b})) << "the placing walks took the probe's thread";
  {
    auto n = net.node->lock();
    EXPECT_EQ(n->dht.store.get(at(4), kT0).size(), 1u) << "stored here before it is placed";
    EXPECT_EQ(n->dht.store.get(at(5), kT0).size(), 1u);
  }
  release.set_value();
  net.client->wait_threads_idle();

  std::vector<GestureKey> walked;
  std::map<GestureKey, std::vector<Provider>> provided;
  for (const Sent& s : net.sent()) {
    if (auto* g = std::get_if<schema::dht::GetProviders>(&s.message)) walked.push_back(g->key);
    // Each Provide goes to both peers; counting only a's keeps one copy per record.
    if (auto* p = std::get_if<schema::dht::Provide>(&s.message); p && s.to == a.addr)
      provided[p->key].push_back(p->provider);
  }
  // Each walk asks both peers, in one round.
  std::vector<GestureKey> places;
  for (size_t i = 0; i < walked.size(); i += 2)
    places.push_back(walked[i]);
  // The publish at(5) runs right after the held walk, ahead of the rounds' places.
  EXPECT_EQ(places, (std::vector<GestureKey>{at(1), at(5), at(2), at(3), at(4)}));
  EXPECT_EQ(provided[at(1)], std::vector<Provider>{r1});
  EXPECT_EQ(provided[at(2)], (std::vector<Provider>{r2_newer, r3}));
  EXPECT_EQ(provided[at(3)], std::vector<Provider>{r4});
  EXPECT_EQ(provided[at(4)], std::vector<Provider>{r5});
  EXPECT_EQ(provided[at(5)], std::vector<Provider>{r6});
  EXPECT_EQ(net.client->places_waiting(), 0u);
}

// What comes to be placed while walks are under way gets a placing walk of its own when one is
// free, rather than wait for a walk under way (on a silent network, up to half a minute); and a
// stream of publishes and fetches does not hold the round up for good: one place in four taken
// is the round's. A place of many records takes several walks, each ending in a bounded burst.
TEST(DhtClientOps, PlacingWalksServeTheNewestFirstWithoutStarvingTheRound) {
  auto at = [](uint8_t n) {
    GestureKey k = kTarget;
    k.bytes[19] = n;
    return k;
  };
  // Holds the first walk at its first question until released.
  struct Held {
    std::promise<void> asked, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    void on_ask() {
      if (!first.exchange(false)) return;
      asked.set_value();
      released.wait();
    }
  };
  {
    SCOPED_TRACE("a walk under way");
    // Default limits: the publish at(2) must get its own placing walk while the round's walk is
    // held.
    ScriptedNet net;
    Held held;
    net.add_known(contact(1, 1, host(1))).on_ask = [&](uint64_t) { held.on_ask(); };
    ASSERT_TRUE(net.client->advertise_round({{at(1), provider(kMe, 1, 1), std::nullopt}}));
    held.asked.get_future().wait();
    ASSERT_TRUE(net.client->advertise(at(2), provider(kMe, 2, 2)));
    // Placed while the round's walk is still held.
    auto provided_at_2 = [&] {
      for (const Sent& s : net.sent())
        if (auto* p = std::get_if<schema::dht::Provide>(&s.message); p && p->key == at(2))
          return true;
      return false;
    };
    // Real time rather than the manual clock, since the placing runs on another thread; the test
    // polls the log for up to 30s before releasing the held walk.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!provided_at_2() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    const bool placed = provided_at_2();
    held.release.set_value();
    net.client->wait_threads_idle();
    EXPECT_TRUE(placed) << "the publish waited for the round's walk";
  }
  {
    SCOPED_TRACE("one walk, many waiting");
    // placing_walks = 1 with the at(1) walk held. Then comes a round of 2 × kMaxRecordsPerWalk + 1
    // records at at(20) plus one at at(21), followed by publishes at(10)..at(15).
    ScriptedNet net({.placing_walks = 1});
    Held held;
    const Contact a = contact(1, 1, host(1));
    net.add_known(a).on_ask = [&](uint64_t) { held.on_ask(); };
    ASSERT_TRUE(net.client->advertise_round({{at(1), provider(kMe, 1, 1), std::nullopt}}));
    held.asked.get_future().wait();
    std::vector<DhtClient::Advert> round;
    for (uint8_t r = 0; r < 2 * DhtClient::kMaxRecordsPerWalk + 1; ++r)
      round.push_back({at(20), provider(kMe, r, r), std::nullopt});
    round.push_back({at(21), provider(kMe, 1, 1), std::nullopt});
    ASSERT_TRUE(net.client->advertise_round(std::move(round)));
    for (uint8_t u = 10; u < 16; ++u)
      ASSERT_TRUE(net.client->advertise(at(u), provider(kMe, u, u)));
    held.release.set_value();
    net.client->wait_threads_idle();

    std::vector<GestureKey> walked;
    std::map<GestureKey, size_t> provided;
    for (const Sent& s : net.sent()) {
      if (auto* g = std::get_if<schema::dht::GetProviders>(&s.message)) walked.push_back(g->key);
      if (auto* p = std::get_if<schema::dht::Provide>(&s.message)) ++provided[p->key];
    }
    // After at(1) come the publishes at(10) and at(11), then at(20); three more publishes, then
    // at(20) again; then the last publish, at(20) a third time, and at(21). at(20) needs three
    // walks because each places at most kMaxRecordsPerWalk of its 2 × that + 1 records.
    EXPECT_EQ(walked, (std::vector<GestureKey>{at(1), at(10), at(11), at(20), at(12), at(13),
                                               at(14), at(20), at(15), at(20), at(21)}));
    EXPECT_EQ(provided[at(20)], 2 * DhtClient::kMaxRecordsPerWalk + 1);
  }
}

// The receive loop of the harness and the client together over real sockets.
TEST(DhtClientLoopback, SmallNetworkFindsNodesAndProviders) {
  // After join_all every node's table holds seven entries, all verified. Node 2 provides for a key
  // drawn from a fixed seed, and once quiesce succeeds node 5 gets exactly that record. Node 4's
  // walk returns first a contact whose distance equals nearest_distance(key, 4).
  auto net = testing::LoopbackNet::start(8, 7);
  ASSERT_TRUE(net.has_value()) << fmt::format("{:#}", net.error());
  net->join_all(7);
  for (size_t i = 0; i < net->size(); ++i) {
    auto n = (*net)[i].node()->lock();
    EXPECT_EQ(n->dht.table.len(), 7u) << i;
    EXPECT_EQ(n->dht.table.verified_count(), 7u) << i;
  }
  std::mt19937_64 rng(3);
  const GestureKey key = testing::random_key(rng);
  Provider mine = provider((*net)[2].id(), 1, 2);
  (*net)[2].client().provide(key, mine);
  ASSERT_TRUE(net->quiesce());
  std::vector<Provider> got = (*net)[5].client().get_providers(key);
  EXPECT_EQ(got, std::vector<Provider>{mine});
  DhtClient::ProviderMap found;
  const auto result = (*net)[4].client().walk(key, found);
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(key::key_distance(key, result[0].key), net->nearest_distance(key, 4));
}

}  // namespace
}  // namespace mirvel::node
