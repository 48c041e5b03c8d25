// The story the machine tests tell: A leaves a voice at its Z and goes idle, as a kiosk does after
// a save; B learns of the voice before it draws anything; A comes back to its place from its
// recent places; B draws the Z as another hand would and must arrive at A's place; both end in one
// leaf, each a member of the other's; B plays the voice, fetched byte for byte; A talks and B's
// speakers play it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lan/support/lan_nodes.h"
#include "lan/support/netlab.h"

namespace mirvel::lan {

struct Story {
  // The environment both nodes get besides their own (the relay, for example).
  std::vector<std::string> env;
  // B is switched on first, and A only then leaves its voice.
  bool listener_first = false;
  // Each node must hear its address from the relay before the story goes on; it is returned in
  // `observed_a` and `observed_b`.
  bool wait_for_relay = false;
};

struct StoryEnd {
  std::string observed_a, observed_b;
};

// Fails the calling test (with every log of the lab) at the first step that does not happen.
inline void tell(netlab::Lab& lab, netlab::Machine& ma, netlab::Machine& mb, const Story& story,
                 StoryEnd* end = nullptr) {
  netlab::Process* a = nullptr;
  netlab::Process* b = nullptr;
  std::vector<std::string> id_a, id_b;
  const auto start = [&](netlab::Machine& m, const std::string& label, netlab::Process*& p,
                         std::vector<std::string>& id, std::string* observed) {
    auto started = start_node(m, label, {}, story.env);
    ASSERT_TRUE(started) << started.error().full();
    p = *started;
    id = words(p->ask("id"));
    ASSERT_EQ(id.size(), 4u) << lab.logs();
    EXPECT_NE(id[2].substr(0, id[2].rfind(':')), "0.0.0.0")
        << label << " states no address peers can reach: " << id[2];
    if (story.wait_for_relay) {
      const auto seen = words(
          ask_until(*p, "observed", [](const std::string& l) { return l != "observed none"; }));
      ASSERT_EQ(seen.size(), 2u);
      ASSERT_NE(seen[1], "none") << label << " never heard from the relay\n" << lab.logs();
      if (observed) *observed = seen[1];
    }
  };

  if (story.listener_first) {
    start(mb, "node-b", b, id_b, end ? &end->observed_b : nullptr);
    if (testing::Test::HasFatalFailure()) return;
  }

  // A leaves a voice at its Z, then goes idle.
  start(ma, "node-a", a, id_a, end ? &end->observed_a : nullptr);
  if (testing::Test::HasFatalFailure()) return;
  const std::vector<Point> stroke = zed();
  const auto drew_a = words(a->ask(draw_command(stroke)));
  ASSERT_EQ(drew_a.size(), 6u) << lab.logs();
  const std::string place = drew_a[1];
  ASSERT_EQ(place, key_of(stroke).to_hex());
  const auto recorded = words(a->ask("record 1000"));
  ASSERT_EQ(recorded.size(), 2u) << lab.logs();
  const std::string voice = recorded[1];
  ASSERT_NE(voice, "none") << lab.logs();
  const auto held_a = words(a->ask("holds " + voice));
  ASSERT_EQ(held_a.size(), 2u);
  ASSERT_NE(held_a[1], "none");
  ASSERT_EQ(a->ask("reset"), "ok");

  // B learns of the voice before it draws anything.
  if (!story.listener_first) {
    start(mb, "node-b", b, id_b, end ? &end->observed_b : nullptr);
    if (testing::Test::HasFatalFailure()) return;
  }
  const auto knows = ask_until(*b, fmt::format("knows {} {}", place, voice),
                               [](const std::string& l) { return l == "knows yes"; });
  ASSERT_EQ(knows, "knows yes") << "B never heard of A's voice\n" << lab.logs();

  // A comes back to its place from its recent places; B draws the Z as another hand would.
  ASSERT_EQ(a->ask("open " + place), "at " + place);
  const std::vector<Point> similar = another_hand(stroke, 4.0);
  const auto drew_b = words(b->ask(draw_command(similar)));
  ASSERT_EQ(drew_b.size(), 6u) << lab.logs();
  EXPECT_NE(place_hex(drew_b[3]), place_hex(place)) << "B's stroke made the same place";
  ASSERT_EQ(place_hex(drew_b[1]), place_hex(place))
      << "B's stroke did not lead to A's place (deck of " << drew_b[5] << ")\n"
      << lab.logs();

  // Both end up in one leaf, each a member of the other's.
  const auto lists = [](const std::string& id) {
    return [id](const std::string& l) { return l.find(id) != std::string::npos; };
  };
  const auto members_a = ask_until(*a, "members", lists(id_b[1]));
  EXPECT_TRUE(members_a && lists(id_b[1])(*members_a)) << "B is not in A's leaf\n" << lab.logs();
  const auto members_b = ask_until(*b, "members", lists(id_a[1]));
  EXPECT_TRUE(members_b && lists(id_a[1])(*members_b)) << "A is not in B's leaf\n" << lab.logs();

  // B plays the voice: fetched from A, the very bytes A holds.
  ASSERT_EQ(b->ask("play " + voice), "ok");
  EXPECT_EQ(ask_until(*b, "holds " + voice,
                      [&](const std::string& l) { return l == "holds " + held_a[1]; }),
            "holds " + held_a[1])
      << lab.logs();
  ask_until(*b, "playing", [](const std::string& l) { return l == "playing none"; });

  // A talks; B's speakers play it.
  const auto before = words(b->ask("heard"));
  ASSERT_EQ(before.size(), 2u);
  const uint64_t quiet = std::stoull(before[1]);
  ASSERT_EQ(a->ask("talk on"), "ok");
  const auto loud = [&](const std::string& l) {
    const auto w = words(l);
    return w.size() == 2 && std::stoull(w[1]) > quiet + 4800;
  };
  const auto heard = ask_until(*b, "heard", loud);
  EXPECT_TRUE(heard && loud(*heard)) << "B heard nothing of A's talk\n" << lab.logs();
  EXPECT_EQ(a->ask("talk off"), "ok");

  // The node on the default store says nothing untrue about it.
  EXPECT_EQ(a->log().find("store not open"), std::string::npos) << a->log();
}

}  // namespace mirvel::lan
