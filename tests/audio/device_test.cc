/*
 * Exercises device choice and the streaming resampler. `name_rank` is checked against a table of
 * device names. `open` runs against a `FakeHost` that records every device and stream
 * configuration it is asked to try, so each test reads back the order of attempts and the result.
 * The resampler tests feed blocks through `run` and check the output samples along with the `pos`
 * and `last` state carried between calls.
 */
#include "audio/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/support/fake_host.h"

namespace mirvel::audio::device {
namespace {

using alsa::StreamConfig;
using ::testing::ElementsAre;
using fakes::FakeHost;
using ::testing::Pointwise;

// Only exact names get the low ranks: "pipewire2" and "nullx" fall to the same rank as hardware
// and the empty name, while prefixed forms such as "default:CARD=PCH" sit between the defaults and
// hardware.
TEST(NameRank, PrefersSoundServersThenDefaultsThenHardwareAndPluginsLast) {
  struct Case {
    const char* name;
    uint8_t rank;
  };
  for (auto [name, rank] : std::vector<Case>{{"pipewire", 0},
                                             {"default", 1},
                                             {"pulse", 2},
                                             {"default:CARD=PCH", 3},
                                             {"sysdefault:CARD=PCH", 4},
                                             {"sysdefault", 4},
                                             {"hw:CARD=PCH,DEV=0", 5},
                                             {"plughw:0,0", 5},
                                             {"", 5},
                                             {"pipewire2", 5},
                                             {"null", 9},
                                             {"speex", 9},
                                             {"upmix", 9},
                                             {"lavrate", 9},
                                             {"vdownmix", 9},
                                             {"speexrate", 9},
                                             {"samplerate", 9},
                                             {"nullx", 5}}) {
    EXPECT_EQ(name_rank(name), rank) << name;
  }
}

TEST(Open, TriesDevicesByRankKeepingTheDefaultFirstAmongEquals) {
  FakeHost host;
  host.default_name = "default";
  host.listed = {"speexrate", "hw:0", "sysdefault:CARD=X", "default", "default:CARD=X", "null",
                 "pulse",     "pipewire"};
  host.opens = {};  // nothing opens: every candidate is tried
  auto r = open(host, alsa::Direction::Playback);
  ASSERT_FALSE(r);
  // "default" is listed twice but tried once.
  EXPECT_THAT(host.tried_devices(),
              ElementsAre("pipewire", "default", "pulse", "default:CARD=X", "sysdefault:CARD=X",
                          "hw:0", "speexrate", "null"));
  // Each candidate has no readable defaults, so each is tried with one configuration, which gives
  // 8 devices and 8 configs.
  EXPECT_EQ(r.error().message(),
            "no usable audio playback device (8 candidate(s), 8 config(s) tried; f32 streams only "
            "— is pipewire/pulse running?)");
}

TEST(Open, ConfigurationsFollowTheDeviceDefault) {
  struct Case {
    alsa::DeviceConfig defaults;
    std::vector<StreamConfig> tried;
  };
  // The first range admits a 256-frame period; the second starts at 512, so no 256 attempt is
  // made.
  const alsa::BufferRange takes_256{64, 8192}, too_big{512, 8192};
  // Mono at 48 kHz comes first, then the device's channels at 48 kHz, then its own channels and
  // rate, with duplicates dropped. Each is tried with a 256-frame period first when the range
  // admits it. For {2, 44100}, that yields mono 48k, stereo 48k and stereo 44.1k.
  std::vector<Case> cases{
      {{2, 44100, std::nullopt}, {{1, 48000, {}}, {2, 48000, {}}, {2, 44100, {}}}},
      {{1, 48000, takes_256}, {{1, 48000, 256}, {1, 48000, {}}}},
      {{2, 48000, takes_256}, {{1, 48000, 256}, {1, 48000, {}}, {2, 48000, 256}, {2, 48000, {}}}},
      {{1, 44100, too_big}, {{1, 48000, {}}, {1, 44100, {}}}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.default_name = "default";
    host.defaults["default"] = c.defaults;
    auto r = open(host, alsa::Direction::Capture);
    ASSERT_FALSE(r);
    EXPECT_EQ(host.tried_configs(), c.tried);
  }
}

// Its range of periods takes 256 frames but the device offers only a few sizes in it (441 and
// 882, say): it opens with its own.
TEST(Open, ADeviceWhoseRangeHidesGapsOpensWithItsOwnPeriod) {
  FakeHost host;
  host.default_name = "default";
  host.defaults["default"] = {1, 48000, alsa::BufferRange{441, 882}};
  // Lowering the minimum to 64 makes the range admit 256, so the 256-frame attempt is made and
  // fails before the period-less one opens.
  host.defaults["default"].buffer->min = 64;
  host.opens = {{"default", {1, 48000, std::nullopt}}};
  auto r = open(host, alsa::Direction::Playback);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->config, (StreamConfig{1, 48000, std::nullopt}));
}

TEST(Open, UnreadableDefaultsTryMonoAt48kOnce) {
  FakeHost host;
  host.default_name = "default";
  auto r = open(host, alsa::Direction::Capture);
  ASSERT_FALSE(r);
  EXPECT_EQ(host.tried_configs(), (std::vector<StreamConfig>{{1, 48000, std::nullopt}}));
}

TEST(Open, StopsAtTheFirstConfigurationThatBuilds) {
  FakeHost host;
  host.default_name = "default";
  host.listed = {"hw:0", "hw:1"};
  host.defaults["default"] = {1, 48000, std::nullopt};
  host.defaults["hw:0"] = {2, 44100, std::nullopt};
  host.defaults["hw:1"] = {1, 48000, std::nullopt};
  host.opens = {{"hw:0", {2, 44100, std::nullopt}}, {"hw:1", {1, 48000, std::nullopt}}};
  auto r = open(host, alsa::Direction::Playback);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->name, "hw:0");
  EXPECT_EQ(r->config, (StreamConfig{2, 44100, std::nullopt}));
  // "default" ranks above hw:0 and gets one try, mono 48k. hw:0 then fails at mono 48k and stereo
  // 48k and opens at stereo 44.1k, for 1 + 3 = 4 tries; hw:1 is never reached.
  EXPECT_EQ(host.tried_configs().size(), 4u);
  EXPECT_EQ(host.live_streams, 0) << "probe streams are dropped before open returns";
}

TEST(Open, AnUnnamedDeviceIsReportedAsSuch) {
  FakeHost host;
  host.listed = {std::nullopt};
  // An absent name is matched under the empty string here.
  host.opens = {{"", {1, 48000, std::nullopt}}};
  auto r = open(host, alsa::Direction::Playback);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "<unnamed>");
  EXPECT_FALSE(r->device.name);
}

