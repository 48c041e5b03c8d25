#include "audio/backend_pw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spa/buffer/buffer.h>
#include <spa/param/audio/format-utils.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "audio/io.h"
#include "audio/support/alsa_config.h"
#include "audio/support/private_pipewire.h"

namespace mirvel::audio::backend_pw {
namespace {

namespace fs = std::filesystem;

// When PipeWire gives no stream, ALSA is used; here its only device is the null PCM.
const test::AlsaConfig null_alsa(test::kNullAlsa);

// A buffer as PipeWire maps it: one data block over `bytes` bytes of memory.
struct FakeBuffer {
  explicit FakeBuffer(uint32_t bytes) : memory(bytes, 0xAA) {
    data.data = bytes ? memory.data() : nullptr;
    data.maxsize = bytes;
    data.chunk = &chunk;
    buffer.n_datas = 1;
    buffer.datas = &data;
  }
  std::vector<float> floats(size_t n) const {
    std::vector<float> v(n);
    std::memcpy(v.data(), memory.data(), n * sizeof(float));
    return v;
  }
  std::vector<uint8_t> memory;
  spa_chunk chunk{};
  spa_data data{};
  spa_buffer buffer{};
};

TEST(ProcessPlayback, FillsWhatPipeWireAsksForWithinTheBuffer) {
  struct Case {
    uint32_t bytes;
    uint64_t requested;
    size_t filled;
  };
  for (auto c : std::vector<Case>{{8000, 0, 1024},  // no request: 1024 frames at most
                                  {2002, 0, 500},
                                  {8000, 300, 300},
                                  {400, 300, 100}}) {
    size_t asked = 0;
    ProcessState st(PlaybackCallback([&](std::span<float> out) {
      asked = out.size();
      for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0.0f) << "the callback starts from silence";
        out[i] = static_cast<float>(i);
      }
    }));
    FakeBuffer b(c.bytes);
    b.chunk.offset = 99;
    process_playback(st, &b.buffer, c.requested);
    EXPECT_EQ(asked, c.filled);
    EXPECT_EQ(b.chunk.offset, 0u);
    EXPECT_EQ(b.chunk.stride, 4);
    EXPECT_EQ(b.chunk.size, c.filled * 4);
    auto got = b.floats(c.filled);
    for (size_t i = 0; i < c.filled; ++i)
      ASSERT_EQ(got[i], static_cast<float>(i));
  }
}

TEST(ProcessPlayback, LeavesBuffersTooSmallOrUnmappedUntouched) {
  bool called = false;
  ProcessState st(PlaybackCallback([&](std::span<float>) { called = true; }));
  FakeBuffer tiny(3), unmapped(0);
  tiny.chunk.size = 7;
  process_playback(st, &tiny.buffer, 0);
  process_playback(st, &unmapped.buffer, 0);
  FakeBuffer none(16);
  none.buffer.n_datas = 0;
  process_playback(st, &none.buffer, 0);
  EXPECT_FALSE(called);
  EXPECT_EQ(tiny.chunk.size, 7u);
}

TEST(ProcessCapture, DeliversOnlyTheValidBytesOfTheChunk) {
  struct Case {
    uint32_t offset, size;
    size_t delivered;
    float first;
  };
  // 16 floats of memory holding 0..15.
  for (auto c : std::vector<Case>{{0, 64, 16, 0},
                                  {8, 16, 4, 2},
                                  {8, 1000, 14, 2},  // clipped at the end of the memory
                                  {8, 7, 1, 2},      // a trailing partial sample is dropped
                                  {64, 16, 0, 0},    // starts at the end
                                  {4000, 16, 0, 0},  // starts beyond it
                                  {0xFFFFFFF0u, 0x20, 0, 0}}) {
    FakeBuffer b(64);
    for (int i = 0; i < 16; ++i) {
      float f = static_cast<float>(i);
      std::memcpy(b.memory.data() + 4 * i, &f, 4);
    }
    b.chunk.offset = c.offset;
    b.chunk.size = c.size;
    std::vector<float> got;
    ProcessState st(
        CaptureCallback([&](std::span<const float> in) { got.assign(in.begin(), in.end()); }));
    process_capture(st, &b.buffer);
    ASSERT_EQ(got.size(), c.delivered) << c.offset << "+" << c.size;
    if (!got.empty()) {
      EXPECT_EQ(got[0], c.first);
    }
  }
}

