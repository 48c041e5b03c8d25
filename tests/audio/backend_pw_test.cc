#include "audio/backend_pw.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spa/buffer/buffer.h>
#include <spa/param/audio/format-utils.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "audio/io.h"

extern char** environ;

namespace mirvel::audio::backend_pw {
namespace {

namespace fs = std::filesystem;

// When PipeWire gives no stream, ALSA is used; here its only device is the null PCM. ALSA reads
// its configuration once per process, so this is set before any test runs.
const struct NullAlsa {
  NullAlsa() {
    path = fs::temp_directory_path() / ("mirvel-pw-alsa-" + std::to_string(getpid()) + ".conf");
    std::ofstream(path) << "pcm.!default { type null }\n";
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  }
  ~NullAlsa() {
    std::error_code ec;
    fs::remove(path, ec);
  }
  fs::path path;
} null_alsa;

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

// A private PipeWire daemon with a null sink, in a runtime directory of its own; this process
// then talks only to it. No session manager runs: the test does its work (port configuration
// and links) with PipeWire's command-line tools.
class PrivatePipeWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("mirvel-pw-test-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "run");
    std::ofstream(dir_ / "pipewire.conf") << R"(
context.properties = { core.daemon = true core.name = pipewire-0 support.dbus = false }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-access }
  { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory }
]
context.objects = [
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Dummy-Driver
      node.group = pipewire.dummy priority.driver = 20000 } }
  { factory = adapter args = { factory.name = support.null-audio-sink node.name = test-sink
      media.class = Audio/Sink audio.position = [ MONO ] audio.rate = 48000 object.linger = true
      adapter.auto-port-config = { mode = dsp monitor = true control = false position = preserve } } }
]
)";
    std::string runtime = "XDG_RUNTIME_DIR=" + (dir_ / "run").string();
    std::string conf = (dir_ / "pipewire.conf").string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) && std::strncmp(*e, "PIPEWIRE_", 9))
        env.push_back(*e);
    }
    env.push_back(runtime.data());
    env.push_back(nullptr);
    const char* argv[] = {"pipewire", "-c", conf.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "daemon.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&daemon_, "pipewire", &actions, nullptr, const_cast<char**>(argv),
                     env.data()) != 0) {
      daemon_ = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    unsetenv("PIPEWIRE_REMOTE");
    for (int i = 0; daemon_ && i < 500 && !available(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static void TearDownTestSuite() {
    if (daemon_) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    if (!daemon_) GTEST_SKIP() << "the pipewire program could not be started";
    if (!available()) GTEST_SKIP() << "the private pipewire daemon did not come up";
  }

  static inline pid_t daemon_ = 0;
  static inline fs::path dir_;
};

// Standard output of a shell command, run with this process's environment.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(("timeout 10 " + command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
      out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The id of our stream node of the given media category, once the daemon lists it.
std::optional<int> mirvel_node(const std::string& category) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto dump = nlohmann::json::parse(shell("pw-dump"), nullptr, false);
    if (dump.is_array()) {
      for (auto& o : dump) {
        auto props =
            o.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
        if (props.value("node.name", "") == "mirvel" &&
            props.value("media.category", "") == category) {
          return o.value("id", -1);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// What a session manager would do: give the stream one mono port and link it.
bool link(const std::string& category, const std::string& from, const std::string& to) {
  auto id = mirvel_node(category);
  if (!id) return false;
  const char* dir = category == "Playback" ? "Output" : "Input";
  shell(
      fmt::format("pw-cli s {} PortConfig '{{ direction: {}, mode: dsp, format: {{ mediaType: "
                  "audio, mediaSubtype: raw, format: F32P, rate: 48000, channels: 1, position: "
                  "[ MONO ] }} }}'",
                  *id, dir));
  for (int attempt = 0; attempt < 50; ++attempt) {
    shell(fmt::format("pw-link {} {}", from, to));
    std::string links = shell("pw-link -l");
    if (links.find(from) != std::string::npos && links.find(to) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool have_tools() {
  return std::system(
             "(command -v pw-link && command -v pw-cli && command -v pw-dump) >/dev/null "
             "2>&1") == 0;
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

// Nothing links the stream to a device, as when no session manager runs: it never streams, so
// it is not taken for open; the output goes to ALSA instead, and the unwanted stream is closed.
TEST_F(PrivatePipeWire, AStreamThatNeverStreamsGivesWayToAlsa) {
  ::testing::internal::CaptureStderr();
  auto out = io::open_playback([](std::span<float> s) { std::fill(s.begin(), s.end(), 0.0f); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->backend, io::kAlsaBackend);
  EXPECT_FALSE(out->stream.is_pipewire());
  EXPECT_THAT(err, ::testing::HasSubstr("pipewire Playback stream setup timed out"));
  EXPECT_TRUE(wait_for([] { return !thread_named("pw-playback"); }));
}

}  // namespace
}  // namespace mirvel::audio::backend_pw
