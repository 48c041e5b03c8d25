#include "client/recv_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "client/event.h"
#include "content/blob.h"
#include "content/embedded.h"
#include "services/sm.h"

namespace mirvel::client {
namespace {

using namespace std::chrono_literals;
using namespace schema;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

PeerId peer(uint8_t n) {
  PeerId p;
  p.bytes.fill(n);
  return p;
}

SocketAddr lo(uint16_t port) {
  return SocketAddr::v4({127, 0, 0, 1}, port);
}

wire::Bytes encode(Body body, uint8_t version = SCHEMA_VERSION) {
  return *Frame::encode(Frame{version, std::move(body)});
}

// A socket standing for a peer or the relay: what reached it, decoded.
struct Endpoint {
  Endpoint() : socket(*node::UdpSocket::bind(lo(0))), addr(*socket->local_addr()) {}
  std::vector<Frame> frames(std::chrono::milliseconds first_wait = 200ms) {
    std::vector<Frame> out;
    std::array<uint8_t, 65536> buf;
    auto wait = first_wait;
    while (auto r = socket->recv_from(buf, wait)) {
      if (!*r) break;
      if (auto f = Frame::decode(std::span<const uint8_t>(buf.data(), (*r)->first)))
        out.push_back(*f);
      wait = 20ms;
    }
    return out;
  }
  std::shared_ptr<node::UdpSocket> socket;
  SocketAddr addr;
};

struct RecvLoopFixture : ::testing::Test {
  RecvLoopFixture() {
    host.socket = *node::UdpSocket::bind(lo(0));
    host.local_addr = *host.socket->local_addr();
    host.identity = identity;
    host.substrate = node::make_shared_substrate(identity->peer_id(), host.local_addr, now);
  }

  std::vector<Event> events() {
    std::vector<Event> out;
    while (auto e = rx.recv_for(std::chrono::seconds(0)))
      out.push_back(std::move(*e));
    return out;
  }
  bool knows(const PeerId& p) { return host.substrate->lock()->dht.table.last_seen(p).has_value(); }
  // A pong of the relay, answering the hello the fixture said.
  Frame relay_pong(std::vector<SocketAddr> peers, std::optional<PeerId> id = peer(0xee),
                   uint32_t hello = kHello, std::optional<SocketAddr> observed = std::nullopt) {
    return Frame{SCHEMA_VERSION,
                 body::Bootstrap{bootstrap::Pong{hello, observed.value_or(host.local_addr),
                                                 std::move(peers), id}}};
  }

