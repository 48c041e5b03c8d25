// The ALSA streams against real PCM devices: ALSA's null and file plugins, which take samples as
// fast as they are given, and a card of the tests' own that runs on the clock, so that a stream
// that falls behind underruns and one whose card stops waits (tests/audio/support/clocked_pcm.c).
#include "audio/alsa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/io.h"

namespace mirvel::audio::alsa {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ALSA reads its configuration once per process: every device the tests use is named here,
// before any test runs, and the default device is the clocked card with odd periods.
const struct Devices {
  Devices() {
    dir = fs::temp_directory_path() / ("mirvel-alsa-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto card = [&](const std::string& name, const std::string& extra) {
      return "pcm." + name + " { type mirvel_clocked " + extra + " count_file \"" +
             (dir / (name + ".count")).string() + "\" }\n";
    };
    std::ofstream(dir / "asound.conf")
        << "pcm_type.mirvel_clocked { lib \"" CLOCKED_PCM_PATH "\" }\n"
        << "pcm.null { type null }\n"
        << "pcm.file { type file slave.pcm \"null\" file \"" << (dir / "file.raw").string()
        << "\" format \"raw\" }\n"
        << card("card", "") << card("card441", "period_frames 441")
        << card("card960", "period_frames 960")
        << card("held", "hold_file \"" + (dir / "hold").string() + "\"")
        << card("unpluggable", "gone_file \"" + (dir / "gone").string() + "\"")
        << "pcm.!default { type mirvel_clocked period_frames 441 count_file \""
        << (dir / "default.count").string() << "\" }\n";
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
  }
  ~Devices() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
} devices;

// What the clocked card `name` reported when it was closed.
struct Count {
  uint64_t frames = 0;
  double sum = 0;
  uint64_t buffer = 0, period = 0;
};
Count count_of(const std::string& name) {
  Count c;
  std::ifstream(devices.dir / (name + ".count")) >> c.frames >> c.sum >> c.buffer >> c.period;
  return c;
}

// A playback callback that writes a ramp going on across calls (0, 1, 2, ...), so a lost or
// repeated sample shows in what the device got, and notes each call.
struct Ramp {
  std::atomic<uint64_t> next{0}, calls{0}, biggest{0};
  std::atomic<int> stall_at{-1};
  std::chrono::milliseconds stall{0};
  OutputCallback callback() {
    return [this](std::span<float> out) {
      if (static_cast<int>(calls++) == stall_at) std::this_thread::sleep_for(stall);
      biggest = std::max<uint64_t>(biggest, out.size());
      for (float& s : out)
        s = static_cast<float>(next++);
    };
  }
};

struct Errors {
  std::mutex mu;
  std::vector<std::string> lines;
  ErrorCallback callback() {
    return [this](std::string_view e) {
      std::lock_guard g(mu);
      lines.emplace_back(e);
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mu);
    return lines;
  }
};

Result<std::unique_ptr<Stream>> playing(
    const std::string& device, OutputCallback cb, ErrorCallback err = [](std::string_view) {},
    std::optional<uint32_t> period = {}) {
  auto s = system_host().build_output(Device{device}, StreamConfig{1, 48000, period}, std::move(cb),
                                      std::move(err));
  if (!s) return s;
  if (auto r = (*s)->play(); !r) return fail(r.error());
  return s;
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Samples the stream took per second of wall clock, over three seconds once it has settled: on a
// loaded machine the stream's thread is now and then held back past an underrun, and the time
// lost weighs a third as much over three seconds as over one.
double rate_after_settling(Ramp& ramp, std::chrono::milliseconds settle) {
  std::this_thread::sleep_for(settle);
  const uint64_t before = ramp.next;
  const auto start = Clock::now();
  std::this_thread::sleep_for(3s);
  const uint64_t after = ramp.next;
  return static_cast<double>(after - before) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(AlsaStream, KeepsToTheClockOfCardsAndOfPluginsThatHaveNone) {
  struct Case {
    const char* device;
    std::chrono::milliseconds settle;  // plugins without a clock may run a second ahead
  };
  for (const Case& c : {Case{"card", 200ms}, Case{"null", 1500ms}, Case{"file", 1500ms}}) {
    SCOPED_TRACE(c.device);
    Ramp ramp;
    auto s = playing(c.device, ramp.callback());
    ASSERT_TRUE(s) << s.error().full();
    const double rate = rate_after_settling(ramp, c.settle);
    EXPECT_GT(rate, 48000 * 0.8);
    EXPECT_LT(rate, 48000 * 1.2);
  }
}

TEST(AlsaStream, EverySampleReachesTheDeviceOnceAndInOrder) {
  Ramp ramp;
  {
    auto s = playing("file", ramp.callback());
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE(wait_for([&] { return ramp.next >= 48000; }));
  }
  std::ifstream in(devices.dir / "file.raw", std::ios::binary);
  std::vector<float> got;
  float f;
  while (in.read(reinterpret_cast<char*>(&f), sizeof f))
    got.push_back(f);
  ASSERT_GE(got.size(), 24000u);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], static_cast<float>(i)) << i;
}

// A card that offers only periods of 441 frames (10 ms at 44.1 kHz, as some cards do at any
// rate).
TEST(AlsaStream, APeriodTheCardDoesNotOfferIsRefusedAndItsOwnIsUsedOtherwise) {
  Ramp ramp;
  auto refused = playing(
      "card441", ramp.callback(), [](std::string_view) {}, 256);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "device has no period of 256 frames (nearest 441)");

