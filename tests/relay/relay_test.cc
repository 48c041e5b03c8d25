// The relay: whom it introduces to whom, what it answers, and the program's loop over a real
// socket on loopback.
#include <gtest/gtest.h>

#include <atomic>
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
  // Each node's address is 10.0.0.1 with a port of its own; node 1 moves from port 1 to port 4,
  // and port 5 claims node 1's id.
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
    auto got = table.hello(peer_of(s.peer), at(s.port), t0 + s.when);
    ASSERT_TRUE(got) << s.what;
    for (const SocketAddr& a : *got)
      ports.push_back(a.port());
    EXPECT_EQ(ports, s.introduced) << s.what;
  }
}

TEST(PeerTable, AnAnswerHoldsTheEightHeardLast) {
  PeerTable table;
  for (uint16_t p = 1; p <= 12; ++p)
    table.hello(peer_of(static_cast<uint8_t>(p)), at(p), t0 + std::chrono::seconds(p));
  auto got = table.hello(peer_of(100), at(100), t0 + 20s);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), kIntroductions);
  for (size_t i = 0; i < got->size(); ++i)
    EXPECT_EQ((*got)[i], at(static_cast<uint16_t>(12 - i)));
}

TEST(PeerTable, AFloodOfSourcesUnderOneIdCostsABoundedTableAndBoundedWork) {
  PeerTable table;
  // Every hello but the last claims id 7 from an address of its own. Were each hello to look
  // through all earlier ones, this would take minutes.
  for (size_t i = 0; i <= kMaxPeers; ++i) {
    auto host = static_cast<uint8_t>(i >> 16);
    auto got = table.hello(peer_of(7), at(static_cast<uint16_t>(i), host + 1), t0 + 1s);
    ASSERT_TRUE(got && got->empty());
  }
  EXPECT_EQ(table.size(), kMaxPeers);
  auto got = table.hello(peer_of(8), at(9, 200), t0 + 2s);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), kIntroductions);
  EXPECT_EQ(got->front(), at(static_cast<uint16_t>(kMaxPeers), 2));
  // The oldest source made room: the table stays full, the newcomer included.
  EXPECT_EQ(table.size(), kMaxPeers);
}

Bytes frame_of(bootstrap::Message m, uint8_t version = SCHEMA_VERSION) {
  return *Frame::encode(Frame{version, body::Bootstrap{std::move(m)}});
}

TEST(Relay, AnswersAHelloWithAPongAndNothingElse) {
  Relay relay(peer_of(0xee));
  const SocketAddr a = at(1000), b = at(2000);
  ASSERT_FALSE(relay.on_datagram(frame_of(bootstrap::Hello{7, peer_of(1)}), a, t0) == std::nullopt);
  auto answer = relay.on_datagram(frame_of(bootstrap::Hello{42, peer_of(2)}), b, t0 + 1s);
  ASSERT_TRUE(answer);
  auto frame = Frame::decode(*answer);
  ASSERT_TRUE(frame);
  const auto& pong = std::get<bootstrap::Pong>(std::get<body::Bootstrap>(frame->body).message);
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
      {"a pong", frame_of(bootstrap::Pong{1, a, {}, peer_of(3)})},
      {"a hello of another version", hello_of_version_9},
      {"no frame", Bytes{0x0a, 0x01, 0xff}},
      {"nothing", Bytes{}},
  };
  for (const auto& i : ignored)
    EXPECT_EQ(relay.on_datagram(i.datagram, at(3000), t0 + 2s), std::nullopt) << i.what;
  EXPECT_EQ(relay.peers(), 2u) << "only hellos are remembered";
}

// A hello's source can be forged: one address draws at most one answer every few seconds,
// whatever id it claims, and the relay answers only so many hellos a second in all.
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
  uint32_t answers = 0;
  for (uint32_t i = 0; i < kMaxAnswersPerSecond + 500; ++i)
    answers += answered(3, at(static_cast<uint16_t>(i), 2), later + 1ms);
  EXPECT_EQ(answers, kMaxAnswersPerSecond);
  EXPECT_FALSE(answered(3, at(1, 3), later + 1s));
  EXPECT_TRUE(answered(3, at(1, 3), later + 1s + 1ms)) << "a second after the first of them";
}

