// Two machines on one network, each with its own avahi-daemon and a node as the program runs
// it. A leaves a voice at a place and goes idle; B, switched on later, draws the same shape as
// another hand would: it must arrive at A's place, meet A there (A came back to it from its
// recent places), fetch the voice byte for byte and hear A talk live. With a relay on the
// network, with mDNS alone, and with mDNS alone on a network that has no route out.
#include <gtest/gtest.h>

#include <string>

#include "lan/support/lan_nodes.h"
#include "lan/support/netlab.h"

namespace mirvel::lan {
namespace {

struct Setup {
  const char* name;
  bool relay;
  bool default_route;
};

class TwoMachines : public testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    if (auto why = netlab::unavailable()) GTEST_SKIP() << *why;
    auto a = lab_.add_machine("a");
    ASSERT_TRUE(a) << a.error().full();
    auto b = lab_.add_machine("b");
    ASSERT_TRUE(b) << b.error().full();
    a_ = *a;
    b_ = *b;
    auto cable = lab_.connect(*a_, "10.77.1.1/24", *b_, "10.77.1.2/24");
    ASSERT_TRUE(cable) << cable.error().full();
    if (GetParam().default_route) {
      ASSERT_TRUE(a_->default_route("10.77.1.2"));
      ASSERT_TRUE(b_->default_route("10.77.1.1"));
    }
    for (netlab::Machine* m : {a_, b_}) {
      auto up = m->start_mdns();
      ASSERT_TRUE(up) << up.error().full();
    }
  }

  netlab::Lab lab_;
  netlab::Machine* a_ = nullptr;
  netlab::Machine* b_ = nullptr;
};

TEST_P(TwoMachines, ASimilarStrokeFindsTheOthersVoiceAndBothMeetThere) {
  std::vector<std::string> relay_env;
  if (GetParam().relay) {
    auto relay = start_relay(*a_, "10.77.1.1:9041");
    ASSERT_TRUE(relay) << relay.error().full();
    relay_env.push_back("MIRVEL_BOOTSTRAP=10.77.1.1:9041");
  }

  // A leaves a voice at its Z, then goes idle, as a kiosk does after a save.
  auto started_a = start_node(*a_, "node-a", {}, relay_env);
  ASSERT_TRUE(started_a) << started_a.error().full();
  netlab::Process& a = **started_a;
  const auto id_a = words(a.ask("id"));
  ASSERT_EQ(id_a.size(), 4u) << lab_.logs();
  const std::vector<Point> stroke = zed();
  const auto drew_a = words(a.ask(draw_command(stroke)));
  ASSERT_EQ(drew_a.size(), 6u) << lab_.logs();
  const std::string place = drew_a[1];
  ASSERT_EQ(place, key_of(stroke).to_hex());
  const auto recorded = words(a.ask("record 1000"));
  ASSERT_EQ(recorded.size(), 2u) << lab_.logs();
  const std::string voice = recorded[1];
  ASSERT_NE(voice, "none") << lab_.logs();
  const auto held_a = words(a.ask("holds " + voice));
  ASSERT_EQ(held_a.size(), 2u);
  ASSERT_NE(held_a[1], "none");
  ASSERT_EQ(a.ask("reset"), "ok");

  // B comes up later and learns of the voice before it draws anything.
  auto started_b = start_node(*b_, "node-b", {}, relay_env);
  ASSERT_TRUE(started_b) << started_b.error().full();
  netlab::Process& b = **started_b;
  const auto id_b = words(b.ask("id"));
  ASSERT_EQ(id_b.size(), 4u) << lab_.logs();
  for (const auto& [who, id] : {std::pair{"A", id_a}, std::pair{"B", id_b}})
    EXPECT_NE(id[2].substr(0, id[2].rfind(':')), "0.0.0.0")
        << who << " states no address peers can reach: " << id[2];
  const auto knows = ask_until(b, fmt::format("knows {} {}", place, voice),
                               [](const std::string& l) { return l == "knows yes"; });
  ASSERT_EQ(knows, "knows yes") << "B never heard of A's voice\n" << lab_.logs();

  // A comes back to its place from its recent places; B draws the Z as another hand would.
  ASSERT_EQ(a.ask("open " + place), "at " + place);
  const std::vector<Point> similar = another_hand(stroke, 4.0);
  const auto drew_b = words(b.ask(draw_command(similar)));
  ASSERT_EQ(drew_b.size(), 6u) << lab_.logs();
  EXPECT_NE(place_hex(drew_b[3]), place_hex(place)) << "B's stroke made the same place";
  ASSERT_EQ(place_hex(drew_b[1]), place_hex(place))
      << "B's stroke did not lead to A's place (deck of " << drew_b[5] << ")\n"
      << lab_.logs();

  // Both end up in one leaf, each a member of the other's.
  const auto lists = [](const std::string& id) {
    return [id](const std::string& l) { return l.find(id) != std::string::npos; };
  };
  const auto members_a = ask_until(a, "members", lists(id_b[1]));
  EXPECT_TRUE(members_a && lists(id_b[1])(*members_a)) << "B is not in A's leaf\n" << lab_.logs();
  const auto members_b = ask_until(b, "members", lists(id_a[1]));
  EXPECT_TRUE(members_b && lists(id_a[1])(*members_b)) << "A is not in B's leaf\n" << lab_.logs();

  // B plays the voice: fetched from A, the very bytes A holds.
  ASSERT_EQ(b.ask("play " + voice), "ok");
  EXPECT_EQ(ask_until(b, "holds " + voice,
                      [&](const std::string& l) { return l == "holds " + held_a[1]; }),
            "holds " + held_a[1])
      << lab_.logs();
  ask_until(b, "playing", [](const std::string& l) { return l == "playing none"; });

  // A talks; B's speakers play it.
  const auto before = words(b.ask("heard"));
  ASSERT_EQ(before.size(), 2u);
  const uint64_t quiet = std::stoull(before[1]);
  ASSERT_EQ(a.ask("talk on"), "ok");
  const auto loud = [&](const std::string& l) {
    const auto w = words(l);
    return w.size() == 2 && std::stoull(w[1]) > quiet + 4800;
  };
  const auto heard = ask_until(b, "heard", loud);
  EXPECT_TRUE(heard && loud(*heard)) << "B heard nothing of A's talk\n" << lab_.logs();
  EXPECT_EQ(a.ask("talk off"), "ok");

  // The node on the default store says nothing untrue about it.
  EXPECT_EQ(a.log().find("store not open"), std::string::npos) << a.log();
}

INSTANTIATE_TEST_SUITE_P(Lan, TwoMachines,
                         testing::Values(Setup{"RelayAndMdns", true, true},
                                         Setup{"MdnsOnly", false, true},
                                         Setup{"MdnsOnlyWithoutADefaultRoute", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirvel::lan
