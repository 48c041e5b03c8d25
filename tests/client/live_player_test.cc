// The live player's jitter buffer, driven on a clock of the test's own: packets arrive when the
// test says, and the output takes 20 ms of every talker's ring every 20 ms, 10 ms after each
// packet was sent. What comes out is compared, sample for sample, with a decoder that was given
// the packets in order (and told to conceal the ones that never came in time).
#include "client/live_player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "support/fake_audio.h"

namespace mirvel::client {
namespace {

using namespace std::chrono_literals;
using fake_audio::ToneTalker;

PeerId talker(uint8_t b) {
  PeerId p;
  p.bytes.fill(b);
  return p;
}

// The player, its rings and an output that takes 960 samples from each ring at every pull.
struct Sim {
  Sim() {
    std::array<audio::SampleProducer, kLiveSlots> producers;
    for (size_t i = 0; i < kLiveSlots; ++i) {
      auto [p, c] = audio::make_ring<float>(kLiveSlotSamples);
      producers[i] = std::move(p);
      consumers[i] = std::move(c);
    }
    player.emplace(std::move(producers));
    // The output has been running for a while when the first packet comes.
    pull(at(-10));
  }
  Instant at(int64_t ms) const { return t0 + std::chrono::milliseconds(ms); }

  void pull(Instant t) {
    std::vector<float> block(960, 0.0f);
    for (auto& ring : consumers)
      for (float& s : block)
        if (auto v = ring.pop()) s = std::clamp(s + *v, -1.0f, 1.0f);
    out.insert(out.end(), block.begin(), block.end());
    clock.last = t;
    clock.size = 960;
  }
  size_t backlog() const {
    size_t most = 0;
    for (auto& ring : consumers)
      most = std::max(most, ring.available());
    return most;
  }

  // Runs the clock in 1 ms steps to `until`: each arrival in its millisecond, a pull every 20 ms
  // at 10 ms past, the player's deadlines looked at every millisecond.
  void run(const std::multimap<int64_t, std::pair<PeerId, LivePacket>>& arrivals, int64_t until) {
    for (int64_t ms = 0; ms <= until; ++ms) {
      const Instant t = at(ms);
      if (ms % 20 == 10) pull(t);
      auto [from, to] = arrivals.equal_range(ms);
      for (auto it = from; it != to; ++it) {
        before_arrival.push_back(backlog());
        player->packet(it->second.second.src, it->second.second.seq, it->second.second.opus, clock,
                       t);
      }
      player->tick(clock, t);
    }
  }