bootstrap::Message decode_message(const Bytes& bytes) {
  auto frame = Frame::decode(bytes);
  EXPECT_TRUE(frame);
  if (!frame) return bootstrap::Stats{};
  return std::get<body::Bootstrap>(frame->body).message;
}

// A node heard from a new address is introduced to the nodes it is told of, each in a pong of its
// own carrying that node's last hello id (answered or not) and leaving from the address that node
// said hello to: both sides punch at once. A node is not introduced again and again by a stream of
// newcomers, and one that says hello from an address it used before is no newcomer.
TEST(Relay, ANewcomerIsIntroducedToTheOthersAtOnceAndFromTheAddressTheyAsked) {
  std::vector<std::string> lines;
  Relay relay(peer_of(0xee), [&](std::string_view l) { lines.emplace_back(l); });
  const SocketAddr local_a = at(9041, 200), local_b = at(9041, 201);
  const SocketAddr a = at(1000), b = at(2000), c = at(3000), d = at(4000);
  ASSERT_EQ(relay.on_datagram(frame_of(bootstrap::Hello{5, peer_of(1)}), a, local_a, t0).size(),
            1u);
  EXPECT_TRUE(lines.empty()) << "nobody to introduce the first node to";
  // A says hello again before it may be answered: its hellos' ids are random, and a node takes a
  // pong of the relay only when it echoes one of its last few, so its introductions carry this one.
  EXPECT_TRUE(
      relay.on_datagram(frame_of(bootstrap::Hello{7, peer_of(1)}), a, local_a, t0 + 1s).empty());

  const auto sent =
      relay.on_datagram(frame_of(bootstrap::Hello{9, peer_of(2)}), b, local_b, t0 + 2s);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, b);
  EXPECT_EQ(sent[0].from, local_b) << "the answer leaves from the address the hello went to";
  EXPECT_EQ(sent[1].to, a);
  EXPECT_EQ(sent[1].from, local_a) << "the introduction leaves from the address A said hello to";
  const auto intro = std::get<bootstrap::Pong>(decode_message(sent[1].bytes));
  EXPECT_EQ(intro.id, 7u) << "the id of A's last hello";
  EXPECT_EQ(intro.observed, a);
  EXPECT_EQ(intro.peers, std::vector<SocketAddr>{b});
  EXPECT_EQ(intro.peer_id, peer_of(0xee));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("introduced 10.0.0.1:2000"), std::string::npos) << lines[0];

  // Within the interval a third newcomer is introduced to B, which has not been yet, not to A.
  const auto third =
      relay.on_datagram(frame_of(bootstrap::Hello{1, peer_of(3)}), c, local_a, t0 + 2500ms);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[1].to, b);
  EXPECT_EQ(std::get<bootstrap::Pong>(decode_message(third[1].bytes)).peers,
            (std::vector<SocketAddr>{c, a}));
  EXPECT_EQ(lines.size(), 1u) << "introductions are logged at a low rate";

  // A node saying hello again from the same address is answered, and introduces nobody.
  EXPECT_EQ(
      relay.on_datagram(frame_of(bootstrap::Hello{6, peer_of(1)}), a, local_a, t0 + 20s).size(),
      1u);
  // Later a newcomer is introduced to all of them again, and the log says how many it skipped.
  const auto fourth =
      relay.on_datagram(frame_of(bootstrap::Hello{1, peer_of(4)}), d, local_a, t0 + 21s);
  EXPECT_EQ(fourth.size(), 4u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("2 introduction(s) since the last line"), std::string::npos) << lines[1];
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
  auto pong_for = [&](const node::UdpSocket& s, uint8_t who) -> std::optional<bootstrap::Pong> {
    EXPECT_TRUE(s.send_to(relay_addr, frame_of(bootstrap::Hello{who, peer_of(who)})));
    uint8_t buf[2048];
    auto got = s.recv_from(buf, 5000ms);
    if (!got || !*got) return std::nullopt;
    auto frame = Frame::decode(std::span<const uint8_t>(buf, (*got)->first));
    if (!frame) return std::nullopt;
    return std::get<bootstrap::Pong>(std::get<body::Bootstrap>(frame->body).message);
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