TEST(FormatPod, OffersMonoFloatAt48k) {
  auto pod = format_pod();
  ASSERT_TRUE(pod);
  auto* p =
      static_cast<const spa_pod*>(spa_pod_from_data(pod->data(), pod->size(), 0, pod->size()));
  ASSERT_NE(p, nullptr);
  spa_audio_info_raw info{};
  ASSERT_GE(spa_format_audio_raw_parse(p, &info), 0);
  EXPECT_EQ(info.format, SPA_AUDIO_FORMAT_F32_LE);
  EXPECT_EQ(info.rate, 48000u);
  EXPECT_EQ(info.channels, 1u);
}

// A private PipeWire daemon with a null sink; this process then talks only to it. No session
// manager runs: the tests link streams by hand (tests/audio/support/private_pipewire.h).
class PrivatePipeWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new test::PrivatePipeWire(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (!daemon_->ok()) GTEST_SKIP() << "the private pipewire daemon did not come up";
  }
  static inline test::PrivatePipeWire* daemon_ = nullptr;
};

bool have_tools() {
  return test::PrivatePipeWire::have_tools();
}
bool link(const std::string& category, const std::string& from, const std::string& to) {
  return test::PrivatePipeWire::link(category, from, to);
}

// Opens a stream while `link` does, meanwhile, what a session manager would: the opening waits
// for the stream to stream.
template <class T, class Open, class Link>
Result<T> open_linked(Open open, Link link) {
  auto opened = std::async(std::launch::async, open);
  const bool linked = link();
  auto result = opened.get();
  if (!linked && result) return fail("the stream could not be linked");
  return result;
}

template <class Pred>
bool wait_for(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

bool thread_named(const std::string& name) {
  for (auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) return true;
  }
  return false;
}

TEST_F(PrivatePipeWire, StreamsOpenOnTheirOwnThreadsAndTheDropEndsThem) {
  if (!have_tools()) GTEST_SKIP() << "PipeWire's command-line tools are not installed";
  // A stream is open once it streams: a session manager would link it; here the test does.
  auto out = open_linked<io::OpenStream>(
      [] {
        return io::open_playback([](std::span<float> s) { std::fill(s.begin(), s.end(), 0.5f); });
      },
      [] { return link("Playback", "mirvel:output_MONO", "test-sink:playback_MONO"); });
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->backend, io::kPipeWireBackend);
  EXPECT_TRUE(out->stream.is_pipewire());
  auto in = open_linked<io::OpenStream>(
      [] { return io::open_capture([](std::span<const float>) {}); },
      [] { return link("Capture", "test-sink:monitor_MONO", "mirvel:input_MONO"); });
  ASSERT_TRUE(in) << in.error().full();
  EXPECT_EQ(in->backend, io::kPipeWireBackend);
  EXPECT_TRUE(thread_named("pw-playback"));
  EXPECT_TRUE(thread_named("pw-capture"));

  { auto closing = std::move(*in); }
  EXPECT_FALSE(thread_named("pw-capture")) << "the drop waits for the stream thread";
  EXPECT_TRUE(thread_named("pw-playback"));
  { auto closing = std::move(*out); }
  EXPECT_FALSE(thread_named("pw-playback"));
}

}  // namespace
}  // namespace mirvel::audio::backend_pw