  Receiver<Event> rx = install_sink();
  std::shared_ptr<const Identity> identity = std::make_shared<Identity>(Identity::generate());
  Instant now = MonoClock::now();
  node::Host host;
  Endpoint relay;
  // The relay's address, and the one hello said to it so far (as the relay client notes it).
  static constexpr uint32_t kHello = 0x5eed1e55;
  std::shared_ptr<RelayAddress> known = [this] {
    auto k = std::make_shared<RelayAddress>(relay.addr);
    k->said_hello(kHello);
    return k;
  }();
};

TEST_F(RecvLoopFixture, BadDatagramsAreDroppedAndTheNextIsHandled) {
  RecvLoop loop(host, known);
  Endpoint other;
  const wire::Bytes hello = encode(body::Bootstrap{bootstrap::Hello{5, peer(3)}});
  wire::Bytes old_version = encode(body::Bootstrap{bootstrap::Hello{5, peer(3)}}, 9);
  testing::internal::CaptureStderr();
  loop.handle(wire::Bytes{0xff, 0x00, 0x13}, other.addr, now);
  loop.handle(old_version, other.addr, now);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(other.frames(50ms).empty());
  loop.handle(hello, other.addr, now);
  EXPECT_FALSE(other.frames().empty());
}

// A hello's source may be forged, and the client greets a discovered peer with an announcement
// several times the hello's size: the pong goes at once, with a hello of our own, and the peer
// is reported once it has answered that hello from the same address.
TEST_F(RecvLoopFixture, AHelloIsAnsweredAndItsSenderReportedOnceItAnswersOurs) {
  RecvLoop loop(host, known);
  Endpoint other;
  loop.handle(encode(body::Bootstrap{bootstrap::Hello{0, identity->peer_id()}}), other.addr, now);
  EXPECT_TRUE(other.frames(100ms).empty());
  EXPECT_TRUE(events().empty());

  loop.handle(encode(body::Bootstrap{bootstrap::Hello{77, peer(3)}}), other.addr, now);
  EXPECT_TRUE(knows(peer(3)));
  const auto got = other.frames();
  ASSERT_EQ(got.size(), 2u);
  const auto& pong = std::get<bootstrap::Pong>(std::get<body::Bootstrap>(got[0].body).message);
  EXPECT_EQ(pong.id, 77u);
  EXPECT_EQ(pong.observed, other.addr);
  EXPECT_TRUE(pong.peers.empty());
  EXPECT_EQ(pong.peer_id, identity->peer_id());
  const auto& ours = std::get<bootstrap::Hello>(std::get<body::Bootstrap>(got[1].body).message);
  EXPECT_EQ(ours.peer_id, identity->peer_id());
  EXPECT_TRUE(events().empty());

  // A pong with another id proves nothing; the one echoing ours does.
  auto answer = [&](uint32_t id) {
    loop.handle(encode(body::Bootstrap{bootstrap::Pong{id, host.local_addr, {}, peer(3)}}),
                other.addr, now + 100ms);
  };
  answer(ours.id + 1);
  EXPECT_TRUE(events().empty());
  answer(ours.id);
  EXPECT_THAT(events(), ElementsAre(Event{DiscoveredPeer{other.addr, DiscoveredPeer::Via::Hello}}));
  // From now on its hellos are reported at once, and draw only the pong.
  loop.handle(encode(body::Bootstrap{bootstrap::Hello{78, peer(3)}}), other.addr, now + 1s);
  EXPECT_EQ(other.frames().size(), 1u);
  EXPECT_THAT(events(), ElementsAre(Event{DiscoveredPeer{other.addr, DiscoveredPeer::Via::Hello}}));
}

TEST(Introductions, TheFirstEightDistinctInOrderOfFirstAppearance) {
  std::vector<SocketAddr> list;
  for (uint16_t p : {1, 2, 1, 3, 4, 2, 5, 6, 7, 8, 9, 10})
    list.push_back(lo(p));
  EXPECT_THAT(introductions(list),
              ElementsAre(lo(1), lo(2), lo(3), lo(4), lo(5), lo(6), lo(7), lo(8)));
}

// An introduced address gets a burst of punches until it answers: a NAT drops a peer's
// datagrams until we sent it one, and the first datagrams of two peers punching at once may
// cross and be dropped on both sides. A burst that found no answer says so once; an answered
// address is punched again when its path may have lapsed, an unanswered one after a while.
TEST(Punches, AnIntroducedAddressGetsABurstUntilItAnswers) {
  using ::testing::IsEmpty;
  using ::testing::UnorderedElementsAre;
  Punches p;
  const Instant t0 = MonoClock::now();
  const std::vector<SocketAddr> ab{lo(1), lo(2)};
  EXPECT_THAT(p.introduced(ab, t0), ElementsAre(lo(1), lo(2)));
  EXPECT_EQ(p.next_due(), t0);
  EXPECT_THAT(p.due(t0), UnorderedElementsAre(lo(1), lo(2)));
  EXPECT_THAT(p.due(t0 + 100ms), IsEmpty());
  EXPECT_EQ(p.next_due(), t0 + kPunchSpacing);
  EXPECT_THAT(p.due(t0 + kPunchSpacing), UnorderedElementsAre(lo(1), lo(2)));

  // Only the first answer since the introduction proves the path.
  EXPECT_TRUE(p.answered(lo(1), t0 + 700ms));
  EXPECT_FALSE(p.answered(lo(1), t0 + 800ms));
  EXPECT_FALSE(p.answered(lo(9), t0 + 800ms)) << "never introduced";
  EXPECT_EQ(p.size(), 2u);
  for (uint32_t i = 2; i < kPunchTries; ++i)
    EXPECT_THAT(p.due(t0 + i * kPunchSpacing), ElementsAre(lo(2))) << i;
  EXPECT_THAT(p.due(t0 + kPunchTries * kPunchSpacing), IsEmpty()) << "the burst is over";
  EXPECT_EQ(p.next_due(), std::nullopt);

  const Instant last = t0 + (kPunchTries - 1) * kPunchSpacing;
  EXPECT_THAT(p.gave_up(last + kPunchWait - 1ms), IsEmpty());
  EXPECT_THAT(p.gave_up(last + kPunchWait), ElementsAre(std::pair{lo(2), kPunchTries}));
  EXPECT_THAT(p.gave_up(last + kPunchWait + 1s), IsEmpty()) << "said once";

  // Listed again soon: the answered path is open, the silent one was just tried.
  EXPECT_THAT(p.introduced(ab, t0 + 10s), IsEmpty());
  EXPECT_THAT(p.due(t0 + 10s), IsEmpty());
  // The answered one again once its path may have lapsed; the silent one after a longer while.
  p.introduced(ab, t0 + 800ms + kPunchQuiet - 1ms);
  EXPECT_THAT(p.due(t0 + 800ms + kPunchQuiet - 1ms), IsEmpty()) << "quiet since its last answer";
  p.introduced(ab, t0 + 800ms + kPunchQuiet);
  EXPECT_THAT(p.due(t0 + 800ms + kPunchQuiet), ElementsAre(lo(1)));
  p.introduced(ab, t0 + kPunchRetry);
  EXPECT_THAT(p.due(t0 + kPunchRetry), UnorderedElementsAre(lo(1), lo(2)));

  // Off the list a while: remembered, so listed again it is no news and its proof stands.
  EXPECT_THAT(p.introduced({lo(2)}, t0 + 61s), IsEmpty());
  EXPECT_EQ(p.size(), 2u);
  for (Instant t = t0 + 61s; t < t0 + 64s; t += kPunchSpacing)
    p.due(t);  // both bursts run out
  EXPECT_THAT(p.introduced(ab, t0 + 90s), IsEmpty());
  EXPECT_FALSE(p.answered(lo(1), t0 + 90s)) << "proven already";
  // Not listed for `kPunchForget`: forgotten, and new again when introduced later.
  EXPECT_THAT(p.introduced({lo(2)}, t0 + 90s + kPunchForget), IsEmpty());
  EXPECT_EQ(p.size(), 1u);
  EXPECT_THAT(p.introduced(ab, t0 + 91s + kPunchForget), ElementsAre(lo(1)));
  EXPECT_TRUE(p.answered(lo(1), t0 + 91s + kPunchForget)) << "a new introduction is proven anew";
}

// Pongs, forged ones too, can name new addresses without end: the oldest listed go first.
TEST(Punches, TheAddressesRememberedAreBoundedAndTheLatestListedKept) {
  Punches p;
  const Instant t0 = MonoClock::now();
  uint16_t port = 1;
  for (int pong = 0; pong < 20; ++pong) {
    std::vector<SocketAddr> list;
    for (size_t i = 0; i < kMaxIntroductions; ++i)
      list.push_back(lo(port++));
    EXPECT_EQ(p.introduced(list, t0 + pong * 1ms).size(), kMaxIntroductions);
  }
  EXPECT_EQ(p.size(), kMaxPunchEntries);
  // The latest are still remembered: listed again, they are no news.
  std::vector<SocketAddr> latest;
  for (uint16_t i = 1; i <= kMaxIntroductions; ++i)
    latest.push_back(lo(port - i));
  EXPECT_THAT(p.introduced(latest, t0 + 1s), ::testing::IsEmpty());
}

TEST_F(RecvLoopFixture, ARelayPongPunchesTheIntroducedPeersAndIsReported) {
  RecvLoop loop(host, known);
  std::vector<Endpoint> peers(9);
  std::vector<SocketAddr> listed;
  for (const auto& p : peers)
    listed.push_back(p.addr);
  listed.insert(listed.begin() + 2, listed[0]);  // a repeat does not count
  loop.handle(*Frame::encode(relay_pong(listed)), relay.addr, now);

  for (size_t i = 0; i < 8; ++i) {
    const auto got = peers[i].frames();
    ASSERT_EQ(got.size(), 1u) << i;
    const auto& hello = std::get<bootstrap::Hello>(std::get<body::Bootstrap>(got[0].body).message);
    // The id is one the peer's pong must echo: answering it proves the peer's address.
    EXPECT_EQ(hello.id, host.substrate->lock()->guard().cookie(peers[i].addr, now));
    EXPECT_EQ(hello.peer_id, identity->peer_id());
  }
  EXPECT_TRUE(peers[8].frames(50ms).empty());
  const auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  const auto& pong = std::get<Pong>(evs[0]);
  EXPECT_EQ(pong.observed, host.local_addr);
  EXPECT_THAT(pong.peers, ElementsAreArray(introductions(listed)));
  EXPECT_EQ(host.substrate->lock()->relay_peer, peer(0xee));

  // A pong without an id still punches and is reported, and keeps the relay's id.
  loop.handle(*Frame::encode(relay_pong({peers[0].addr}, std::nullopt)), relay.addr, now + 1s);
  EXPECT_EQ(peers[0].frames().size(), 1u);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(host.substrate->lock()->relay_peer, peer(0xee));
}

// The first answer of an introduced peer that proves its address (it echoes our punch) proves
// the punched path: the peer is sent this node's listings (whatever went before was lost while
// the hole was shut) and the session hears of it, to tell the peer where the user is. The burst
// stops; later answers are no news.
TEST_F(RecvLoopFixture, TheFirstAnswerOfAnIntroducedPeerIsToldWhatANewcomerIsTold) {
  RecvLoop loop(host, known);
  Endpoint a, b;
  {
    GestureKey place;
    place.bytes.fill(0x31);
    schema::dht::Provider mine;
    mine.peer_id = identity->peer_id();
    mine.digest.fill(0x31);
    mine.root = mine.digest;
    mine.addr = host.local_addr;
    blob::Summary s{place, mine.digest, identity->peer_id(), blob::Recording{},
                    1,     10,          host.local_addr};
    host.substrate->lock()->dht.store.put_listing(place, mine, s, now);
  }
  loop.handle(*Frame::encode(relay_pong({a.addr, b.addr})), relay.addr, now);
  const auto punch_id = [&](Endpoint& e) {
    const auto got = e.frames();
    EXPECT_EQ(got.size(), 1u);
    return got.empty()
               ? 0u
               : std::get<bootstrap::Hello>(std::get<body::Bootstrap>(got[0].body).message).id;
  };
  const uint32_t to_a = punch_id(a), to_b = punch_id(b);
  events();
  const auto pong_from = [&](Endpoint& e, uint32_t id, const PeerId& who, Instant at) {
    loop.handle(encode(body::Bootstrap{bootstrap::Pong{id, host.local_addr, {}, who}}), e.addr, at);
  };
  const auto is_listing = [](const Frame& f) {
    const auto* d = std::get_if<body::Dht>(&f.body);
    return d && std::holds_alternative<schema::dht::Listing>(d->message);
  };
  const auto listings_at = [&](Endpoint& e) {
    const auto got = e.frames();
    return std::count_if(got.begin(), got.end(), is_listing);
  };

  // A pong that does not echo our punch proves nothing; A's answer to it does.
  pong_from(a, to_a + 1, peer(4), now + 1s);
  EXPECT_TRUE(events().empty());
  pong_from(a, to_a, peer(4), now + 1s);
  EXPECT_THAT(events(), ElementsAre(Event{DiscoveredPeer{a.addr, DiscoveredPeer::Via::Punch}}));
  EXPECT_TRUE(knows(peer(4)));
  EXPECT_EQ(listings_at(a), 1) << "A gets the listings";

  // B's own punch comes in first: it is answered, and B is news once it answers ours.
  loop.handle(encode(body::Bootstrap{bootstrap::Hello{9, peer(5)}}), b.addr, now + 1s);
  EXPECT_TRUE(events().empty());
  b.frames();
  pong_from(b, to_b, peer(5), now + 1s);
  EXPECT_THAT(events(), ElementsAre(Event{DiscoveredPeer{b.addr, DiscoveredPeer::Via::Punch}}));
  EXPECT_EQ(listings_at(b), 1) << "so does B";

  // The bursts stopped.
  loop.tick(now + 5s);
  EXPECT_TRUE(a.frames(100ms).empty());
  EXPECT_TRUE(b.frames(100ms).empty());
  // Answers after the first are no news.
  pong_from(a, to_a, peer(4), now + 2s);
  loop.handle(encode(body::Bootstrap{bootstrap::Hello{10, peer(5)}}), b.addr, now + 2s);
  EXPECT_THAT(events(), ElementsAre(Event{DiscoveredPeer{b.addr, DiscoveredPeer::Via::Hello}}));
  b.frames();
  // The relay lists A again: no punch while the path is fresh, one once it may have lapsed.
  loop.handle(*Frame::encode(relay_pong({a.addr, b.addr})), relay.addr, now + 11s);
  EXPECT_TRUE(a.frames(100ms).empty());
  loop.handle(*Frame::encode(relay_pong({a.addr, b.addr})), relay.addr, now + 32s);
  EXPECT_EQ(a.frames().size(), 1u);
}

// The relay lists the eight others it heard from last, so among more nodes its pongs name a
// different few each time. A path punched through is not punched again nor reported again when
// its address comes back on the list, and a burst under way runs to its end when the next list
// leaves its address out.
TEST_F(RecvLoopFixture, PongsListingDifferentPeersInTurnNeitherRepeatNorCutShortPunching) {
  RecvLoop loop(host, known);
  std::vector<Endpoint> peers(2 * kMaxIntroductions);
  std::vector<SocketAddr> lists[2];
  for (size_t i = 0; i < peers.size(); ++i)
    lists[i / kMaxIntroductions].push_back(peers[i].addr);
  Endpoint& first = peers[0];
  testing::internal::CaptureStdout();
  loop.handle(*Frame::encode(relay_pong(lists[0])), relay.addr, now);
  loop.handle(*Frame::encode(relay_pong(lists[1])), relay.addr, now + 100ms);
  for (Instant t = now; t <= now + kPunchTries * kPunchSpacing; t += 100ms)
    loop.tick(t);
  for (size_t i = 1; i < peers.size(); ++i)
    EXPECT_EQ(peers[i].frames().size(), kPunchTries) << "a whole burst to " << i;

  // The first answers the first punch: punched through, and reported once.
  const auto punches = first.frames();
  EXPECT_EQ(punches.size(), kPunchTries);
  const uint32_t id =
      punches.empty()
          ? 0
          : std::get<bootstrap::Hello>(std::get<body::Bootstrap>(punches[0].body).message).id;
  events();
  const Instant answered = now + kPunchTries * kPunchSpacing;
  loop.handle(encode(body::Bootstrap{bootstrap::Pong{id, host.local_addr, {}, peer(4)}}),
              first.addr, answered);
  EXPECT_THAT(events(), ElementsAre(Event{DiscoveredPeer{first.addr, DiscoveredPeer::Via::Punch}}));

  // The lists take turns while the punched path is fresh, and the first keeps answering.
  for (const Instant t : {answered + kPunchQuiet / 3, answered + 2 * kPunchQuiet / 3}) {
    const auto& list = lists[t == answered + kPunchQuiet / 3 ? 1 : 0];
    loop.handle(*Frame::encode(relay_pong(list)), relay.addr, t);
    loop.tick(t);
    loop.handle(encode(body::Bootstrap{bootstrap::Pong{id, host.local_addr, {}, peer(4)}}),
                first.addr, t);
  }
  for (const Frame& f : first.frames(100ms))
    EXPECT_FALSE(std::holds_alternative<body::Bootstrap>(f.body)) << "not punched again";
  for (const Event& e : events())
    EXPECT_FALSE(std::holds_alternative<DiscoveredPeer>(e)) << "not reported again";
  const std::string said = testing::internal::GetCapturedStdout();
  for (const auto& p : peers) {
    const std::string intro = fmt::format("relay introduced {}: punching", p.addr);
    const auto at = said.find(intro);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(intro, at + 1), std::string::npos) << "said once: " << said;
  }
  const std::string through = fmt::format("punched through to {}", first.addr);
  EXPECT_EQ(said.find(through, said.find(through) + 1), std::string::npos) << said;
}

// Anyone who knows a peer's address can send pongs from it with wrong ids. However many came
// before, the peer's own answers still prove its address: the path punched to it is said to work,
// and what a newcomer is told follows. Many wrong ids make the proof take one more round trip
// (two ids, each unguessable, in a row), never more, and that caution lapses.
TEST_F(RecvLoopFixture, ForgedPongsWithWrongIdsNeverKeepAPeersOwnAnswersFromProvingIt) {
  struct Case {
    const char* what;
    uint32_t forged;
    Duration later;  // from the forged pongs to the relay's introduction the peer answers
    size_t answers;  // hellos the peer answers before it is proven
  };
  const Case cases[] = {
      {"none", 0, 0s, 1},
      {"a few", node::AddressGuard::kMaxWrongPongs - 1, 0s, 1},
      {"as many as may be guessed at once", node::AddressGuard::kMaxWrongPongs, 0s, 2},
      {"thousands", 5000, 0s, 2},
      {"many, a day before", 5000, 24h, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.substrate = node::make_shared_substrate(identity->peer_id(), host.local_addr, now);
    RecvLoop loop(host, known);
    Endpoint b;
    testing::internal::CaptureStdout();
    loop.handle(*Frame::encode(relay_pong({b.addr})), relay.addr, now);
    const uint32_t cookie = host.substrate->lock()->guard().cookie(b.addr, now);
    for (uint32_t i = 0; i < c.forged; ++i) {
      const uint32_t wrong = 0x10000 + i == cookie ? 7 : 0x10000 + i;
      loop.handle(encode(body::Bootstrap{bootstrap::Pong{wrong, host.local_addr, {}, peer(5)}}),
                  b.addr, now);
    }
    const Instant at = now + c.later;
    if (c.later > 0s) {
      (void)b.frames();  // the peer was not there yet
      loop.handle(*Frame::encode(relay_pong({b.addr})), relay.addr, at);
      loop.tick(at);
    }
    events();
    // The peer answers every hello that reaches it, as its receive loop does.
    size_t answers = 0;
    bool through = false;
    for (int round = 0; round < 4 && !through; ++round) {
      std::vector<uint32_t> ids;
      for (const Frame& f : b.frames(round == 0 ? 200ms : 1000ms))
        if (auto* h = std::get_if<bootstrap::Hello>(&std::get<body::Bootstrap>(f.body).message))
          ids.push_back(h->id);
      if (ids.empty()) break;
      for (uint32_t id : ids) {
        if (through) break;
        ++answers;
        loop.handle(encode(body::Bootstrap{bootstrap::Pong{id, host.local_addr, {}, peer(5)}}),
                    b.addr, at + 50ms);
        for (const Event& e : events())
          through |= e == Event{DiscoveredPeer{b.addr, DiscoveredPeer::Via::Punch}};
      }
    }
    (void)testing::internal::GetCapturedStdout();
    EXPECT_TRUE(through) << "never punched through";
    EXPECT_EQ(answers, c.answers);
  }
}

// Punches of a burst go out as the loop's clock reaches them, without any datagram arriving; an
// address that never answers is given up on, in the output.
TEST_F(RecvLoopFixture, ABurstGoesOutOnTheLoopsClockAndSaysWhenItGivesUp) {
  RecvLoop loop(host, known);
  Endpoint silent;
  testing::internal::CaptureStdout();
  loop.handle(*Frame::encode(relay_pong({silent.addr})), relay.addr, now);
  EXPECT_EQ(loop.wait(now), std::chrono::duration_cast<std::chrono::milliseconds>(kPunchSpacing));
  for (uint32_t i = 1; i < kPunchTries; ++i)
    loop.tick(now + i * kPunchSpacing);
  EXPECT_EQ(loop.wait(now + kPunchTries * kPunchSpacing), 1000ms) << "nothing more is due";
  loop.tick(now + (kPunchTries - 1) * kPunchSpacing + kPunchWait);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(silent.frames().size(), kPunchTries);
  EXPECT_NE(said.find(fmt::format("relay introduced {}", silent.addr)), std::string::npos) << said;
  EXPECT_NE(
      said.find(fmt::format("no path to {}: {} punches unanswered", silent.addr, kPunchTries)),
      std::string::npos)
      << said;
}

// Anyone can send a pong with the relay's address as its source. One that echoes none of the
// last hellos said to the relay is ignored: it neither moves the address this node's summaries
// name for its blobs nor makes it punch, nor is it reported. One that echoes any of them is the
// relay's, including the id of a hello a few rounds old (the relay introduces newcomers under a
// node's last hello id, and a pong may come late).
TEST_F(RecvLoopFixture, APongFromTheRelaysAddressIsTheRelaysOnlyWhenItEchoesARecentHello) {
  // With a blob endpoint, the address the relay reports is where summaries say blobs are.
  host.advertised = host.local_addr;
  host.content = std::make_shared<node::Embedded>(std::make_shared<node::BlobStore>());
  RecvLoop loop(host, known);
  // Four more hellos: the fixture's first is now too old.
  const std::array<uint32_t, 4> hellos{fresh_hello_id(), fresh_hello_id(), fresh_hello_id(),
                                       fresh_hello_id()};
  for (uint32_t id : hellos)
    known->said_hello(id);
  uint32_t never = 7;
  while (std::find(hellos.begin(), hellos.end(), never) != hellos.end())
    ++never;
  struct Case {
    const char* what;
    uint32_t id;
    bool relays;
  };
  const Case cases[] = {
      {"an id no hello carried", never, false},
      {"0, which no hello carries", 0, false},
      {"the id of a hello five rounds ago", kHello, false},
      {"the last hello's id", hellos[3], true},
      {"the id of a hello four rounds ago", hellos[0], true},
  };
  uint16_t port = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint introduced;
    const SocketAddr seen_at = SocketAddr::v4({198, 51, 100, 9}, ++port);
    const std::optional<SocketAddr> before = host.observed->get();
    const SocketAddr blobs_before = host.blob_addr();
    loop.handle(*Frame::encode(relay_pong({introduced.addr}, peer(0xee), c.id, seen_at)),
                relay.addr, now);
    if (c.relays) {
      EXPECT_EQ(host.observed->get(), seen_at);
      EXPECT_EQ(host.blob_addr(), seen_at);
      EXPECT_EQ(introduced.frames().size(), 1u) << "the introduced address is punched";
      EXPECT_THAT(events(), ElementsAre(Event{Pong{seen_at, {introduced.addr}}}));
      EXPECT_EQ(host.substrate->lock()->relay_peer, peer(0xee));
    } else {
      EXPECT_EQ(host.observed->get(), before);
      EXPECT_EQ(host.blob_addr(), blobs_before);
      EXPECT_TRUE(introduced.frames(100ms).empty()) << "no punch";
      loop.tick(now + kPunchSpacing);
      EXPECT_TRUE(introduced.frames(50ms).empty()) << "no burst either";
      EXPECT_TRUE(events().empty());
    }
  }
  host.workers->wait_idle();
}

// A node the relay sees on loopback runs on the relay's own machine, and one it sees at a
// link-local address is on one of the relay's links: nodes elsewhere reach it at neither. The
// node's summaries and provider records keep naming the address it states itself; any other
// address the relay sees is where they say its blobs are.
TEST_F(RecvLoopFixture, AnObservedLoopbackOrLinkLocalAddressNeverBecomesTheBlobAddress) {
  const SocketAddr own = SocketAddr::v4({192, 0, 2, 10}, host.local_addr.port());
  host.advertised = own;
  host.content = std::make_shared<node::Embedded>(std::make_shared<node::BlobStore>());
  RecvLoop loop(host, known);
  struct Case {
    const char* what;
    SocketAddr observed;
    bool blobs_there;
  };
  const Case cases[] = {
      {"IPv4 loopback", SocketAddr::v4({127, 0, 0, 1}, 4000), false},
      {"elsewhere in 127/8", SocketAddr::v4({127, 9, 9, 9}, 4000), false},
      {"IPv6 loopback", *SocketAddr::parse("[::1]:4000"), false},
      {"IPv4 link-local", SocketAddr::v4({169, 254, 3, 3}, 4000), false},
      {"IPv6 link-local", *SocketAddr::parse("[fe80::3]:4000"), false},
      {"a public address", SocketAddr::v4({198, 51, 100, 9}, 4000), true},
      {"loopback after a public address", SocketAddr::v4({127, 0, 0, 1}, 4001), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    loop.handle(*Frame::encode(relay_pong({}, peer(0xee), kHello, c.observed)), relay.addr, now);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.observed->get(), c.observed) << "the relay's word is taken";
    EXPECT_EQ(host.blob_addr(), c.blobs_there ? c.observed : own);
  }
  host.workers->wait_idle();
}

// The relay says hello to an address it has not heard from before, and introduces the node to
// others only once the node's pong has echoed that hello. The hello is answered with that pong
// alone: the relay is asked to prove nothing (a hello of ours would take the place of the relay
// client's last one there, whose id the relay's introductions must carry), sent no listings and
// reported to nobody. Hellos forged from the relay's address draw at most three times their bytes,
// as any stranger's do.
TEST_F(RecvLoopFixture, AHelloFromTheRelayIsAnsweredWithAPongAloneWithinTheGuard) {
  RecvLoop loop(host, known);
  {
    schema::dht::Provider mine;
    mine.peer_id = identity->peer_id();
    mine.digest.fill(0x31);
    mine.root = mine.digest;
    GestureKey place;
    place.bytes.fill(0x31);
    blob::Summary s{place, mine.digest, identity->peer_id(), blob::Recording{},
                    1,     10,          host.local_addr};
    host.substrate->lock()->dht.store.put_listing(place, mine, s, now);
  }
  const wire::Bytes hello = encode(body::Bootstrap{bootstrap::Hello{0xc00c1e, peer(0xee)}});
  loop.handle(hello, relay.addr, now);
  const auto got = relay.frames();
  ASSERT_EQ(got.size(), 1u);
  const auto& pong = std::get<bootstrap::Pong>(std::get<body::Bootstrap>(got[0].body).message);
  EXPECT_EQ(pong.id, 0xc00c1eu);
  EXPECT_EQ(pong.observed, relay.addr);
  EXPECT_TRUE(pong.peers.empty());
  EXPECT_EQ(pong.peer_id, identity->peer_id());
  EXPECT_TRUE(events().empty());

  uint64_t in = 0, out = 0;
  for (int i = 0; i < 200; ++i) {
    const wire::Bytes h = encode(body::Bootstrap{bootstrap::Hello{uint32_t(i), peer(0xee)}});
    in += h.size();
    loop.handle(h, relay.addr, now + 1s);
  }
  for (const Frame& f : relay.frames())
    out += wire::encode(f).size();
  EXPECT_LE(out, node::AddressGuard::kAmplification * in);
  EXPECT_TRUE(events().empty());
}

// Hellos forged from strangers' addresses draw answers and probes from the rate everything sent
// to unproven addresses shares, and a flood of them spends it. The relay's hello is still
// answered: until its pong echoes that hello, the relay neither answers this node nor introduces
// it to anybody.
TEST_F(RecvLoopFixture, StrangersThatSpendTheRateForThemKeepNoPongFromTheRelay) {
  RecvLoop loop(host, known);
  for (uint32_t i = 0; i < 1000; ++i)
    loop.handle(
        encode(body::Bootstrap{bootstrap::Hello{i + 1, peer(9)}}),
        SocketAddr::v4({127, 0, 1, static_cast<uint8_t>(i)}, static_cast<uint16_t>(5000 + i)), now);
  Endpoint stranger;
  loop.handle(encode(body::Bootstrap{bootstrap::Hello{77, peer(3)}}), stranger.addr, now);
  ASSERT_TRUE(stranger.frames(100ms).empty()) << "the rate for strangers is spent";

  loop.handle(encode(body::Bootstrap{bootstrap::Hello{0xc00c1e, peer(0xee)}}), relay.addr, now);
  const auto got = relay.frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<bootstrap::Pong>(std::get<body::Bootstrap>(got[0].body).message).id,
            0xc00c1eu);
}

