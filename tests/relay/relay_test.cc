// The relay: whom it introduces to whom, what it answers, and the program's loop over a real
// socket on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "base/support/ids.h"
#include "relay/relay.h"
#include "schema/frame.h"

namespace mirvel::relay {
namespace {

using namespace std::chrono_literals;
using namespace mirvel::schema;

using testing::peer_of;

SocketAddr at(uint16_t port, uint8_t host = 1) {
  return SocketAddr::v4({10, 0, 0, host}, port);
}

const Instant t0{};

TEST(PeerTable, IntroducesOthersHeardWithinTheLifetimeMostRecentFirst) {
  // Each node's address is a host and port of its own (host n, port n); node 1 moves from port 1
  // to port 4, and port 5 claims node 1's id.
  struct Step {
    const char* what;
    Duration when;
    uint8_t peer;
    uint16_t port;
    std::vector<uint16_t> introduced;  // ports, in the answer's order
  };
  const Step steps[] = {
      {"the first node hears of nobody", 0s, 1, 1, {}},
      {"the second hears of the first", 10s, 2, 2, {1}},
      {"the first again hears of the second, not of itself", 20s, 1, 1, {2}},
      {"a third hears of both, the latest first", 30s, 3, 3, {1, 2}},
      {"a node that moved is not told of its old address", 40s, 1, 4, {3, 2}},
      {"nor is one that claims its id", 50s, 1, 5, {3, 2}},
      // ... but neither the move nor the claim took node 1's addresses from the others. Node 2
      // said hello last at 10 s.
      {"silent for just under the lifetime", 10s + kPeerLifetime - 1ms, 4, 6, {5, 4, 3, 1, 2}},
      {"silent for the lifetime", 10s + kPeerLifetime, 5, 7, {6, 5, 4, 3, 1}},
  };
  PeerTable table;
  for (const Step& s : steps) {
    std::vector<uint16_t> ports;
    auto got = table.hello(peer_of(s.peer), at(s.port, static_cast<uint8_t>(s.port)), t0 + s.when);
    ASSERT_TRUE(got) << s.what;
    for (const SocketAddr& a : *got)
      ports.push_back(a.port());
    EXPECT_EQ(ports, s.introduced) << s.what;
  }
}

TEST(PeerTable, AnAnswerHoldsTheEightHeardLast) {
  PeerTable table;
  for (uint8_t p = 1; p <= 12; ++p)
    table.hello(peer_of(p), at(1000, p), t0 + std::chrono::seconds(p));
  auto got = table.hello(peer_of(100), at(1000, 100), t0 + 20s);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), kIntroductions);
  for (size_t i = 0; i < got->size(); ++i)
    EXPECT_EQ((*got)[i], at(1000, static_cast<uint8_t>(12 - i)));
}

TEST(PeerTable, AFloodOfSourcesUnderOneIdCostsABoundedTableAndBoundedWork) {
  struct Case {
    const char* what;
    std::function<SocketAddr(size_t)> source;
    size_t kept, listed;
  };
  const Case cases[] = {
      {"a host each",
       [](size_t i) {
         return SocketAddr::v4({10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                static_cast<uint8_t>(i)},
                               1000);
       },
       kMaxPeers, kIntroductions},
      {"ports of one host",
       [](size_t i) {
         return SocketAddr::v4({10, 9, 9, 9}, static_cast<uint16_t>(i));
       },
       kMaxPeersPerHost, kIntroductionsPerHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerTable table;
    // Every hello but the last claims id 7 from an address of its own. Were each hello to look
    // through all earlier ones, this would take minutes.
    for (size_t i = 0; i <= kMaxPeers; ++i) {
      auto got = table.hello(peer_of(7), c.source(i), t0 + 1s);
      ASSERT_TRUE(got && got->empty());
    }
    EXPECT_EQ(table.size(), c.kept);
    auto got = table.hello(peer_of(8), at(9, 200), t0 + 2s);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), c.listed);
    EXPECT_EQ(got->front(), c.source(kMaxPeers));
    // The oldest source made room: the table stays full, the newcomer included.
    EXPECT_EQ(table.size(), std::min(c.kept + 1, kMaxPeers));
  }
}