namespace mirvel::audio::backend_pw {
namespace {

// The speakers' output looped back into the microphone through the null sink's monitor.
TEST_F(PrivatePipeWire, SamplesFlowThroughLinkedStreams) {
  if (!have_tools()) GTEST_SKIP() << "PipeWire's command-line tools are not installed";
  std::atomic<size_t> played{0}, captured{0}, loud{0};
  auto out = open_linked<io::OpenStream>(
      [&] {
        return io::open_playback([&](std::span<float> s) {
          std::fill(s.begin(), s.end(), 0.5f);
          played += s.size();
        });
      },
      [] { return link("Playback", "mirvel:output_MONO", "test-sink:playback_MONO"); });
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->backend, io::kPipeWireBackend);
  auto in = open_linked<io::OpenStream>(
      [&] {
        return io::open_capture([&](std::span<const float> s) {
          captured += s.size();
          loud +=
              std::count_if(s.begin(), s.end(), [](float x) { return std::abs(x - 0.5f) < 1e-3f; });
        });
      },
      [] { return link("Capture", "test-sink:monitor_MONO", "mirvel:input_MONO"); });
  ASSERT_TRUE(in) << in.error().full();
  EXPECT_EQ(in->backend, io::kPipeWireBackend);
  EXPECT_TRUE(wait_for([&] { return played >= 9600 && loud >= 4800; }))
      << "played " << played << ", captured " << captured << ", of them 0.5: " << loud;
}

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Nothing links the stream to a device within the set-up time, as when no session manager runs
// or one starts late: the output plays on ALSA meanwhile (here its null device, which plays into
// nothing and says so), and the PipeWire stream is kept. Once something links it, PipeWire takes
// over and is heard on the sink; the ALSA stream is then handed over to be closed.
TEST_F(PrivatePipeWire, AStreamNotLinkedInTimePlaysOnAlsaUntilItIsLinked) {
  if (!have_tools()) GTEST_SKIP() << "PipeWire's command-line tools are not installed";
  std::atomic<size_t> by_alsa{0}, by_pipewire{0};
  ::testing::internal::CaptureStderr();
  auto out = io::open_playback([&](std::span<float> s) {
    std::fill(s.begin(), s.end(), 0.5f);
    (thread_name() == "pw-playback" ? by_pipewire : by_alsa) += s.size();
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->backend, io::kAlsaBackend);
  EXPECT_THAT(err, ::testing::HasSubstr("pipewire Playback stream setup timed out"));
  EXPECT_TRUE(wait_for([&] { return by_alsa >= 4800; })) << "ALSA does not play meanwhile";
  EXPECT_TRUE(out->stream.silent()) << "ALSA's null device was taken for speakers";
  EXPECT_TRUE(thread_named("pw-playback")) << "the PipeWire stream was given up";

  ASSERT_TRUE(link("Playback", "mirvel:output_MONO", "test-sink:playback_MONO"));
  std::atomic<size_t> loud{0};
  auto in = open_linked<io::OpenStream>(
      [&] {
        return io::open_capture([&](std::span<const float> s) {
          loud +=
              std::count_if(s.begin(), s.end(), [](float x) { return std::abs(x - 0.5f) < 1e-3f; });
        });
      },
      [] { return link("Capture", "test-sink:monitor_MONO", "mirvel:input_MONO"); });
  ASSERT_TRUE(in) << in.error().full();
  EXPECT_TRUE(wait_for([&] { return loud >= 4800; })) << "nothing heard on the sink";
  EXPECT_EQ(out->stream.backend(), io::kPipeWireBackend);
  EXPECT_FALSE(out->stream.silent());
  const size_t alsa_then = by_alsa;
  EXPECT_GT(by_pipewire.load(), 0u);
  auto replaced = out->stream.settle();
  EXPECT_TRUE(replaced) << "the ALSA stream was not handed over";
  replaced.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(by_alsa.load(), alsa_then) << "ALSA still asks for samples";
  { auto closing = std::move(*out); }
  EXPECT_FALSE(thread_named("pw-playback"));
}

// An opener waits for PipeWire once per direction: a microphone that PipeWire did not bring to
// stream in time opens on ALSA at once the next times, with a PipeWire stream beside it that
// takes over when it is linked. That one streaming, the opener waits for PipeWire again.
TEST_F(PrivatePipeWire, AnOpenerWaitsForAnUnlinkedPipeWireOnceAndTakesItWhenLinked) {
  if (!have_tools()) GTEST_SKIP() << "PipeWire's command-line tools are not installed";
  io::Opener opener;
  std::atomic<size_t> by_pipewire{0};
  auto mic = [&](std::span<const float> s) {
    if (thread_name() == "pw-capture") by_pipewire += s.size();
  };
  auto open = [&](std::string* err) {
    ::testing::internal::CaptureStderr();
    auto in = opener.capture(mic);
    *err = ::testing::internal::GetCapturedStderr();
    return in;
  };
  const std::string waited = "pipewire Capture stream setup timed out";
  std::string err;
  {
    auto first = open(&err);
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(first->backend, io::kAlsaBackend);
    EXPECT_THAT(err, ::testing::HasSubstr(waited));
  }
  auto second = open(&err);
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(second->backend, io::kAlsaBackend);
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr(waited))) << "it waited again";
  EXPECT_TRUE(thread_named("pw-capture")) << "no PipeWire stream beside ALSA";

  ASSERT_TRUE(link("Capture", "test-sink:monitor_MONO", "mirvel:input_MONO"));
  EXPECT_TRUE(wait_for([&] { return by_pipewire > 0 && second->stream.backend() == "pipewire"; }))
      << "the linked PipeWire stream did not take over";
  { auto closing = std::move(*second); }
  auto third = open(&err);
  ASSERT_TRUE(third) << third.error().full();
  EXPECT_THAT(err, ::testing::HasSubstr(waited)) << "PipeWire was given up for the run";
}

}  // namespace
}  // namespace mirvel::audio::backend_pw