// A steady flood of hellos forged from strangers' addresses keeps the rate for unproven
// addresses spent, and a stranger's hello goes unanswered. The punches to a peer the relay
// introduces still go, all of them: a NAT lets that peer's datagrams in only once this node has
// sent it one, and the path the two punch is all there is between them.
TEST_F(RecvLoopFixture, AFloodOfStrangersKeepsNoPunchFromAPeerTheRelayIntroduces) {
  RecvLoop loop(host, known);
  Endpoint stranger, introduced;
  testing::internal::CaptureStdout();
  uint32_t forged = 0;
  for (auto t = 0ms; t < 4s; t += 10ms) {
    for (int i = 0; i < 10; ++i, ++forged)  // a thousand a second
      loop.handle(
          encode(body::Bootstrap{bootstrap::Hello{forged + 1, peer(9)}}),
          SocketAddr::v4({127, 1, static_cast<uint8_t>(forged >> 8), static_cast<uint8_t>(forged)},
                         static_cast<uint16_t>(5000 + forged)),
          now + t);
    if (t == 1s) {
      loop.handle(encode(body::Bootstrap{bootstrap::Hello{77, peer(3)}}), stranger.addr, now + t);
      loop.handle(*Frame::encode(relay_pong({introduced.addr})), relay.addr, now + t);
    }
    loop.tick(now + t);
  }
  (void)testing::internal::GetCapturedStdout();
  EXPECT_TRUE(stranger.frames(100ms).empty()) << "the rate for strangers is spent";
  EXPECT_EQ(introduced.frames().size(), kPunchTries);
}