  {
    auto s = playing("card441", ramp.callback());
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE(wait_for([&] { return ramp.calls >= 20; }));
  }
  EXPECT_EQ(ramp.biggest, 441u) << "one period per callback";
  const Count c = count_of("card441");
  EXPECT_EQ(c.period, 441u);
  ASSERT_GE(c.frames, 20u * 441);
  // A ramp 0..n-1 sums to n(n-1)/2: nothing was lost or played twice.
  EXPECT_EQ(c.sum, static_cast<double>(c.frames) * static_cast<double>(c.frames - 1) / 2);
}

// The engine hands out 20 ms frames; the default card here takes 441-frame periods. The real
// chooser and converter sit between them. However late the stream is (here once held up far
// longer than the card's buffer, as on a loaded machine), the card underruns but gets every
// frame the engine handed out, once and in order: an underrun delays the sound, it loses none.
TEST(AlsaStream, TheEnginesFramesReachACardWithOtherPeriodsIntact) {
  for (int stall_at : {-1, 20}) {
    SCOPED_TRACE(stall_at < 0 ? "on time" : "held up once");
    Ramp ramp;
    ramp.stall_at = stall_at;
    ramp.stall = 300ms;
    ::testing::internal::CaptureStderr();
    {
      auto s = io::alsa_playback(ramp.callback());
      ASSERT_TRUE(s) << s.error().full();
      ASSERT_TRUE(wait_for([&] { return ramp.next >= 48000; }));
      EXPECT_FALSE((*s)->lost()) << "an underrun is no reason to give the card up";
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (stall_at >= 0) {
      EXPECT_THAT(err, ::testing::HasSubstr("Broken pipe"));
    }
    EXPECT_EQ(ramp.biggest, 960u) << "the engine is asked for whole frames";
    const Count c = count_of("default");
    EXPECT_EQ(c.period, 441u);
    ASSERT_GE(c.frames, 24000u);
    EXPECT_EQ(c.sum, static_cast<double>(c.frames) * static_cast<double>(c.frames - 1) / 2);
  }
}

// A card pulled out while it plays or records: the stream says so once and is lost for good,
// even once the card is back (it is a new device then), and a new stream opens on it.
TEST(AlsaStream, ACardPulledOutLosesItsStreamAndANewOneOpensWhenItIsBack) {
  const fs::path gone = devices.dir / "gone";
  for (Direction d : {Direction::Playback, Direction::Capture}) {
    SCOPED_TRACE(direction_name(d));
    std::atomic<uint64_t> frames{0};
    auto open = [&](Errors& errors) {
      auto s =
          d == Direction::Playback
              ? system_host().build_output(
                    Device{"unpluggable"}, StreamConfig{1, 48000, std::nullopt},
                    [&](std::span<float> out) {
                      std::fill(out.begin(), out.end(), 0.0f);
                      frames += out.size();
                    },
                    errors.callback())
              : system_host().build_input(
                    Device{"unpluggable"}, StreamConfig{1, 48000, std::nullopt},
                    [&](std::span<const float> in) { frames += in.size(); }, errors.callback());
      if (s) {
        EXPECT_TRUE((*s)->play());
      }
      return s;
    };
    Errors errors;
    auto s = open(errors);
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE(wait_for([&] { return frames >= 4800; }));
    std::ofstream(gone).put('1');
    ASSERT_TRUE(wait_for([&] { return (*s)->lost(); }, 5s)) << "the stream was not lost";
    EXPECT_FALSE(open(errors)) << "a card that is not there opened";
    fs::remove(gone);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE((*s)->lost()) << "the old stream came back to life";
    // Once, whatever underruns a loaded machine adds before it.
    EXPECT_THAT(errors.seen(),
                ::testing::Contains(::testing::HasSubstr("No such device")).Times(1));

    Errors again;
    auto fresh = open(again);
    ASSERT_TRUE(fresh) << fresh.error().full();
    const uint64_t before = frames;
    EXPECT_TRUE(wait_for([&] { return frames >= before + 4800; }));
    EXPECT_FALSE((*fresh)->lost());
  }
}

// The callback is held up once for longer than the card's buffer: the card underruns (or, for
// a microphone, overruns). The stream says so, once per underrun rather than once per period,
// and goes on at the card's pace. A loaded machine may add underruns of its own.
TEST(AlsaStream, AnUnderrunIsReportedOnceAndTheStreamGoesOn) {
  for (Direction d : {Direction::Playback, Direction::Capture}) {
    SCOPED_TRACE(direction_name(d));
    Errors errors;
    std::atomic<uint64_t> calls{0}, frames{0};
    auto stall = [&] {
      if (calls++ == 20) std::this_thread::sleep_for(300ms);
    };
    auto s = d == Direction::Playback ? system_host().build_output(
                                            Device{"card"}, StreamConfig{1, 48000, std::nullopt},
                                            [&](std::span<float> out) {
                                              stall();
                                              std::fill(out.begin(), out.end(), 0.0f);
                                              frames += out.size();
                                            },
                                            errors.callback())
                                      : system_host().build_input(
                                            Device{"card"}, StreamConfig{1, 48000, std::nullopt},
                                            [&](std::span<const float> in) {
                                              stall();
                                              frames += in.size();
                                            },
                                            errors.callback());
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE((*s)->play());
    ASSERT_TRUE(wait_for([&] { return !errors.seen().empty(); }, 5s)) << "no underrun seen";
    const uint64_t after_error = frames;
    std::this_thread::sleep_for(1s);
    EXPECT_GT(frames - after_error, 48000u / 2) << "the stream did not go on";
    EXPECT_THAT(errors.seen(), ::testing::AllOf(::testing::Not(::testing::IsEmpty()),
                                                ::testing::Each(::testing::HasSubstr("pipe"))));
    EXPECT_FALSE((*s)->lost()) << "an underrun is no reason to give the device up";
  }
}

// The card's clock stands still, as a device that blocks: the stream waits for it without
// spinning, goes on when it does, and closes at once whatever the card does.
TEST(AlsaStream, ACardThatStopsIsWaitedForQuietlyAndClosesAtOnce) {
  std::ofstream(devices.dir / "hold").put('1');
  Ramp ramp;
  auto s = playing("held", ramp.callback());
  ASSERT_TRUE(s) << s.error().full();
  std::this_thread::sleep_for(300ms);
  const uint64_t buffered = ramp.next;
  // The least processor time of up to three half seconds: a stream that spins while the card
  // stands spins in each of them, and on a loaded machine one of them can be charged for more
  // than the stream's own waiting.
  std::clock_t cpu = std::numeric_limits<std::clock_t>::max();
  for (int window = 0; window < 3 && cpu >= CLOCKS_PER_SEC / 10; ++window) {
    const auto cpu_before = std::clock();
    std::this_thread::sleep_for(500ms);
    cpu = std::min(cpu, std::clock() - cpu_before);
  }
  EXPECT_EQ(ramp.next, buffered) << "nothing is taken while the card stands";
  EXPECT_LT(cpu, CLOCKS_PER_SEC / 10) << "the stream spins";

  fs::remove(devices.dir / "hold");
  EXPECT_TRUE(wait_for([&] { return ramp.next >= buffered + 24000; }, 5s));

  std::ofstream(devices.dir / "hold").put('1');
  std::this_thread::sleep_for(100ms);
  const auto closing = Clock::now();
  s->reset();
  EXPECT_LT(Clock::now() - closing, 1s);
  fs::remove(devices.dir / "hold");
}

// What an output holds is played before anything written later: it is live talk's delay.
TEST(AlsaStream, AnOutputBufferHoldsNoMoreThanLiveTalkCanWaitFor) {
  for (const char* device : {"card", "card960"}) {
    SCOPED_TRACE(device);
    Ramp ramp;
    {
      auto s = playing(device, ramp.callback());
      ASSERT_TRUE(s) << s.error().full();
      ASSERT_TRUE(wait_for([&] { return ramp.calls >= 10; }));
    }
    const Count c = count_of(device);
    EXPECT_GE(c.buffer, 2 * c.period) << "one period plays while the next is written";
    EXPECT_LE(c.buffer, 48000u * 40 / 1000) << "more than 40 ms (" << c.buffer << " frames)";
  }
}

}  // namespace
}  // namespace mirvel::audio::alsa