Bytes frame_of(bootstrap::Message m, uint8_t version = SCHEMA_VERSION) {
  return *Frame::encode(Frame{version, body::Bootstrap{std::move(m)}});
}

bootstrap::Message decode_message(const Bytes& bytes) {
  auto frame = Frame::decode(bytes);
  EXPECT_TRUE(frame);
  if (!frame) return bootstrap::Stats{};
  return std::get<body::Bootstrap>(frame->body).message;
}

// Delivers `datagram` from `from` to the relay's address `local`, and answers what the relay then
// sends the node at `from` as a node's receive loop does (a hello with a pong echoing its id).
// Everything the relay sent, the relay's hello and what followed the answer included.
std::vector<Outgoing> from_node(Relay& relay, const Bytes& datagram, const SocketAddr& from,
                                const SocketAddr& local, Instant now, const PeerId& who) {
  std::vector<Outgoing> all = relay.on_datagram(datagram, from, local, now);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].to != from) continue;
    const bootstrap::Message m = decode_message(all[i].bytes);
    const auto* hello = std::get_if<bootstrap::Hello>(&m);
    if (!hello) continue;
    auto more = relay.on_datagram(frame_of(bootstrap::Pong{hello->id, all[i].from, {}, who}), from,
                                  all[i].from, now);
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

// The network host of an address, as the relay sums what goes there: the IPv4 address, or the
// /64 of an IPv6 one.
bool same_host(const SocketAddr& a, const SocketAddr& b) {
  if (a.family() != b.family()) return false;
  const size_t n = a.is_v4() ? 4 : 8;
  return std::equal(a.ip_bytes().begin(), a.ip_bytes().begin() + n, b.ip_bytes().begin());
}

SocketAddr v6_at(uint8_t net, uint8_t low, uint16_t port) {
  return SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, net, 0, 0, 0, 0, 0, 0, 0, 0, 0, low}, port);
}

// A node whose hello echoes the relay's own is answered with a pong: where the hello came from,
// the others heard from lately, the relay's id.
TEST(Relay, AnswersAHelloWithAPongAndNothingElse) {
  Relay relay(peer_of(0xee));
  const SocketAddr a = at(1000), b = at(2000), local = at(9041, 200);
  ASSERT_FALSE(from_node(relay, frame_of(bootstrap::Hello{7, peer_of(1)}), a, local, t0, peer_of(1))
                   .empty());
  auto sent =
      from_node(relay, frame_of(bootstrap::Hello{42, peer_of(2)}), b, local, t0 + 1s, peer_of(2));
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<bootstrap::Hello>(decode_message(sent[0].bytes)));
  EXPECT_EQ(sent[1].to, b);
  const auto pong = std::get<bootstrap::Pong>(decode_message(sent[1].bytes));
  EXPECT_EQ(pong.id, 42u);
  EXPECT_EQ(pong.observed, b);
  EXPECT_EQ(pong.peers, std::vector<SocketAddr>{a});
  EXPECT_EQ(pong.peer_id, peer_of(0xee));

  struct Ignored {
    const char* what;
    Bytes datagram;
  };
  Bytes hello_of_version_9 = frame_of(bootstrap::Hello{1, peer_of(3)}, 9);
  const Ignored ignored[] = {
      {"statistics", frame_of(bootstrap::Stats{peer_of(3)})},
      {"a pong nobody was asked for", frame_of(bootstrap::Pong{1, a, {}, peer_of(3)})},
      {"a hello of another version", hello_of_version_9},
      {"no frame", Bytes{0x0a, 0x01, 0xff}},
      {"nothing", Bytes{}},
  };
  for (const auto& i : ignored)
    EXPECT_EQ(relay.on_datagram(i.datagram, at(3000), t0 + 2s), std::nullopt) << i.what;
  EXPECT_EQ(relay.peers(), 2u) << "only nodes that echoed the relay's hello are remembered";
  EXPECT_EQ(relay.newcomers(), 0u);
}