  Instant t0 = Instant{} + 1000s;
  PullClock clock;
  std::array<audio::SampleConsumer, kLiveSlots> consumers;
  std::optional<LivePlayer> player;
  std::vector<float> out;
  std::vector<size_t> before_arrival;
};

// What a decoder given `frames` in order makes of them: a packet's audio, or a concealed frame
// for none.
std::vector<float> reference(const std::vector<std::optional<LivePacket>>& frames) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  std::vector<float> out, pcm(1920);
  for (const auto& f : frames) {
    int n = f ? opus_decode_float(dec, f->opus.data(), static_cast<int>(f->opus.size()), pcm.data(),
                                  1920, 0)
              : opus_decode_float(dec, nullptr, 0, pcm.data(), 960, 0);
    out.insert(out.end(), pcm.begin(), pcm.begin() + std::max(n, 0));
  }
  opus_decoder_destroy(dec);
  return out;
}

// The output from its first sound on.
std::vector<float> sounding(const std::vector<float>& out) {
  auto first = std::find_if(out.begin(), out.end(), [](float s) { return s != 0.0f; });
  return {first, out.end()};
}

TEST(LivePlayer, PlaysEachTalkersPacketsInOrderWhateverWayTheyCame) {
  ToneTalker voice(talker(1), std::vector<double>{400, 600, 800, 1000}, 0.3f);
  std::vector<LivePacket> p;
  for (int i = 0; i < 12; ++i)
    p.push_back(voice.next());
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, size_t>> arrivals;  // (ms, packet)
    std::vector<std::optional<size_t>> played;         // a packet, or a concealed frame
  };
  const std::vector<Case> cases = {
      {"in order", {{0, 0}, {20, 1}, {40, 2}, {60, 3}, {80, 4}, {100, 5}}, {0, 1, 2, 3, 4, 5}},
      {"every other one through a third member, after the next",
       {{0, 0}, {20, 2}, {25, 1}, {60, 4}, {65, 3}, {100, 6}, {105, 5}},
       {0, 1, 2, 3, 4, 5, 6}},
      {"copies from two members",
       {{0, 0}, {1, 0}, {20, 1}, {22, 1}, {40, 2}, {41, 0}, {60, 3}, {61, 3}},
       {0, 1, 2, 3}},
      {"one never came: the decoder conceals it",
       {{0, 0}, {20, 1}, {40, 2}, {80, 4}, {100, 5}, {120, 6}},
       {0, 1, 2, std::nullopt, 4, 5, 6}},
      {"one came long after its turn: it is dropped",
       {{0, 0}, {20, 1}, {40, 2}, {80, 4}, {100, 5}, {115, 3}, {120, 6}},
       {0, 1, 2, std::nullopt, 4, 5, 6}},
      {"one came just after its turn: it follows what filled in for it",
       {{0, 0}, {20, 1}, {40, 2}, {75, 3}, {80, 4}, {100, 5}},
       {0, 1, 2, std::nullopt, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sim sim;
    std::multimap<int64_t, std::pair<PeerId, LivePacket>> arrivals;
    for (auto [ms, k] : c.arrivals)
      arrivals.emplace(ms, std::pair{talker(1), p[k]});
    sim.run(arrivals, 400);
    std::vector<std::optional<LivePacket>> expected;
    for (auto k : c.played)
      expected.push_back(k ? std::optional(p[*k]) : std::nullopt);
    const auto want = sounding(reference(expected));
    auto got = sounding(sim.out);
    ASSERT_GE(got.size(), want.size());
    got.resize(want.size());
    auto differ = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_EQ(differ.first, got.end())
        << "first difference at sample " << (differ.first - got.begin());
  }
}

TEST(LivePlayer, TwoTalkersAreMixedEachThroughItsOwnDecoder) {
  ToneTalker low(talker(1), 440, 0.3f), high(talker(2), 1100, 0.3f);
  std::vector<LivePacket> a, b;
  Sim sim;
  std::multimap<int64_t, std::pair<PeerId, LivePacket>> arrivals;
  for (int i = 0; i < 10; ++i) {
    a.push_back(low.next());
    b.push_back(high.next());
    arrivals.emplace(20 * i, std::pair{talker(1), a.back()});
    arrivals.emplace(20 * i + 3, std::pair{talker(2), b.back()});
  }
  sim.run(arrivals, 400);
  auto ra = reference({a.begin(), a.end()}), rb = reference({b.begin(), b.end()});
  // Both start in the same pull: each ring's audio is added sample by sample.
  auto got = sounding(sim.out);
  ASSERT_GE(got.size(), ra.size());
  for (size_t i = 0; i < ra.size(); ++i)
    ASSERT_NEAR(got[i], std::clamp(ra[i] + rb[i], -1.0f, 1.0f), 1e-6f) << i;
}

TEST(LivePlayer, ATalkerThatStartedCountingAgainIsHeard) {
  ToneTalker before(talker(1), 500, 0.3f, 300), after(talker(1), 500, 0.3f, 0);
  Sim sim;
  std::multimap<int64_t, std::pair<PeerId, LivePacket>> arrivals;
  for (int i = 0; i < 5; ++i)
    arrivals.emplace(20 * i, std::pair{talker(1), before.next()});
  // The talker's program restarted: a second and a half later it counts from 0 again.
  for (int i = 0; i < 5; ++i)
    arrivals.emplace(1600 + 20 * i, std::pair{talker(1), after.next()});
  sim.run(arrivals, 1800);
  auto second = std::span<const float>(sim.out).subspan(1600 * 48);
  auto [at, heard] = fake_audio::from_onset(second);
  EXPECT_GE(heard.size(), 4u * 960);
}

// A packet that came too late makes the output wait for it once; the talker's later packets
// then have a pull's worth of slack more than they need, and that backlog is worked off instead
// of lasting the whole talk.
TEST(LivePlayer, ABacklogALatePacketLeftBehindIsWorkedOff) {
  ToneTalker voice(talker(1), 500, 0.3f);
  Sim sim;
  std::multimap<int64_t, std::pair<PeerId, LivePacket>> arrivals;
  for (int i = 0; i < 260; ++i) {
    // Packet 10 comes 15 ms late, after its turn.
    const int64_t at = 20 * i + (i == 10 ? 15 : 0);
    arrivals.emplace(at, std::pair{talker(1), voice.next()});
  }
  sim.run(arrivals, 5300);
  const auto& level = sim.before_arrival;
  ASSERT_EQ(level.size(), 260u);
  const size_t usual = level[5];
  EXPECT_GE(level[20], usual + 900) << "the late packet made the output wait";
  for (size_t i = 240; i < 260; ++i)
    EXPECT_LE(level[i], usual + 100) << i;
  // Worked off by playing slightly faster, not by dropping a packet: every packet came out, with
  // the frame that filled in for the late one and the two the decoder adds once talk stops, less
  // one frame's worth of samples.
  auto heard = sounding(sim.out);
  while (!heard.empty() && heard.back() == 0.0f)
    heard.pop_back();
  EXPECT_NEAR(static_cast<double>(heard.size()), (260.0 + 1 + 2) * 960 - 960, 200);
}

TEST(Squeeze, KeepsTheEndsAndTakesOutSamplesEvenly) {
  std::vector<float> ramp(960), out;
  for (size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = static_cast<float>(i);
  squeeze(ramp, 96, out);
  ASSERT_EQ(out.size(), 864u);
  EXPECT_EQ(out.front(), 0.0f);
  EXPECT_FLOAT_EQ(out.back(), 959.0f);
  for (size_t i = 1; i < out.size(); ++i)
    ASSERT_NEAR(out[i] - out[i - 1], 959.0 / 863.0, 1e-3);
  squeeze(ramp, 0, out);
  EXPECT_EQ(out, ramp);
}

}  // namespace
}  // namespace mirvel::client
