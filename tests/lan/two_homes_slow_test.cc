// Homes on the internet: machines behind home routers that masquerade their traffic and drop
// whatever from the internet answers nothing sent out, and the relay on a machine of the internet
// with an address on each router's network. Nodes meet only through the relay and the holes they
// punch; recordings cross the routers over QUIC on those holes.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lan/support/homes.h"
#include "lan/support/lan_nodes.h"
#include "lan/support/netlab.h"
#include "lan/support/voice_story.h"
#include "schema/frame.h"
#include "transport/udp.h"

namespace mirvel::lan {
namespace {

std::optional<std::string> unavailable() {
  if (auto why = netlab::unavailable()) return why;
  return no_router_tools();
}

// The relay answers on every address of the internet machine; nodes are told the one facing home
// 1, so the second home's hellos reach it over the other network.
constexpr char kRelayBind[] = "[::]:9041";
constexpr char kRelayAddr[] = "198.18.1.1:9041";

struct HomesSetup {
  const char* name;
  // Both machines in one home, behind one router, on one switch (with mDNS between them).
  bool one_home;
  // The machine that only listens is switched on first.
  bool listener_first;
};

class TwoHomes : public testing::TestWithParam<HomesSetup> {};

// A leaves a voice; B, in another home, draws the same shape as another hand would: it finds A's
// place, meets A there, fetches the voice over QUIC through both routers and hears A talk. Which
// machine comes up first must not matter, nor whether the two share a home (where the address
// the relay sees names the router, which does not loop back to its own home).
TEST_P(TwoHomes, ASimilarStrokeFindsTheOthersVoiceThroughTheirRouters) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  const HomesSetup& setup = GetParam();
  netlab::Lab lab;
  auto inet = lab.add_machine("internet");
  ASSERT_TRUE(inet) << inet.error().full();
  auto a = lab.add_machine("a");
  ASSERT_TRUE(a) << a.error().full();
  auto b = lab.add_machine("b");
  ASSERT_TRUE(b) << b.error().full();
  std::vector<Router> routers;
  if (setup.one_home) {
    auto home = add_home(lab, **inet, 1, {*a, *b});
    ASSERT_TRUE(home) << home.error().full();
    routers = {*home, *home};
    for (netlab::Machine* m : {*a, *b}) {
      auto up = m->start_mdns();
      ASSERT_TRUE(up) << up.error().full();
    }
  } else {
    for (auto [n, m] : {std::pair{1, *a}, std::pair{2, *b}}) {
      auto home = add_home(lab, **inet, n, {m});
      ASSERT_TRUE(home) << home.error().full();
      routers.push_back(*home);
    }
  }
  auto relay = start_relay(**inet, kRelayBind);
  ASSERT_TRUE(relay) << relay.error().full();