// A hello's source can be forged: one address draws at most one answer every few seconds,
// whatever id it claims, and the relay sends only so many pongs a second in all (its hellos to
// new addresses, no larger than what drew them, are not counted).
TEST(Relay, AnswersEachSourceNowAndThenAndSoManyInAll) {
  Relay relay(peer_of(0xee));
  const SocketAddr a = at(1000);
  auto answered = [&](uint8_t who, const SocketAddr& from, Instant when) {
    return relay.on_datagram(frame_of(bootstrap::Hello{1, peer_of(who)}), from, when).has_value();
  };
  EXPECT_TRUE(answered(1, a, t0));
  EXPECT_FALSE(answered(1, a, t0 + kAnswerInterval - 1ms));
  EXPECT_FALSE(answered(2, a, t0 + kAnswerInterval - 1ms)) << "another id at that address";
  EXPECT_TRUE(answered(1, a, t0 + kAnswerInterval));

  const Instant later = t0 + 1h;
  const SocketAddr local = at(9041, 200);
  // Nodes that each echo the relay's hello, all in one second.
  auto node_at = [&](const SocketAddr& from, Instant when) {
    uint32_t asked = 0, pongs = 0;
    for (const Outgoing& o :
         from_node(relay, frame_of(bootstrap::Hello{1, peer_of(3)}), from, local, when, peer_of(3)))
      ++(std::holds_alternative<bootstrap::Hello>(decode_message(o.bytes)) ? asked : pongs);
    return std::pair{asked, pongs};
  };
  uint32_t asked = 0, pongs = 0;
  for (uint32_t i = 0; i < kMaxAnswersPerSecond + 500; ++i) {
    const auto [a, p] = node_at(at(static_cast<uint16_t>(i), 2), later + 1ms);
    asked += a;
    pongs += p;
  }
  EXPECT_EQ(pongs, kMaxAnswersPerSecond);
  EXPECT_EQ(asked, kMaxAnswersPerSecond + 500);
  EXPECT_EQ(node_at(at(1, 3), later + 1s), std::pair(1u, 0u));
  EXPECT_EQ(node_at(at(2, 3), later + 1s + 1ms), std::pair(1u, 1u))
      << "a second after the first of them";
}