// The relay's address can be forged like any other, and whoever reads the hellos on their way
// can echo them: pongs that seem to come from it, each naming eight addresses the last did not,
// must not aim more punches at those addresses than the rate everything sent to unproven
// addresses shares.
TEST_F(RecvLoopFixture, ForgedRelayPongsAimNoMorePunchesThanTheRateForStrangers) {
  RecvLoop loop(host, known);
  std::vector<Endpoint> victims(16);
  std::vector<SocketAddr> lists[2];
  for (size_t i = 0; i < victims.size(); ++i)
    lists[i % 2].push_back(victims[i].addr);
  constexpr int kPongs = 200;
  testing::internal::CaptureStdout();
  for (int i = 0; i < kPongs; ++i)
    loop.handle(*Frame::encode(relay_pong(lists[i % 2])), relay.addr, now + i * 1ms);
  (void)testing::internal::GetCapturedStdout();
  uint64_t bytes = 0;
  for (auto& v : victims)
    for (const Frame& f : v.frames(50ms))
      bytes += wire::encode(f).size();
  const auto rate = node::AddressGuard::kUnprovenBytesPerSecond;
  EXPECT_LE(bytes, node::AddressGuard::kUnprovenBurst + rate * kPongs / 1000);
  EXPECT_GT(bytes, 0u) << "the first bursts go out";
}