// Returns only what this one `process` call appends.
std::vector<float> run(Resampler& r, std::vector<float> in) {
  std::vector<float> out;
  r.process(in, out);
  return out;
}

TEST(Resampler, PassesBlocksThroughAtEqualRates) {
  Resampler r(1.0);
  EXPECT_THAT(run(r, {0.25f, -1.0f, 0.5f}), ElementsAre(0.25f, -1.0f, 0.5f));
  // At equal rates no sample is held back, so the state stays at zero.
  EXPECT_EQ(r.pos(), 0.0);
  EXPECT_EQ(r.last(), 0.0f);
}

// At ratio 0.5 the outputs from {0, 1} fall at positions 0 and 0.5. Position 1 needs a right
// neighbour, so `pos` becomes -1 relative to the next block and `last` keeps 1. The next block {3}
// yields 1 at -1 and 2 at -0.5.
TEST(Resampler, InterpolatesAcrossBlockBoundaries) {
  Resampler r(0.5);
  EXPECT_THAT(run(r, {0, 1}), ElementsAre(0.0f, 0.5f));
  EXPECT_EQ(r.pos(), -1.0);
  EXPECT_EQ(r.last(), 1.0f);
  EXPECT_THAT(run(r, {3}), ElementsAre(1.0f, 2.0f));
  EXPECT_EQ(r.pos(), -1.0);
  EXPECT_EQ(r.last(), 3.0f);
  // An empty block yields nothing and leaves the carried state as it was.
  EXPECT_TRUE(run(r, {}).empty());
  EXPECT_EQ(r.pos(), -1.0);
}

std::vector<float> sine(double freq, double rate, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * freq * i / rate));
  }
  return v;
}

// One second of a 1 kHz tone from each common device rate to 48 kHz and back, fed in blocks of
// random sizes: the length comes out exact (one output per `ratio` input samples), cutting the
// input differently changes nothing, and the tone stays within linear interpolation's error.
TEST(Resampler, ASineKeepsItsLengthAndShapeWhateverTheBlocks) {
  std::mt19937 rng(7);
  for (double rate : {8000.0, 22050.0, 44100.0, 96000.0}) {
    for (auto [from, to] : {std::pair{rate, 48000.0}, std::pair{48000.0, rate}}) {
      SCOPED_TRACE(::testing::Message() << from << " -> " << to);
      // One second of input at the source rate.
      const auto n = static_cast<size_t>(from);
      auto in = sine(1000, from, n);
      Resampler whole(from / to);
      auto expected = run(whole, in);
      Resampler pieces(from / to);
      std::vector<float> out;
      for (size_t at = 0; at < n;) {
        // Sizes include zero, so empty blocks are mixed into the stream.
        size_t len = std::min(n - at, std::uniform_int_distribution<size_t>(0, 700)(rng));
        pieces.process(std::span(in).subspan(at, len), out);
        at += len;
      }
      // Output sample k stands at input position k * ratio, so n inputs make ceil((n-1)/ratio)
      // outputs (the last input has no right neighbour yet).
      size_t want = static_cast<size_t>(std::ceil((n - 1) / (from / to)));
      // For example, 8000 → 48000 has a ratio of 1/6, so 7999 × 6 gives 47994 outputs; the
      // tolerance of one absorbs rounding in the ratio.
      EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(want), 1);
      ASSERT_EQ(out.size(), expected.size());
      // Splitting may only change floating-point rounding, not which samples come out.
      EXPECT_THAT(out, Pointwise(::testing::FloatNear(1e-5f), expected));
      auto ideal = sine(1000, to, out.size());
      // The energy ratio between the ideal tone and the deviation from it gives the
      // signal-to-noise ratio in decibels.
      double err = 0, sig = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        err += (out[i] - ideal[i]) * (out[i] - ideal[i]);
        sig += ideal[i] * ideal[i];
      }
      // Linear interpolation of a tone at 1/8 of the lowest rate stays 20 dB under the signal;
      // at 44.1 kHz and above it is better than 35 dB.
      double snr = 10 * std::log10(sig / err);
      EXPECT_GT(snr, rate >= 44100 ? 35 : 20);
    }
  }
}

}  // namespace
}  // namespace mirvel::audio::device