// Hellos from new addresses cost nothing to send (and their sources nothing to forge), and the
// relay says hello to each. However many come in one second, from however many hosts, the nodes
// it knows are still answered, and a newcomer that echoes the relay's hello is still answered
// and introduced to them.
TEST(Relay, AFloodOfHellosFromNewAddressesTakesNoAnswerFromTheNodesItKnows) {
  struct Case {
    const char* what;
    std::function<SocketAddr(uint32_t)> forged;
  };
  const Case cases[] = {
      {"IPv4, a host each",
       [](uint32_t i) {
         return SocketAddr::v4({198, 18, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
                               5000);
       }},
      {"IPv4, ports of one host",
       [](uint32_t i) {
         return SocketAddr::v4({198, 18, 0, 1}, static_cast<uint16_t>(1024 + i));
       }},
      {"IPv6, a /64 each",
       [](uint32_t i) {
         return v6_at(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 5000);
       }},
  };
  const SocketAddr local = at(9041, 200), a = at(1000), newcomer = at(2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Relay relay(peer_of(0xee), [](std::string_view) {});
    from_node(relay, frame_of(bootstrap::Hello{1, peer_of(1)}), a, local, t0, peer_of(1));
    const Instant flood = t0 + 10s;
    for (uint32_t i = 0; i < 3 * kMaxAnswersPerSecond; ++i)
      relay.on_datagram(frame_of(bootstrap::Hello{i + 1, peer_of(100)}), c.forged(i), local, flood);

    const auto to_a =
        relay.on_datagram(frame_of(bootstrap::Hello{2, peer_of(1)}), a, local, flood + 1ms);
    ASSERT_EQ(to_a.size(), 1u) << "the known node is answered";
    EXPECT_EQ(std::get<bootstrap::Pong>(decode_message(to_a[0].bytes)).id, 2u);

    bool answered = false, introduced = false;
    for (const Outgoing& o : from_node(relay, frame_of(bootstrap::Hello{3, peer_of(2)}), newcomer,
                                       local, flood + 2ms, peer_of(2))) {
      const bootstrap::Message m = decode_message(o.bytes);
      const auto* pong = std::get_if<bootstrap::Pong>(&m);
      if (!pong) continue;
      answered |= o.to == newcomer && pong->peers == std::vector<SocketAddr>{a};
      introduced |= o.to == a && pong->peers == std::vector<SocketAddr>{newcomer};
    }
    EXPECT_TRUE(answered) << "the newcomer is answered";
    EXPECT_TRUE(introduced) << "and introduced";
  }
}

// Hellos forged from one victim host, each from another of its ports (or, over IPv6, another
// address of its /64) under a fresh PeerId, 0.2 s apart, while genuine nodes keep saying hello:
// the relay sends that host at most three times the bytes forged in its name, and tells nobody
// of a forged source (which would have each of them punch the victim).
TEST(Relay, HellosForgedFromOneHostDrawAtMostThreeTimesTheirBytesThere) {
  struct Case {
    const char* what;
    std::function<SocketAddr(uint16_t)> forged;
    std::function<SocketAddr(uint8_t)> genuine;
  };
  const Case cases[] = {
      {"IPv4, 100 ports of one address",
       [](uint16_t i) {
         return SocketAddr::v4({203, 0, 113, 7}, 20000 + i);
       },
       [](uint8_t i) { return at(40000, i + 10); }},
      {"IPv6, 100 ports of one address", [](uint16_t i) { return v6_at(7, 7, 20000 + i); },
       [](uint8_t i) { return v6_at(i + 10, 1, 40000); }},
      {"IPv6, 100 addresses of one /64",
       [](uint16_t i) { return v6_at(7, static_cast<uint8_t>(i), 20000); },
       [](uint8_t i) { return v6_at(i + 10, 1, 40000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Relay relay(peer_of(0xee), [](std::string_view) {});
    const SocketAddr local = c.genuine(200);
    const SocketAddr victim = c.forged(0);
    auto genuine_hellos = [&](Instant now, uint32_t id) {
      for (uint8_t g = 0; g < 4; ++g)
        for (const Outgoing& o : from_node(relay, frame_of(bootstrap::Hello{id, peer_of(g + 1)}),
                                           c.genuine(g), local, now, peer_of(g + 1)))
          EXPECT_FALSE(same_host(o.to, victim));
    };
    genuine_hellos(t0, 1);
    uint64_t forged = 0, at_victim = 0;
    for (uint16_t i = 0; i < 100; ++i) {
      const Instant now = t0 + 1s + i * 200ms;
      if (i == 50) genuine_hellos(now, 2);
      const Bytes hello = frame_of(bootstrap::Hello{0x10000u + i, peer_of(100 + i)});
      forged += hello.size();
      for (const Outgoing& o : relay.on_datagram(hello, c.forged(i), local, now)) {
        if (same_host(o.to, victim)) {
          at_victim += o.bytes.size();
          continue;
        }
        const bootstrap::Message m = decode_message(o.bytes);
        const auto* pong = std::get_if<bootstrap::Pong>(&m);
        ASSERT_TRUE(pong) << "to " << o.to.to_string();
        for (const SocketAddr& p : pong->peers)
          EXPECT_FALSE(same_host(p, victim)) << o.to.to_string() << " told of " << p.to_string();
      }
    }
    EXPECT_LE(at_victim, 3 * forged) << at_victim << " bytes for " << forged << " forged";
  }
}

// The relay lists the nodes heard from last, and one machine can say hello, and answer the
// relay's, from every port it has, more often than nodes do. Its ports, however many and however
// fresh, take only a few places in the answers to others: a newcomer is still told of the nodes
// elsewhere, and they of it.
TEST(Relay, OneMachineSayingHelloFromManyPortsTakesAFewPlacesInAnAnswer) {
  struct Case {
    const char* what;
    std::function<SocketAddr(uint16_t)> port_of;
  };
  const Case cases[] = {
      {"IPv4, ports of one address",
       [](uint16_t i) {
         return SocketAddr::v4({203, 0, 113, 66}, 30000 + i);
       }},
      {"IPv6, addresses of one /64",
       [](uint16_t i) { return v6_at(66, static_cast<uint8_t>(i), 30000 + i); }},
  };
  const SocketAddr local = at(9041, 200), newcomer = at(5000, 99);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Relay relay(peer_of(0xee), [](std::string_view) {});
    std::vector<SocketAddr> elsewhere;
    for (uint8_t n = 0; n < 10; ++n) {
      elsewhere.push_back(at(1000, 10 + n));
      from_node(relay, frame_of(bootstrap::Hello{1, peer_of(10 + n)}), elsewhere.back(), local,
                t0 + n * 100ms, peer_of(10 + n));
    }
    for (uint16_t i = 0; i < 64; ++i)
      from_node(relay, frame_of(bootstrap::Hello{1, peer_of(100 + i)}), c.port_of(i), local,
                t0 + 2s + i * 10ms, peer_of(100 + i));

    const auto sent = from_node(relay, frame_of(bootstrap::Hello{1, peer_of(99)}), newcomer, local,
                                t0 + 3s, peer_of(99));
    ASSERT_GE(sent.size(), 2u);
    ASSERT_EQ(sent[1].to, newcomer);
    const auto answer = std::get<bootstrap::Pong>(decode_message(sent[1].bytes));
    size_t machine = 0, others = 0;
    for (const SocketAddr& p : answer.peers)
      ++(same_host(p, c.port_of(0)) ? machine : others);
    EXPECT_LE(machine, 2u);
    EXPECT_EQ(others, kIntroductions - machine);
    size_t introduced = 0;
    for (size_t i = 2; i < sent.size(); ++i)
      introduced += std::find(elsewhere.begin(), elsewhere.end(), sent[i].to) != elsewhere.end();
    EXPECT_EQ(introduced, others) << "each node elsewhere it is told of is told of it";
  }
}

// A node heard from a new address is first said hello to, with an id of the relay's own: until it
// echoes that id, nobody is told of it nor it of anybody (its address may be forged). Once it
// does, it gets the answer to its hello, and is introduced to the nodes it is told of, each in a
// pong of its own carrying that node's last hello id (answered or not) and leaving from the
// address that node said hello to: both sides punch at once. A node is not introduced again and
// again by a stream of newcomers, and one that says hello from an address it used before is no
// newcomer.
TEST(Relay, ANewcomerThatEchoesTheRelaysHelloIsIntroducedAtOnceFromTheAddressTheOthersAsked) {
  std::vector<std::string> lines;
  Relay relay(peer_of(0xee), [&](std::string_view l) { lines.emplace_back(l); });
  const SocketAddr local_a = at(9041, 200), local_b = at(9041, 201);
  const SocketAddr a = at(1000, 1), b = at(2000, 2), c = at(3000, 3), d = at(4000, 4);
  auto asked = [](const std::vector<Outgoing>& sent, const SocketAddr& to, const SocketAddr& from) {
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return 0u;
    EXPECT_EQ(sent[0].to, to);
    EXPECT_EQ(sent[0].from, from) << "the relay's hello leaves from the address asked";
    const bootstrap::Message m = decode_message(sent[0].bytes);
    const auto* hello = std::get_if<bootstrap::Hello>(&m);
    EXPECT_TRUE(hello);
    if (!hello) return 0u;
    EXPECT_EQ(hello->peer_id, peer_of(0xee));
    EXPECT_NE(hello->id, 0u) << "0 is what punches carry";
    return hello->id;
  };
  const uint32_t cookie_a = asked(
      relay.on_datagram(frame_of(bootstrap::Hello{5, peer_of(1)}), a, local_a, t0), a, local_a);
  const auto answered_a = relay.on_datagram(
      frame_of(bootstrap::Pong{cookie_a, local_a, {}, peer_of(1)}), a, local_a, t0 + 10ms);
  ASSERT_EQ(answered_a.size(), 1u);
  EXPECT_EQ(std::get<bootstrap::Pong>(decode_message(answered_a[0].bytes)).id, 5u)
      << "the answer to A's hello";
  EXPECT_TRUE(lines.empty()) << "nobody to introduce the first node to";
  // A says hello again before it may be answered: its hellos' ids are random, and a node takes a
  // pong of the relay only when it echoes one of its last few, so its introductions carry this one.
  EXPECT_TRUE(
      relay.on_datagram(frame_of(bootstrap::Hello{7, peer_of(1)}), a, local_a, t0 + 1s).empty());

  const uint32_t cookie_b =
      asked(relay.on_datagram(frame_of(bootstrap::Hello{9, peer_of(2)}), b, local_b, t0 + 2s), b,
            local_b);
  // Only the id the relay sent is proof; a wrong one changes nothing.
  EXPECT_TRUE(relay
                  .on_datagram(frame_of(bootstrap::Pong{cookie_b + 1, local_b, {}, peer_of(2)}), b,
                               local_b, t0 + 2s)
                  .empty());
  const auto sent = relay.on_datagram(frame_of(bootstrap::Pong{cookie_b, local_b, {}, peer_of(2)}),
                                      b, local_b, t0 + 2s + 10ms);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, b);
  EXPECT_EQ(sent[0].from, local_b) << "the answer leaves from the address the hello went to";
  const auto answer = std::get<bootstrap::Pong>(decode_message(sent[0].bytes));
  EXPECT_EQ(answer.id, 9u) << "the id of B's hello";
  EXPECT_EQ(answer.observed, b);
  EXPECT_EQ(answer.peers, std::vector<SocketAddr>{a});
  EXPECT_EQ(sent[1].to, a);
  EXPECT_EQ(sent[1].from, local_a) << "the introduction leaves from the address A said hello to";
  const auto intro = std::get<bootstrap::Pong>(decode_message(sent[1].bytes));
  EXPECT_EQ(intro.id, 7u) << "the id of A's last hello";
  EXPECT_EQ(intro.observed, a);
  EXPECT_EQ(intro.peers, std::vector<SocketAddr>{b});
  EXPECT_EQ(intro.peer_id, peer_of(0xee));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("introduced 10.0.0.2:2000"), std::string::npos) << lines[0];
  // Its proof is spent: the same pong again introduces nobody.
  EXPECT_TRUE(relay
                  .on_datagram(frame_of(bootstrap::Pong{cookie_b, local_b, {}, peer_of(2)}), b,
                               local_b, t0 + 2s + 20ms)
                  .empty());

  // Within the interval a third newcomer is introduced to B, which has not been yet, not to A.
  const auto third = from_node(relay, frame_of(bootstrap::Hello{1, peer_of(3)}), c, local_a,
                               t0 + 2500ms, peer_of(3));
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[2].to, b);
  EXPECT_EQ(std::get<bootstrap::Pong>(decode_message(third[2].bytes)).peers,
            (std::vector<SocketAddr>{c, a}));
  EXPECT_EQ(lines.size(), 1u) << "introductions are logged at a low rate";

  // A node saying hello again from the same address is answered at once, and introduces nobody.
  EXPECT_EQ(
      relay.on_datagram(frame_of(bootstrap::Hello{6, peer_of(1)}), a, local_a, t0 + 20s).size(),
      1u);
  // Later a newcomer is introduced to all of them again, and the log says how many it skipped.
  const auto fourth =
      from_node(relay, frame_of(bootstrap::Hello{1, peer_of(4)}), d, local_a, t0 + 21s, peer_of(4));
  EXPECT_EQ(fourth.size(), 5u) << "the relay's hello, the answer and three introductions";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("2 introduction(s) since the last line"), std::string::npos) << lines[1];
}

