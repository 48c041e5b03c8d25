/*
 * Pins the desktop app's pure decision helpers by calling each one directly with fixed inputs: the
 * network event gate, frame pacing, ink modes, level meters and captions, entry stepping, side
 * window refreshes, bench labels, indicators, place lists, chooser fading and message debug text.
 * Each test builds its inputs inline and checks exact outputs, so the expected numbers and strings
 * here are the contract those helpers must keep. Only `NetGate` carries state between calls, and
 * its test relies on calling `reserve` before each `admit` and `taken` after the App has consumed
 * an event.
 */
#include "desktop/app_logic.h"

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/pages.h"

namespace mirvel::app {
namespace {

// A flood of announcements queues one index change for the App, not one per datagram, and
// takes no places from the other events; a change after the App took the last one goes on.
TEST(NetGate, AtMostOneIndexChangeWaitsAndOthersKeepTheirPlaces) {
  NetGate gate;
  const client::Event nearby = client::NearbyIndexed{};
  const client::Event peer = client::DiscoveredPeer{};
  // Each `admit` is preceded by a `reserve`, as the gate expects; this first nearby announcement
  // takes the one place an index change may hold.
  gate.reserve();
  EXPECT_TRUE(gate.admit(nearby));
  for (int i = 0; i < 10 * kMaxNetInFlight; ++i) {
    gate.reserve();  // would block for good if refused events kept their places
    EXPECT_FALSE(gate.admit(nearby));
  }
  // Starts at 1 because the admitted nearby event still holds one of the `kMaxNetInFlight` places,
  // so exactly the remaining ones are filled by peers, none of them lost to the refused
  // announcements above.
  for (int i = 1; i < kMaxNetInFlight; ++i) {
    gate.reserve();
    EXPECT_TRUE(gate.admit(peer));
  }
  // Once the App reports the index change as taken, the next announcement is admitted again even
  // though every other place is full.
  gate.taken(nearby);
  gate.reserve();
  EXPECT_TRUE(gate.admit(nearby));
}

TEST(FrameTimer, FastWhileAnythingMovesOrSoundsSlowOnTheIdleCanvasOffAtAQuietPlace) {
  struct Case {
    const char* what;
    AnimState s;
    unsigned want;
  };
  auto with = [](auto set) {
    AnimState s;
    s.at_place = true;
    set(s);
    return s;
  };
  // The view is at a place unless a case clears `at_place`; a level as small as 0.02 counts as
  // motion, and the idle canvas drops from `kIdleFrameMs` to off between 89 and 90 seconds since
  // the last ink, unless sound is heard.
  const Case cases[] = {
      {"quiet place", with([](AnimState&) {}), 0},
      {"morph", with([](AnimState& s) { s.morph_running = true; }), kFastFrameMs},
      {"young ghost", with([](AnimState& s) { s.ghost_young = true; }), kFastFrameMs},
      {"level left", with([](AnimState& s) { s.level = 0.02; }), kFastFrameMs},
      {"playing", with([](AnimState& s) { s.playing = true; }), kFastFrameMs},
      {"recording", with([](AnimState& s) { s.recording = true; }), kFastFrameMs},
      {"talking", with([](AnimState& s) { s.talking = true; }), kFastFrameMs},
      {"live heard", with([](AnimState& s) { s.hearing_live = true; }), kFastFrameMs},
      {"idle canvas, fresh ink", with([](AnimState& s) { s.at_place = false; }), kIdleFrameMs},
      {"idle canvas, 89 s", with([](AnimState& s) {
         s.at_place = false;
         s.secs_since_ink = 89;
       }),
       kIdleFrameMs},
      {"idle canvas, 90 s", with([](AnimState& s) {
         s.at_place = false;
         s.secs_since_ink = 90;
       }),
       0},
      {"idle canvas, 90 s, sound", with([](AnimState& s) {
         s.at_place = false;
         s.secs_since_ink = 500;
         s.level = 0.5;
       }),
       kFastFrameMs},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wanted_frame_period(c.s), c.want) << c.what;
}

TEST(Strokes, WhatAStrokeMeansDependsOnTheViewWhereItBegan) {
  // The second argument does not change the mode in the idle, choosing or bench views; only at a
  // place does it turn a phrase into a reply.
  EXPECT_EQ(ink_mode_for(kViewIdle, false), kInkSearch);
  EXPECT_EQ(ink_mode_for(kViewChoosing, true), kInkSearch);
  EXPECT_EQ(ink_mode_for(kViewAtPlace, false), kInkPhrase);
  EXPECT_EQ(ink_mode_for(kViewAtPlace, true), kInkReply);
  EXPECT_EQ(ink_mode_for(kViewOnBench, true), kInkNone);
  EXPECT_EQ(ink_mode_for(kViewOnBench, false), kInkNone);
}

TEST(Meters, TheLevelFollowsTheMeterWhileActiveAndDecaysToExactlyZero) {
  // Active cases: from 0.0 with a meter of 1.0 the level jumps to 0.35, and with level and meter
  // both 0.5 it stays at 0.5.
  EXPECT_DOUBLE_EQ(next_level(0.0, true, 1.0), 0.35);
  EXPECT_DOUBLE_EQ(next_level(0.5, true, 0.5), 0.5);
  double level = 0.8;
  int frames = 0;
  // The frame cap of 100 keeps the loop finite if decay stalled; starting at 0.8 the level must
  // reach exactly 0.0, strictly falling and never negative, in under 20 frames.
  while (level > 0.0 && frames < 100) {
    const double next = next_level(level, false, 1.0);
    EXPECT_LT(next, level);
    EXPECT_GE(next, 0.0);
    level = next;
    ++frames;
  }
  EXPECT_EQ(level, 0.0);
  EXPECT_LT(frames, 20);
  // Just above the floor it still decays by a step; below it, it is cut.
  EXPECT_DOUBLE_EQ(next_level(0.02, false, 0.0), 0.013);
  // So the cut-off floor lies between 0.015 and 0.02.
  EXPECT_EQ(next_level(0.015, false, 0.0), 0.0);
}

TEST(Meters, PlaybackProgressAndRecordingCaption) {
  // Progress is elapsed over listed length, 500 of 2000 giving 0.25, and is capped at 1.0 once
  // elapsed passes the length.
  EXPECT_DOUBLE_EQ(playback_progress(500, 2000), 0.25);
  EXPECT_DOUBLE_EQ(playback_progress(5000, 2000), 1.0);
  // A listed duration of 0 counts as 1 ms; so does a voice without a row.
  EXPECT_DOUBLE_EQ(playback_progress(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(playback_progress(1, 0), 1.0);
  EXPECT_DOUBLE_EQ(playback_progress(1, std::nullopt), 1.0);
  // The caption drops the fraction (12.97 gives "12s") and shows "0s" for negative or NaN seconds;
  // `length_label` shows one decimal, 2349 giving "2.3s".
  EXPECT_EQ(record_caption(0.0), "0s");
  EXPECT_EQ(record_caption(12.97), "12s");
  EXPECT_EQ(record_caption(-3.0), "0s");
  EXPECT_EQ(record_caption(std::nan("")), "0s");
  EXPECT_EQ(length_label(2349), "2.3s");
  EXPECT_EQ(length_label(0), "0.0s");
}

TEST(Stepping, LeftFromTheFirstEntryStartsOverRightFromTheLastDoesNothing) {
  using K = Step::Kind;
  // Stepping left with no current pick, or from index 0, starts over; from 2 it picks 1; stepping
  // right moves on by one but does nothing from the last of 3 entries or with no pick.
  EXPECT_EQ(step_left(false, std::nullopt), (Step{K::StartOver, 0}));
  EXPECT_EQ(step_left(true, std::nullopt), (Step{K::StartOver, 0}));
  EXPECT_EQ(step_left(true, 0), (Step{K::StartOver, 0}));
  EXPECT_EQ(step_left(true, 2), (Step{K::Pick, 1}));
  EXPECT_EQ(step_right(std::nullopt, 3), (Step{}));
  EXPECT_EQ(step_right(1, 3), (Step{K::Pick, 2}));
  EXPECT_EQ(step_right(2, 3), (Step{}));
  // With a single entry the first pick is index 0; with two or more it is index 1.
  EXPECT_EQ(first_pick(1), 0u);
  EXPECT_EQ(first_pick(2), 1u);
  EXPECT_EQ(first_pick(5), 1u);
}

TEST(Stepping, NeighbourShapesAndTheirOpacities) {
  const std::vector<Point> cur{{-0.5, 0.0}, {0.0, 0.5}, {0.5, 0.0}};
  // Without neighbours the previous shape is empty at full opacity and the next is absent at zero
  // opacity.
  StepShapes none = step_shapes(cur, std::nullopt, std::nullopt);
  EXPECT_TRUE(none.prev.empty());
  EXPECT_EQ(none.prev_opacity, 1.0);
  EXPECT_FALSE(none.next);
  EXPECT_EQ(none.next_opacity, 0.0);

  const std::vector<Point> far{{0.9, -0.9}, {0.95, -0.8}, {0.99, -0.7}};
  // The previous shape is the smoothed current stroke, so its opacity is about 1.0; the far next
  // shape fades below it but not under 0.2.
  StepShapes both = step_shapes(draw::smooth(cur), cur, far);
  EXPECT_FALSE(both.prev.empty());
  ASSERT_TRUE(both.next);
  EXPECT_NEAR(both.prev_opacity, 1.0, 1e-9);  // the same stroke
  EXPECT_LT(both.next_opacity, both.prev_opacity);
  EXPECT_GE(both.next_opacity, 0.2);
}

TEST(Ticks, TheOutdatedLineComesOnTheFirstTickAndEveryThirtiethAfter) {
  uint32_t ticks = 0;
  std::vector<int> due;
  // The same counter is passed to every call; across 75 ticks the line is expected due only at
  // ticks 1, 31 and 61.
  for (int tick = 1; tick <= 75; ++tick)
    if (outdated_line_due(ticks)) due.push_back(tick);
  EXPECT_EQ(due, (std::vector<int>{1, 31, 61}));
}

TEST(Ticks, TheYoungestInvitationWinsTheEarliestAmongEquals) {
  EXPECT_EQ(youngest({}), std::nullopt);
  // The result is the index of the smallest value, the first of equal ones: 7 occurs at indexes 1
  // and 3, so 1 wins.
  EXPECT_EQ(youngest({40, 7, 9, 7}), 1u);
  EXPECT_EQ(youngest({3}), 0u);
}

TEST(SideWindows, IdleAndPlaceRefreshesInOrder) {
  const std::vector<Point> place{{0, 0}, {1, 1}};
  const std::vector<Point> prev{{0, 1}, {1, 0}};
  // Away from a place, four messages go out in the order Left, Left, Right, Right, each window
  // getting a Glow then a Show, all without strokes and with alpha 0.
  auto idle = side_refresh(false, place, true, prev, 0.7, {}, 0.0);
  ASSERT_EQ(idle.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(idle[i].to, i < 2 ? SideWhich::Left : SideWhich::Right);
    if (i % 2 == 0) {
      EXPECT_FALSE(std::get<side_msg::Glow>(idle[i].msg).stroke);
    } else {
      const auto& show = std::get<side_msg::Show>(idle[i].msg);
      EXPECT_FALSE(show.stroke);
      EXPECT_EQ(show.alpha, 0.0);
    }
  }

  // At a place the order changes to Left, Right, Left, Right: both Glows first, then the Shows,
  // the left one carrying the previous shape at 0.7.
  auto quiet = side_refresh(true, place, false, prev, 0.7, {}, 0.0);
  ASSERT_EQ(quiet.size(), 4u);
  EXPECT_EQ(quiet[0].to, SideWhich::Left);
  EXPECT_FALSE(std::get<side_msg::Glow>(quiet[0].msg).stroke);
  EXPECT_EQ(quiet[1].to, SideWhich::Right);
  EXPECT_EQ(quiet[2].to, SideWhich::Left);
  EXPECT_EQ(std::get<side_msg::Show>(quiet[2].msg).stroke, prev);
  EXPECT_EQ(std::get<side_msg::Show>(quiet[2].msg).alpha, 0.7);
  EXPECT_EQ(quiet[3].to, SideWhich::Right);
  EXPECT_FALSE(std::get<side_msg::Show>(quiet[3].msg).stroke);  // no next shape

  // Only when sound is on do both Glows carry the place stroke.
  auto sounding = side_refresh(true, place, true, prev, 0.7, {}, 0.0);
  EXPECT_EQ(std::get<side_msg::Glow>(sounding[0].msg).stroke, place);
  EXPECT_EQ(std::get<side_msg::Glow>(sounding[1].msg).stroke, place);
}

TEST(BenchPage, TheLabelShowsTheMachineAndTheStore) {
  BenchView fresh{"idle", {}, 31, 0};
  // With no plane status yet the store line reads "asking...", and an embedded plane is labelled
  // as not fetchable by phones.
  EXPECT_EQ(bench_label(fresh, std::nullopt),
            "state  idle\n31 bytes on the wire\n0 pretend member(s)\nstore  asking...");
  EXPECT_EQ(bench_label(fresh, node::PlaneStatus{"embedded", std::nullopt, 0, {}}),
            "state  idle\n31 bytes on the wire\n0 pretend member(s)\n"
            "store  embedded (no pemto: phones cannot fetch from here)");

  BenchView busy{"open", {{"count", "3"}, {"who", "ab12cd34\u2026"}}, std::nullopt, 2};
  node::PlaneStatus daemon{
      "pemto", std::nullopt, 5, {{"quic://relay.example//", "up"}, {"udp://other", "down"}}};
  // A missing node id shows as "?", and trailing slashes are trimmed from relay addresses.
  EXPECT_EQ(bench_label(busy, daemon),
            "state  open\ncount = 3\nwho = ab12cd34\u2026\n2 pretend member(s)\n"
            "pemto  ?  5 pin(s)\nrelay  up  quic://relay.example\nrelay  down  udp://other");
  // A long node id is cut to its first 8 characters, a 3-character one shows whole, and an empty
  // relay list gets the LAN-only line.
  daemon.node_id = "0123456789abcdef";
  daemon.relays.clear();
  EXPECT_EQ(bench_label(busy, daemon),
            "state  open\ncount = 3\nwho = ab12cd34\u2026\n2 pretend member(s)\n"
            "pemto  01234567  5 pin(s)\nrelay  none (LAN only: phones elsewhere cannot fetch)");
  daemon.node_id = "abc";
  EXPECT_NE(bench_label(busy, daemon).find("pemto  abc  5 pin(s)"), std::string::npos);

  // In these cases a line beginning with "!" is classed "error", while a plain line and an empty
  // one are "dim".
  EXPECT_STREQ(bench_line_class("! payload is not hex bytes: 0g"), "error");
  EXPECT_STREQ(bench_line_class("tick"), "dim");
  EXPECT_STREQ(bench_line_class(""), "dim");
}

TEST(Indicators, DotsAreRightAlignedAndAtMostSixTheBarIsFullAtSixtyFour) {
  // Dots end at the right edge of 30 with radius 2.5, stay within the left edge, are capped at six
  // for a count of 9, and sit 2r + 2 apart.
  EXPECT_TRUE(dots_layout(0, 30, 14).empty());
  const auto one = dots_layout(1, 30, 14);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0].r, 2.5);
  EXPECT_DOUBLE_EQ(one[0].x + one[0].r, 30.0);
  const auto nine = dots_layout(9, 30, 14);
  ASSERT_EQ(nine.size(), 6u);
  EXPECT_DOUBLE_EQ(nine.back().x + nine.back().r, 30.0);
  for (size_t i = 1; i < nine.size(); ++i)
    EXPECT_NEAR(nine[i].x - nine[i - 1].x, 2 * nine[i].r + 2.0, 1e-9);
  EXPECT_GE(nine.front().x - nine.front().r, -1e-9);

  // The bar fraction is log(n + 1) / log(65), so 64 fills it exactly and larger counts stay at
  // 1.0.
  EXPECT_EQ(magnitude_fraction(0), 0.0);
  EXPECT_NEAR(magnitude_fraction(1), std::log(2.0) / std::log(65.0), 1e-12);
  EXPECT_DOUBLE_EQ(magnitude_fraction(64), 1.0);
  EXPECT_DOUBLE_EQ(magnitude_fraction(200), 1.0);
}

TEST(Places, RecentsLeaveOutFavouritesAndKeepTheirOrder) {
  auto key = [](uint8_t b) {
    GestureKey k;
    k.bytes.fill(b);
    return k;
  };
  const std::vector<GestureKey> recents{key(1), key(2), key(3), key(4)};
  const std::vector<GestureKey> favourites{key(3), key(1)};
  // Keys 3 and 1 are favourites, so only 2 and 4 remain, in their order among the recents.
  EXPECT_EQ(recents_without_favourites(recents, favourites),
            (std::vector<GestureKey>{key(2), key(4)}));
  EXPECT_TRUE(recents_without_favourites(favourites, favourites).empty());
}

TEST(Chooser, EntriesFadeByLikenessToTheDrawnStrokeOrAllShowWithoutOne) {
  const std::vector<Point> drawn{{-0.5, 0.0}, {0.0, 0.5}, {0.5, 0.0}};
  const std::vector<Point> other{{0.8, 0.8}, {0.9, 0.6}, {0.7, 0.9}};
  auto without = chooser_opacities({{drawn, false}, {other, false}});
  EXPECT_EQ(without, (std::vector<double>{1.0, 1.0}));
  // The entry flagged true is the reference: an identical entry keeps about full opacity while a
  // different stroke fades below 1.0; with no flagged entry every opacity is 1.0.
  auto with = chooser_opacities({{other, false}, {drawn, true}, {drawn, false}});
  EXPECT_LT(with[0], 1.0);
  EXPECT_EQ(with[1], 1.0);
  EXPECT_NEAR(with[2], 1.0, 1e-9);
}

TEST(Messages, DebugFormNamesTheVariantAndItsPayload) {
  EXPECT_EQ(debug(msg::InkEnd{}), "InkEnd");
  EXPECT_EQ(debug(msg::Talk{true}), "Talk(true)");
  EXPECT_EQ(debug(msg::ReplyBind{3}), "ReplyBind(3)");
  EXPECT_EQ(debug(msg::BenchEvent{"greet"}), "BenchEvent(\"greet\")");
  EXPECT_EQ(debug(msg::Net{client::MicLevel{0.5f}}), "Net(MicLevel(0.5))");
  // These indexes pin the order of the `Msg` variant's alternatives; moving `PumpLive` off 25 or
  // `PlaneStatus` off 0 fails here.
  EXPECT_EQ(Msg(msg::PumpLive{}).index(), 25u);
  EXPECT_EQ(Msg(msg::PlaneStatus{}).index(), 0u);
}

}  // namespace
}  // namespace mirvel::app
