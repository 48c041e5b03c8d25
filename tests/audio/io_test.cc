#include "audio/io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/support/fake_host.h"

namespace mirvel::audio::io {
namespace {

using ::testing::ElementsAre;
using ::testing::Pointwise;

namespace fs = std::filesystem;

// This process sees no PipeWire daemon, and an ALSA whose only devices are null PCMs: streams
// open on ALSA without sound hardware. ALSA reads its configuration once per process, so this
// is set before any test runs.
const struct NoPipeWire {
  NoPipeWire() {
    dir = fs::temp_directory_path() / ("mirvel-io-test-" + std::to_string(getpid()));
    fs::create_directories(dir / "run");
    std::ofstream(dir / "asound.conf") << "pcm.!default { type null }\n"
                                          "pcm.null { type null }\n";
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    unsetenv("PIPEWIRE_REMOTE");
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
  }
  ~NoPipeWire() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
} no_pipewire;


TEST(CaptureConverter, AveragesChannelsAndDropsAnIncompleteFrame) {
  std::vector<float> got;
  CaptureConverter conv(2, 48000, [&](std::span<const float> s) {
    got.insert(got.end(), s.begin(), s.end());
  });
  conv(std::vector<float>{0.2f, 0.4f, 1.0f, 0.0f, 0.7f});
  EXPECT_THAT(got, Pointwise(::testing::FloatNear(1e-7f), std::vector<float>{0.3f, 0.5f}));
}

TEST(CaptureConverter, ResamplesToTheEngineRateAndStaysSilentOnNothing) {
  size_t calls = 0, samples = 0;
  CaptureConverter conv(1, 24000, [&](std::span<const float> s) {
    ++calls;
    samples += s.size();
  });
  conv(std::vector<float>(480, 0.5f));
  EXPECT_EQ(calls, 1u);
  // 480 samples at 24 kHz span 958 steps at 48 kHz; the last input waits for its neighbour.
  EXPECT_EQ(samples, 958u);
  conv({});
  EXPECT_EQ(calls, 1u) << "an empty block reaches the engine as nothing";
}

// The engine's output: a ramp that goes on across calls, so lost or repeated samples show.
struct Ramp {
  float next = 0;
  size_t calls = 0;
  void operator()(std::span<float> out) {
    ++calls;
    for (float& s : out) s = next++;
  }
};

TEST(PlaybackConverter, WritesEachSampleToEveryChannelInOrderAcrossOddSizes) {
  Ramp ramp;
  PlaybackConverter conv(2, 48000, std::ref(ramp));
  std::vector<float> all;
  for (size_t frames : {300u, 1000u, 1u, 2000u}) {
    std::vector<float> out(frames * 2, -1.0f);
    conv(out);
    for (size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(out[2 * i], out[2 * i + 1]);
      all.push_back(out[2 * i]);
    }
  }
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<float>(i));
  EXPECT_EQ(ramp.calls, 4u) << "3301 frames take four 960-sample blocks";
}

TEST(PlaybackConverter, AShortLastFrameTakesTheNextSampleAndNoChannelCountMeansMono) {
  Ramp ramp;
  PlaybackConverter stereo(2, 48000, std::ref(ramp));
  std::vector<float> out(5, -1.0f);
  stereo(out);
  EXPECT_THAT(out, ElementsAre(0, 0, 1, 1, 2));
  Ramp ramp0;
  PlaybackConverter none(0, 48000, std::ref(ramp0));
  std::vector<float> mono(3, -1.0f);
  none(mono);
  EXPECT_THAT(mono, ElementsAre(0, 1, 2));
}

TEST(AlsaPlayback, ConvertsTheEngineOutputForTheChosenDevice) {
  fakes::FakeHost host;
  host.default_name = "default";
  host.defaults["default"] = {2, 44100, std::nullopt};
  host.opens = {{"default", {2, 44100, std::nullopt}}};
  Ramp ramp;
  auto stream = alsa_playback(host, std::ref(ramp));
  ASSERT_TRUE(stream) << stream.error().full();
  EXPECT_TRUE(host.playing);
  ASSERT_NE(host.output, nullptr);
  std::vector<float> out(2 * 441);
  (*host.output)(out);
  // 48 kHz → 44.1 kHz: output k stands at engine sample k × 48000/44100.
  for (size_t k = 0; k < 441; ++k) {
    ASSERT_EQ(out[2 * k], out[2 * k + 1]);
    ASSERT_NEAR(out[2 * k], k * 48000.0 / 44100.0, 1e-3);
  }
  stream->reset();
  EXPECT_EQ(host.live_streams, 0);
}

TEST(AlsaCapture, FailsWithTheChoosersErrorWhenNothingOpens) {
  fakes::FakeHost host;
  auto stream = alsa_capture(host, [](std::span<const float>) {});
  ASSERT_FALSE(stream);
  EXPECT_THAT(stream.error().message(), ::testing::StartsWith("no usable audio capture device"));
}

template <class Pred>
bool wait_for(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Real ALSA streams on the null PCM, which takes and gives samples as fast as asked: the
// streams run, the layer keeps them near real time, and dropping a handle stops its callbacks.
TEST(OpenStreams, WithoutPipeWireBothStreamsRunOnAlsa) {
  std::atomic<size_t> played{0}, captured{0};
  auto start = std::chrono::steady_clock::now();
  auto out = open_playback([&](std::span<float> s) {
    std::fill(s.begin(), s.end(), 0.25f);
    played += s.size();
  });
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->backend, kAlsaBackend);
  EXPECT_FALSE(out->stream.is_pipewire());
  auto in = open_capture([&](std::span<const float> s) { captured += s.size(); });
  ASSERT_TRUE(in) << in.error().full();
  EXPECT_EQ(in->backend, kAlsaBackend);

  ASSERT_TRUE(wait_for([&] { return played >= 48000 && captured >= 48000; }));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Never more than a second (plus a few device buffers) ahead of the clock.
  EXPECT_LT(played.load(), (elapsed + 1.5) * 48000);
  EXPECT_LT(captured.load(), (elapsed + 1.5) * 48000);

  { auto closing = std::move(*out); }
  { auto closing = std::move(*in); }
  size_t p = played, c = captured;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(played.load(), p);
  EXPECT_EQ(captured.load(), c);
}

}  // namespace
}  // namespace mirvel::audio::io