// A node whose hello reaches the relay from a loopback address runs on the relay's own machine,
// and one from a link-local address is on one of its links (an address the wire cannot name
// fully: it carries no interface). Nodes elsewhere cannot reach either there, so neither is
// introduced to them, nor they to it; two nodes on the relay's machine still meet there.
TEST(Relay, NodesOnTheRelaysMachineOrLinkAreIntroducedOnlyWhereTheyCanBeReached) {
  const SocketAddr elsewhere = at(1000), lo_a = SocketAddr::v4({127, 0, 0, 1}, 2000),
                   lo_b = SocketAddr::v4({127, 0, 0, 1}, 2001),
                   lo6 = SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2002),
                   link = SocketAddr::v4({169, 254, 7, 7}, 3000),
                   link6 = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},
                                          3001, 2),
                   elsewhere6 = v6_at(3, 3, 1000);
  struct Case {
    const char* what;
    SocketAddr first, second;
    bool met;
  };
  const Case cases[] = {
      {"a node elsewhere, then one on loopback", elsewhere, lo_a, false},
      {"one on loopback, then one elsewhere", lo_a, elsewhere, false},
      {"IPv6 loopback and a node elsewhere", elsewhere6, lo6, false},
      {"a link-local node and one elsewhere", elsewhere, link, false},
      {"an IPv6 link-local node and one elsewhere", elsewhere6, link6, false},
      {"two link-local nodes", link, SocketAddr::v4({169, 254, 7, 8}, 3000), false},
      {"two nodes on the relay's machine", lo_a, lo_b, true},
      {"two nodes elsewhere", elsewhere, at(1001, 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Relay relay(peer_of(0xee), [](std::string_view) {});
    from_node(relay, frame_of(bootstrap::Hello{1, peer_of(1)}), c.first, at(9041, 200), t0,
              peer_of(1));
    const auto sent = from_node(relay, frame_of(bootstrap::Hello{2, peer_of(2)}), c.second,
                                at(9041, 200), t0 + 1s, peer_of(2));
    bool second_told = false, first_told = false;
    for (const Outgoing& o : sent) {
      const bootstrap::Message m = decode_message(o.bytes);
      const auto* pong = std::get_if<bootstrap::Pong>(&m);
      if (!pong) continue;
      const auto has = [&](const SocketAddr& a) {
        return std::find(pong->peers.begin(), pong->peers.end(), a) != pong->peers.end();
      };
      second_told |= o.to == c.second && has(c.first);
      first_told |= o.to == c.first && has(c.second);
    }
    EXPECT_EQ(second_told, c.met);
    EXPECT_EQ(first_told, c.met);
    // Nor at the first node's next hello.
    const auto later = from_node(relay, frame_of(bootstrap::Hello{3, peer_of(1)}), c.first,
                                 at(9041, 200), t0 + 20s, peer_of(1));
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(std::get<bootstrap::Pong>(decode_message(later.back().bytes)).peers.empty(), !c.met);
  }
}

TEST(Relay, ServesHellosOnLoopbackUntilStopped) {
  auto relay_socket = node::UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(relay_socket);
  const SocketAddr relay_addr = *(*relay_socket)->local_addr();
  Relay relay(peer_of(0xee));
  std::atomic<bool> stop{false};
  Result<void> served;
  std::thread loop([&] { served = serve(**relay_socket, relay, stop); });
  struct StopAndJoin {  // also when an assertion below ends the test early
    std::atomic<bool>& stop;
    std::thread& loop;
    ~StopAndJoin() {
      stop = true;
      if (loop.joinable()) loop.join();
    }
  } stop_and_join{stop, loop};

  auto first = node::UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
  auto second = node::UdpSocket::bind(SocketAddr::v4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(first && second);
  // Each says hello and answers the relay's hello, as a node does, until the relay's pong comes.
  auto pong_for = [&](const node::UdpSocket& s, uint8_t who) -> std::optional<bootstrap::Pong> {
    EXPECT_TRUE(s.send_to(relay_addr, frame_of(bootstrap::Hello{who, peer_of(who)})));
    for (;;) {
      uint8_t buf[2048];
      auto got = s.recv_from(buf, 5000ms);
      if (!got || !*got) return std::nullopt;
      auto frame = Frame::decode(std::span<const uint8_t>(buf, (*got)->first));
      if (!frame) return std::nullopt;
      auto m = std::get<body::Bootstrap>(frame->body).message;
      if (auto* pong = std::get_if<bootstrap::Pong>(&m)) return *pong;
      const auto& hello = std::get<bootstrap::Hello>(m);
      EXPECT_TRUE(s.send_to(relay_addr, frame_of(bootstrap::Pong{hello.id, relay_addr, {}, {}})));
    }
  };
  auto p1 = pong_for(**first, 1);
  auto p2 = pong_for(**second, 2);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->observed, *(*first)->local_addr());
  EXPECT_TRUE(p1->peers.empty());
  EXPECT_EQ(p2->id, 2u);
  EXPECT_EQ(p2->peers, std::vector<SocketAddr>{*(*first)->local_addr()});

  stop = true;
  loop.join();
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace mirvel::relay