// The blob endpoint shares the socket and takes what it claims. A connection's original
// destination ID is picked by the dialler, who may pick the first bytes of the frames this node
// is sent at a place (a Ping, a here-announcement): those frames must still reach the node, not
// the endpoint, however long the dialler's connection lasts.
TEST_F(RecvLoopFixture, AConnectionIdADiallerPicksTakesNoFrameFromTheNode) {
  auto quic = transport::Transport::create_on(*identity, host.socket);
  ASSERT_TRUE(quic) << quic.error().full();
  RecvLoop loop(host, known, *quic);
  GestureKey place;
  place.bytes.fill(0x42);
  const PeerId member_id = peer(7);
  Endpoint member;
  {
    auto node = host.substrate->lock();
    node->open_solo(place);
    node->leaf->observe(member_id, {member.addr}, 8, std::nullopt, now);
  }
  const wire::Bytes ping = encode(body::Leaf{leaf::Ping{place, member_id, true}});
  const wire::Bytes announce =
      encode(body::Dht{schema::dht::Announce{place, member.addr, {{1, 2}}, 2, member_id}});

  // The receive loop reads the socket while strangers dial this node, each with an original
  // destination ID equal to the bytes after a frame's version.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    while (reading) {
      auto got = host.socket->recv_from(buf, 20ms);
      if (got && *got)
        loop.handle(std::span<const uint8_t>(buf.data(), (*got)->first), (*got)->second,
                    MonoClock::now());
    }
  });
  constexpr size_t kIdLen = 16;  // as long as the IDs the endpoint issues
  std::vector<transport::Transport> strangers;
  std::vector<transport::Connection> conns;
  for (const wire::Bytes* frame : {&ping, &announce}) {
    transport::TransportOptions o;
    o.misbehave.original_dcid.emplace(frame->begin() + 1, frame->begin() + 1 + kIdLen);
    auto t = transport::Transport::create(Identity::generate(), lo(0), o);
    ASSERT_TRUE(t) << t.error().full();
    auto c = t->connect(identity->peer_id(), host.local_addr);
    ASSERT_TRUE(c) << c.error().full();
    strangers.push_back(std::move(*t));
    conns.push_back(std::move(*c));
  }
  reading = false;
  reader.join();
  events();

  loop.handle(ping, member.addr, now);
  EXPECT_TRUE(host.substrate->lock()->leaf->member(member_id)->talking) << "the Ping refreshed it";
  loop.handle(announce, member.addr, now);
  EXPECT_THAT(events(), ElementsAre(Event{Announce{place, {{1, 2}}, member.addr, member_id}}));
}