  Story story;
  story.env = {fmt::format("MIRVEL_BOOTSTRAP={}", kRelayAddr)};
  story.listener_first = setup.listener_first;
  story.wait_for_relay = true;
  StoryEnd end;
  tell(lab, **a, **b, story, &end);
  if (HasFatalFailure()) return;
  EXPECT_EQ(end.observed_a.substr(0, end.observed_a.rfind(':')), routers[0].public_ip);
  EXPECT_EQ(end.observed_b.substr(0, end.observed_b.rfind(':')), routers[1].public_ip);
  if (!setup.one_home) {
    EXPECT_NE((*relay)->log().find("introduced"), std::string::npos) << (*relay)->log();
  }
}

INSTANTIATE_TEST_SUITE_P(Nat, TwoHomes,
                         testing::Values(HomesSetup{"RecorderFirst", false, false},
                                         HomesSetup{"ListenerFirst", false, true},
                                         HomesSetup{"RecorderFirstAgain", false, false},
                                         HomesSetup{"OneHomeTwoMachines", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two machines behind one router, which does not loop back to its own home. B is at A's place
// (alone: A has left it) and plays a voice of A's long after it last heard from A itself: A's
// provider records went out minutes ago, and nothing else passed between the two since. The
// voice's summary names the router's address, which B cannot reach; A is still where B last
// heard it, on their own network, and is fetched there.
TEST(OneHome, AVoiceIsFetchedWhereItsHolderWasLastHeardMinutesAgo) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  netlab::Lab lab;
  auto inet = lab.add_machine("internet");
  ASSERT_TRUE(inet) << inet.error().full();
  auto ma = lab.add_machine("a");
  ASSERT_TRUE(ma) << ma.error().full();
  auto mb = lab.add_machine("b");
  ASSERT_TRUE(mb) << mb.error().full();
  auto home = add_home(lab, **inet, 1, {*ma, *mb});
  ASSERT_TRUE(home) << home.error().full();
  for (netlab::Machine* m : {*ma, *mb}) {
    auto up = m->start_mdns();
    ASSERT_TRUE(up) << up.error().full();
  }
  auto relay = start_relay(**inet, kRelayBind);
  ASSERT_TRUE(relay) << relay.error().full();
  const std::vector<std::string> env{fmt::format("MIRVEL_BOOTSTRAP={}", kRelayAddr)};
  const auto start = [&](netlab::Machine& m, const std::string& label) -> netlab::Process* {
    auto started = start_node(m, label, {}, env);
    EXPECT_TRUE(started) << started.error().full();
    if (!started) return nullptr;
    const auto seen = words(ask_until(**started, "observed", [&](const std::string& l) {
      return l.starts_with("observed " + home->public_ip + ":");
    }));
    EXPECT_EQ(seen.size(), 2u) << label << " never heard from the relay\n" << lab.logs();
    return *started;
  };

  netlab::Process* a = start(**ma, "node-a");
  ASSERT_TRUE(a && !HasFailure());
  const auto id_a = words(a->ask("id"));
  ASSERT_EQ(id_a.size(), 4u) << lab.logs();
  const auto drew = words(a->ask(draw_command(zed())));
  ASSERT_EQ(drew.size(), 6u) << lab.logs();
  const std::string place = drew[1];
  const auto recorded = words(a->ask("record 1000"));
  ASSERT_EQ(recorded.size(), 2u) << lab.logs();
  const std::string voice = recorded[1];
  const auto held = words(a->ask("holds " + voice));
  ASSERT_EQ(held.size(), 2u);
  ASSERT_NE(held[1], "none") << lab.logs();
  ASSERT_EQ(a->ask("reset"), "ok");

  netlab::Process* b = start(**mb, "node-b");
  ASSERT_TRUE(b && !HasFailure());
  ASSERT_EQ(ask_until(*b, fmt::format("knows {} {}", place, voice),
                      [](const std::string& l) { return l == "knows yes"; }),
            "knows yes")
      << "B never heard of A's voice\n"
      << lab.logs();
  ASSERT_EQ(b->ask("open " + place), "at " + place);

  // Minutes pass without a word between the two.
  const auto long_ago = [](const std::string& l) {
    const auto w = words(l);
    return w.size() == 3 && std::stoul(w[2]) > 150;
  };
  const auto direct = ask_until(*b, "direct " + id_a[1], long_ago, 10min);
  ASSERT_TRUE(direct && long_ago(*direct)) << direct.value_or("no answer") << "\n" << lab.logs();
  EXPECT_TRUE(words(direct)[1].starts_with("192.168.1.")) << *direct;

  ASSERT_EQ(b->ask("play " + voice), "ok");
  EXPECT_EQ(ask_until(*b, "holds " + voice,
                      [&](const std::string& l) { return l == "holds " + held[1]; }),
            "holds " + held[1])
      << lab.logs();
}

wire::Bytes hello_bytes(uint32_t id) {
  PeerId who;
  who.bytes.fill(0x5a);
  return *schema::Frame::encode(schema::Frame{
      schema::SCHEMA_VERSION, schema::body::Bootstrap{schema::bootstrap::Hello{id, who}}});
}

// A relay on a machine with several addresses answers from the one it was asked on: asked on its
// address on another network than the asker's, left to routing, it would answer from the
// address facing the asker, and the asker's router would drop the answer.
TEST(Relay, AnswersFromTheAddressItWasAskedOn) {
  if (auto why = netlab::unavailable()) GTEST_SKIP() << *why;
  struct Case {
    const char* what;
    const char* bind;
    const char* asked;
  };
  const Case cases[] = {
      {"the default socket, for both families, asked over IPv4", "[::]:9041", "198.18.1.1:9041"},
      {"an IPv4 socket on every address", "0.0.0.0:9041", "198.18.1.1:9041"},
      {"the default socket asked over IPv6", "[::]:9041", "[fd00:18:1::1]:9041"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    netlab::Lab lab;
    auto inet = lab.add_machine("internet");
    ASSERT_TRUE(inet) << inet.error().full();
    auto asker = lab.add_machine("asker");
    ASSERT_TRUE(asker) << asker.error().full();
    auto other = lab.add_machine("other");
    ASSERT_TRUE(other) << other.error().full();
    auto near = lab.connect(**inet, "198.18.2.1/24", **asker, "198.18.2.2/24");
    ASSERT_TRUE(near) << near.error().full();
    auto far = lab.connect(**inet, "198.18.1.1/24", **other, "198.18.1.2/24");
    ASSERT_TRUE(far) << far.error().full();
    for (auto [m, ifname, ip] : {std::tuple{*inet, near->first, "fd00:18:2::1/64"},
                                 std::tuple{*asker, near->second, "fd00:18:2::2/64"},
                                 std::tuple{*inet, far->first, "fd00:18:1::1/64"}}) {
      auto added = m->ip({"-6", "addr", "add", ip, "dev", ifname, "nodad"});
      ASSERT_TRUE(added) << added.error().full();
    }
    ASSERT_TRUE((*asker)->default_route("198.18.2.1"));
    ASSERT_TRUE((*asker)->ip({"-6", "route", "add", "default", "via", "fd00:18:2::1"}));
    auto relay = start_relay(**inet, c.bind);
    ASSERT_TRUE(relay) << relay.error().full();
    ASSERT_TRUE(netlab::wait_for([&] {
      return (*relay)->log().find("answering on") != std::string::npos;
    })) << (*relay)->log();

    const SocketAddr asked = *SocketAddr::parse(c.asked);
    std::optional<SocketAddr> answered_from;
    std::string failure;
    ASSERT_TRUE((*asker)->in_network([&] {
      auto s = node::UdpSocket::bind(asked.is_v4() ? SocketAddr::v4({0, 0, 0, 0}, 0)
                                                   : SocketAddr::v6({}, 0));
      if (!s) {
        failure = s.error().full();
        return;
      }
      if (auto sent = (*s)->send_to(asked, hello_bytes(3)); !sent) {
        failure = sent.error().full();
        return;
      }
      std::array<uint8_t, 2048> buf;
      auto got = (*s)->recv_from(buf, std::chrono::milliseconds(5000));
      if (!got || !*got) {
        failure = "no answer";
        return;
      }
      answered_from = (*got)->second;
    }));
    EXPECT_EQ(failure, "");
    EXPECT_EQ(answered_from, asked);
  }
}

// The lines `iptables -L -v -x -n` lists for a chain: how many packets the first DROP rule took.
std::optional<uint64_t> dropped(netlab::Machine& router) {
  auto listed = router.run({kIptables, "-t", "raw", "-L", "PREROUTING", "-v", "-x", "-n"});
  if (!listed) return std::nullopt;
  std::istringstream in(*listed);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    uint64_t packets = 0;
    std::string bytes, target;
    if (words >> packets >> bytes >> target && target == "DROP") return packets;
  }
  return std::nullopt;
}

// Two nodes at one place, introduced to each other at the same moment: the first punches of
// both cross, and both routers drop them (as they do when the two meet in flight). The later
// punches of the bursts get through, and once the path works each tells the other again where it
// is, since what it said on the introduction was lost: both end in one leaf.
TEST(Punching, CrossingPunchesThatBothRoutersDropStillEndInOneLeaf) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  netlab::Lab lab;
  auto inet = lab.add_machine("internet");
  ASSERT_TRUE(inet) << inet.error().full();
  std::array<netlab::Machine*, 2> nodes{};
  std::array<Router, 2> routers;
  for (int i = 0; i < 2; ++i) {
    auto m = lab.add_machine(i == 0 ? "a" : "b");
    ASSERT_TRUE(m) << m.error().full();
    nodes[i] = *m;
    auto home = add_home(lab, **inet, i + 1, {*m});
    ASSERT_TRUE(home) << home.error().full();
    routers[i] = *home;
  }

  // The relay is the test's: it answers only when told to.
  std::shared_ptr<node::UdpSocket> relay;
  ASSERT_TRUE((*inet)->in_network(
      [&] { relay = node::UdpSocket::bind(*SocketAddr::parse(kRelayAddr)).value_or(nullptr); }));
  ASSERT_TRUE(relay);
  PeerId relay_id;
  relay_id.bytes.fill(0xee);

  // Each home's router drops every datagram from the other home until the test lifts it.
  for (int i = 0; i < 2; ++i) {
    auto cut =
        routers[i].machine->run({kIptables, "-t", "raw", "-I", "PREROUTING", "-i", routers[i].wan,
                                 "-s", routers[1 - i].public_ip, "-p", "udp", "-j", "DROP"});
    ASSERT_TRUE(cut) << cut.error().full();
  }

  const std::vector<std::string> env{fmt::format("MIRVEL_BOOTSTRAP={}", kRelayAddr)};
  std::array<netlab::Process*, 2> p{};
  std::array<std::string, 2> ids;
  for (int i = 0; i < 2; ++i) {
    auto started = start_node(*nodes[i], i == 0 ? "node-a" : "node-b", {}, env);
    ASSERT_TRUE(started) << started.error().full();
    p[i] = *started;
    const auto id = words(p[i]->ask("id"));
    ASSERT_EQ(id.size(), 4u) << lab.logs();
    ids[i] = id[1];
  }
  // Both at one place, each alone.
  const auto drew = words(p[0]->ask(draw_command(zed())));
  ASSERT_EQ(drew.size(), 6u) << lab.logs();
  ASSERT_EQ(p[1]->ask("open " + drew[1]), "at " + drew[1]);

  // The hellos of both have come in: each is told of the other at once.
  std::array<std::optional<SocketAddr>, 2> seen;
  std::array<uint32_t, 2> hello_ids{};
  ASSERT_TRUE(netlab::wait_for([&] {
    std::array<uint8_t, 2048> buf;
    auto got = relay->recv_from(buf, std::chrono::milliseconds(100));
    if (!got || !*got) return false;
    auto frame = schema::Frame::decode(std::span<const uint8_t>(buf.data(), (*got)->first));
    const auto* boot = frame ? std::get_if<schema::body::Bootstrap>(&frame->body) : nullptr;
    const auto* hello = boot ? std::get_if<schema::bootstrap::Hello>(&boot->message) : nullptr;
    if (!hello) return false;
    const SocketAddr from = (*got)->second;
    for (int i = 0; i < 2; ++i)
      if (from.to_string().starts_with(routers[i].public_ip + ":")) {
        seen[i] = from;
        hello_ids[i] = hello->id;
      }
    return seen[0] && seen[1];
  })) << lab.logs();
  for (int i = 0; i < 2; ++i) {
    const schema::Frame pong{schema::SCHEMA_VERSION,
                             schema::body::Bootstrap{schema::bootstrap::Pong{
                                 hello_ids[i], *seen[i], {*seen[1 - i]}, relay_id}}};
    ASSERT_TRUE(relay->send_to(*seen[i], *schema::Frame::encode(pong)));
  }

  // The first punches were dropped on both sides; then the routers let the homes talk.
  ASSERT_TRUE(netlab::wait_for([&] {
    const auto x = dropped(*routers[0].machine), y = dropped(*routers[1].machine);
    return x && y && *x > 0 && *y > 0;
  })) << lab.logs();
  for (int i = 0; i < 2; ++i) {
    auto lifted = routers[i].machine->run({kIptables, "-t", "raw", "-F", "PREROUTING"});
    ASSERT_TRUE(lifted) << lifted.error().full();
  }

  const auto lists = [](const std::string& id) {
    return [id](const std::string& l) { return l.find(id) != std::string::npos; };
  };
  for (int i = 0; i < 2; ++i) {
    const auto members = ask_until(*p[i], "members", lists(ids[1 - i]), 15s);
    EXPECT_TRUE(members && lists(ids[1 - i])(*members))
        << (i == 0 ? "B is not in A's leaf\n" : "A is not in B's leaf\n") << lab.logs();
  }
}

}  // namespace
}  // namespace mirvel::lan