TEST_F(RecvLoopFixture, WithoutARelayEveryPongIsAPeersPong) {
  RecvLoop loop(host, std::make_shared<RelayAddress>());
  Endpoint a;
  loop.handle(*Frame::encode(relay_pong({a.addr})), relay.addr, now);
  EXPECT_TRUE(a.frames(100ms).empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(loop.punches().size(), 0u);
  EXPECT_FALSE(host.substrate->lock()->relay_peer);
}

TEST_F(RecvLoopFixture, AnnouncementsAndListingsAreReportedWhetherOrNotTheyAreNew) {
  RecvLoop loop(host, known);
  Endpoint a;
  GestureKey place;
  place.bytes.fill(0x42);
  Identity author = Identity::generate();
  blob::Summary s{place, {}, author.peer_id(), blob::Recording{}, 1, 10, a.addr};
  s.digest.fill(9);
  const auto announce = encode(body::Blob{blob::Announce{s, 0, std::nullopt}});
  loop.handle(announce, a.addr, now);
  loop.handle(announce, a.addr, now);
  EXPECT_THAT(events(), ElementsAre(Event{NearbyIndexed{place}}, Event{NearbyIndexed{place}}));

  // A here-announcement's sender is where it came from, whatever address it names: behind the
  // same NAT as this node, the address the relay saw (named) is out of reach, the source is not.
  const SocketAddr named = SocketAddr::v4({198, 51, 100, 7}, a.addr.port());
  const schema::dht::Announce da{place, named, {{1, 2}, {3, 4}}, 2, peer(6)};
  loop.handle(encode(body::Dht{da}), a.addr, now);
  EXPECT_THAT(events(), ElementsAre(Event{Announce{place, {{1, 2}, {3, 4}}, a.addr, peer(6)}}));
  EXPECT_TRUE(knows(peer(6)));
}

// An in-memory plane that notes which thread made each call, as a daemon plane's calls may each
// wait minutes for the daemon.
class NotingPlane final : public node::ContentPlane {
 public:
  std::optional<node::PlaneStatus> status() override { return std::nullopt; }
  Result<node::Accepted> publish(const Identity& identity, const GestureKey& key, node::Kind kind,
                                 wire::Bytes payload, uint64_t published,
                                 const SocketAddr& host) override {
    note("publish");
    return store.publish(identity, key, std::move(kind), std::move(payload), published, host);
  }
  std::optional<node::Blob> get(const Digest& d) override {
    note("get");
    return store.get(d);
  }
  std::optional<node::Summary> summary(const Digest& d) override {
    note("summary");
    return store.summary(d);
  }
  std::vector<node::Summary> all_summaries() override { return store.all_summaries(); }
  size_t len() override { return store.len(); }
  Result<node::Blob> fetch(const node::FetchTarget&) override {
    note("fetch");
    return fail("nobody to fetch from");
  }
  Result<node::Accepted> ingest(const node::Blob& blob, const node::Summary& s) override {
    note("ingest");
    return store.ingest(blob, s.digest, s.gesture_key, s.host);
  }
  Result<bool> remove(const Digest& d) override {
    note("remove");
    return store.remove(d);
  }

  // The calls made on `thread`, in order.
  std::vector<std::string> calls_on(std::thread::id thread) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [what, on] : calls_)
      if (on == thread) out.push_back(what);
    return out;
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [what, on] : calls_)
      out.push_back(what);
    return out;
  }

  node::BlobStore store;

 private:
  void note(std::string what) {
    std::lock_guard lk(mu_);
    calls_.emplace_back(std::move(what), std::this_thread::get_id());
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::thread::id>> calls_;
};

// Frames that make the node fetch, publish for a service and forget a blob: the receive loop
// hands the content plane's part of each to the host's workers and goes on receiving, since with
// the daemon plane each call may wait for the daemon for up to two minutes.
TEST_F(RecvLoopFixture, FramesThatNeedTheContentPlaneNeverHoldTheReceiveLoop) {
  auto plane = std::make_shared<NotingPlane>();
  host.content = plane;
  RecvLoop loop(host, known);
  Endpoint member;
  GestureKey place;
  place.bytes.fill(0x42);
  place.bytes[0] = 0x20;
  const PeerId member_id = peer(7);
  Identity stranger = Identity::generate();

  // At the place with one member; a stranger's machine that publishes what each message carries.
  node::sm::Manifest m;
  m.id.bytes.fill(0x61);
  m.version = 1;
  m.states = {"idle"};
  m.initial = "idle";
  m.handlers = {node::sm::Handler{
      node::sm::event::Message{m.id, 1},
      {},
      {node::sm::step::Publish{blob::Association{1}, node::sm::Expr::of(node::sm::ExprOp::Payload),
                               std::nullopt}}}};
  auto machine =
      plane->store.publish(stranger, place, blob::StateMachine{1}, node::sm::encode(m), 1, lo(9));
  ASSERT_TRUE(machine);
  // A voice of the stranger's that this node holds.
  auto voice = plane->store.publish(stranger, place, blob::Recording{}, {5, 5}, 2, lo(9));
  ASSERT_TRUE(voice);
  {
    auto node = host.substrate->lock();
    node->open_solo(place);
    node->leaf->observe(member_id, {member.addr}, 8, std::nullopt, now);
    node->note_interest(place, now);
    ASSERT_TRUE(node->on_blob_ingested(*plane->store.summary(machine->digest),
                                       plane->store.get(machine->digest)->payload));
    node->on_blob_ingested(*plane->store.summary(voice->digest), {});
  }

  // An announcement near the wanted place, a message for the machine, the voice's retraction.
  blob::Summary announced{place, {}, stranger.peer_id(), blob::Recording{}, 3, 10, member.addr};
  announced.digest.fill(0x33);
  loop.handle(encode(body::Blob{blob::Announce{announced, 0, std::nullopt}}), member.addr, now);
  loop.handle(encode(body::Service{place, service::Envelope{m.id, 1,
                                                            node::sm::encode(node::sm::EventBody{
                                                                1, wire::Bytes{1, 2, 3}})}}),
              member.addr, now);
  const auto sig = node::sign_retraction(stranger, voice->digest, 50);
  loop.handle(encode(body::Blob{blob::Retract{voice->digest, stranger.peer_id(), 50,
                                              wire::Bytes(sig.begin(), sig.end()), 0}}),
              member.addr, now);

  EXPECT_THAT(plane->calls_on(std::this_thread::get_id()), ::testing::IsEmpty());
  host.workers->wait_idle();
  // And all of it was done, elsewhere.
  const auto calls = plane->calls();
  for (const char* what : {"fetch", "publish", "remove"})
    EXPECT_THAT(calls, ::testing::Contains(std::string(what)));
  EXPECT_FALSE(plane->store.get(voice->digest));
  size_t published = 0;
  for (const auto& sum : plane->store.all_summaries())
    if (sum.author == identity->peer_id()) {
      ++published;
      EXPECT_TRUE(host.service_blobs->contains(sum.digest));
    }
  EXPECT_EQ(published, 1u);
}

TEST(EventSink, EventsWithoutALiveReceiverAreDroppedAndAFullQueueDropsTheNewest) {
  { auto rx = install_sink(); }
  forward(PlaybackDone{});  // the receiver is gone: dropped, no error
  auto rx = install_sink();
  EXPECT_FALSE(rx.recv_for(std::chrono::seconds(0)));
  for (size_t i = 0; i < kMaxQueuedEvents + 10; ++i)
    forward(MicLevel{float(i)});
  size_t got = 0;
  while (auto e = rx.recv_for(std::chrono::seconds(0))) {
    EXPECT_EQ(std::get<MicLevel>(*e).rms, float(got));
    ++got;
  }
  EXPECT_EQ(got, kMaxQueuedEvents);
}

}  // namespace
}  // namespace mirvel::client
