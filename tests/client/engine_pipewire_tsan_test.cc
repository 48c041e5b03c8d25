// The audio engine on a private PipeWire without a session manager (tests/audio/support): the
// test links the engine's output by hand, when it chooses to, and listens to the sink's monitor.
// ALSA, when the engine falls back to it, has only its null device, which plays into nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "audio/support/alsa_config.h"
#include "audio/support/private_pipewire.h"
#include "client/audio.h"
#include "client/event.h"
#include "support/engine_events.h"

namespace mirvel::client {
namespace {

using namespace std::chrono_literals;
using engine_test::Events;
using engine_test::eventually;
using test::PrivatePipeWire;
using test::SinkMonitor;

// Speakers that play into nothing, and no microphone at all.
const test::AlsaConfig alsa("pcm.!default { type asym playback.pcm { type null } }\n");

class EngineOnPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivatePipeWire::have_tools()) GTEST_SKIP() << "PipeWire's command-line tools are missing";
    if (!daemon_.ok()) GTEST_SKIP() << "the private pipewire daemon did not come up";
  }
  void start() {
    auto [in_tx, in_rx] = make_channel<LivePacket>();
    auto [out_tx, out_rx] = make_channel<Packet>();
    auto e = AudioEngine::start(std::move(in_rx), std::move(out_tx), system_streams());
    ASSERT_TRUE(e);
    engine_ = std::move(*e);
  }
  void play(std::vector<float> samples) {
    engine_->player().send(PlayerCmd{PlayerCmd::Play{std::move(samples)}});
  }
  PrivatePipeWire daemon_;
  Events events_;
  std::unique_ptr<AudioEngine> engine_;
};

// As a kiosk starts at a machine's boot: the session manager links the output 6 s after the
// program started, long after the engine stopped waiting for it. Meanwhile the output plays on
// ALSA's null device, and says that nothing is heard; once linked, a voice is heard on the sink.
TEST_F(EngineOnPipeWire, AnOutputLinkedLateIsHeardOnceLinked) {
  const auto started = std::chrono::steady_clock::now();
  start();
  std::this_thread::sleep_until(started + 6s);
  EXPECT_EQ(engine_->output_state(), OutputState::Unheard)
      << "ALSA's null device was taken for speakers";
  ASSERT_TRUE(PrivatePipeWire::link_output()) << "the engine's PipeWire output was given up";
  SinkMonitor sink([](float x) { return std::abs(x - 0.5f) < 1e-3f; });
  ASSERT_TRUE(sink.ok());
  play(std::vector<float>(48000, 0.5f));
  EXPECT_TRUE(events_.next<PlaybackDone>());
  EXPECT_TRUE(eventually([&] { return sink.heard() >= 24000; }))
      << "the voice was not heard on the sink: " << sink.heard() << " samples";
  EXPECT_EQ(engine_->output_state(), OutputState::Heard);
}

// The sound server restarts while the program runs: the output's stream is lost with it, and the
// next voice opens the output anew on the new server, where it is heard once linked.
TEST_F(EngineOnPipeWire, AnOutputLostWithItsServerIsOpenedAgainForTheNextVoice) {
  auto linked = std::async(std::launch::async, [] { return PrivatePipeWire::link_output(); });
  start();
  ASSERT_TRUE(linked.get());
  ASSERT_TRUE(eventually([&] { return engine_->output_state() == OutputState::Heard; }));

  daemon_.stop();
  ASSERT_TRUE(daemon_.start());
  EXPECT_TRUE(eventually([&] { return engine_->output_state() == OutputState::Unheard; }))
      << "the server's end went unnoticed";
  // The new server's session manager links what appears, as the test does here, however long
  // it takes: the first voice opens the output, the next one is heard.
  linked = std::async(std::launch::async, [] { return PrivatePipeWire::link_output(); });
  play(std::vector<float>(4800, 0.25f));
  ASSERT_TRUE(linked.get()) << "no output was opened on the new server";
  SinkMonitor sink([](float x) { return std::abs(x - 0.5f) < 1e-3f; });
  ASSERT_TRUE(sink.ok());
  play(std::vector<float>(96000, 0.5f));
  EXPECT_TRUE(eventually([&] { return sink.heard() >= 24000; }))
      << "the voice was not heard on the new server: " << sink.heard() << " samples";
}

// The output is moved while a voice plays, as a session manager moves streams to a headset that
// came, or the user to other speakers: its link is taken down and another made. The voice goes on
// on the same stream once it is linked again. The sink's monitor is a stream of this process, and
// on a loaded machine it misses samples here and there whatever the engine does: what tells a
// voice that went on from one that was cut is its last part, in a value of its own, heard at all.
TEST_F(EngineOnPipeWire, AVoiceGoesOnWhenItsOutputIsMovedWhileItPlays) {
  auto linked = std::async(std::launch::async, [] { return PrivatePipeWire::link_output(); });
  start();
  ASSERT_TRUE(linked.get());
  ASSERT_TRUE(eventually([&] { return engine_->output_state() == OutputState::Heard; }));
  std::atomic<uint64_t> last{0};  // samples heard of the voices' last parts
  SinkMonitor sink([&last](float x) {
    if (std::abs(x - 0.25f) < 1e-3f) ++last;
    return std::abs(x - 0.5f) < 1e-3f;
  });
  ASSERT_TRUE(sink.ok());
  std::vector<float> voice(48000 * 5, 0.5f);
  std::fill(voice.end() - 48000, voice.end(), 0.25f);
  play(voice);
  ASSERT_TRUE(eventually([&] { return sink.heard() >= 24000; }));
  PrivatePipeWire::shell(
      "pw-link -d mirvel:output_MONO test-sink:playback_MONO && pw-link mirvel:output_MONO "
      "test-sink:playback_MONO");
  EXPECT_TRUE(events_.next<PlaybackDone>());
  EXPECT_TRUE(eventually([&] { return last >= 4800; }))
      << "the voice was cut when its output moved: " << sink.heard() << " samples heard, " << last
      << " of its last second";

  // Moved again long after it was opened, with a voice played while it is unlinked: the voice
  // waits for the link and is heard, on the same stream.
  std::this_thread::sleep_for(kReopenInterval);
  const uint64_t before = last;
  PrivatePipeWire::shell("pw-link -d mirvel:output_MONO test-sink:playback_MONO");
  ASSERT_TRUE(eventually([&] { return engine_->output_state() == OutputState::Unheard; }));
  std::vector<float> second(48000, 0.5f);
  std::fill(second.end() - 24000, second.end(), 0.25f);
  play(second);
  std::this_thread::sleep_for(300ms);
  PrivatePipeWire::shell("pw-link mirvel:output_MONO test-sink:playback_MONO");
  EXPECT_TRUE(eventually([&] { return last >= before + 4800; }))
      << "the voice played while the output moved was not heard: " << last - before
      << " samples of its last half";
}

// The sound server restarts while the output waits beside ALSA's null device for its first link:
// the waiting stream is lost with the server, and the voices played from then on open the output
// anew on the new server, where it is heard once linked, rather than on the null device for good.
TEST_F(EngineOnPipeWire, AnOutputWaitingForItsLinkWhenItsServerRestartsIsOpenedOnTheNewOne) {
  start();
  ASSERT_TRUE(eventually([&] { return engine_->output_state() == OutputState::Unheard; }));
  daemon_.stop();
  ASSERT_TRUE(daemon_.start());

  // A voice a second, as visitors come, for longer than the engine waits between openings.
  const auto deadline = std::chrono::steady_clock::now() + kReopenInterval + 20s;
  bool opened = false;
  while (!opened && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    play(std::vector<float>(4800, 0.25f));
    ASSERT_TRUE(events_.next<PlaybackDone>());
    opened = PrivatePipeWire::mirvel_node("Playback", 1).has_value();
  }
  ASSERT_TRUE(opened) << "no output was opened on the new server";
  ASSERT_TRUE(PrivatePipeWire::link_output());
  SinkMonitor sink([](float x) { return std::abs(x - 0.5f) < 1e-3f; });
  ASSERT_TRUE(sink.ok());
  play(std::vector<float>(48000, 0.5f));
  EXPECT_TRUE(events_.next<PlaybackDone>());
  EXPECT_TRUE(eventually([&] { return sink.heard() >= 24000; }))
      << "the voice was not heard on the new server: " << sink.heard() << " samples";
}

// A visitor presses record as the program starts: the microphone opens on a thread of its own
// while the player opens the output, and both openings go through libpipewire at once. The
// output comes up and is heard once linked; the microphone, which nothing links here and nothing
// stands in for, is given up. Either way ThreadSanitizer sees nothing of the two.
TEST_F(EngineOnPipeWire, TheMicrophoneOpensWhileTheOutputOpens) {
  auto linked = std::async(std::launch::async, [] { return PrivatePipeWire::link_output(); });
  start();
  EXPECT_EQ(engine_->open_capture_async(), MicState::Opening);
  ASSERT_TRUE(linked.get());
  EXPECT_TRUE(eventually([&] { return engine_->output_state() == OutputState::Heard; }));
  ASSERT_TRUE(eventually([&] { return engine_->settle_capture() != MicState::Opening; }));
  EXPECT_FALSE(engine_->capture_open());
}

// The sound server hangs: it takes connections and answers nothing. No opening waits for it for
// as long as it hangs: while it still hangs, the output plays on ALSA's stand-in (here its null
// device), and the microphone, which nothing stands in for, is given up.
TEST_F(EngineOnPipeWire, NoOpeningWaitsForAServerThatHangs) {
  daemon_.hang();
  start();
  EXPECT_EQ(engine_->open_capture_async(), MicState::Opening);
  EXPECT_TRUE(eventually([&] { return engine_->output_state() != OutputState::Opening; }))
      << "the output waits for the hanging server";
  EXPECT_EQ(engine_->output_state(), OutputState::Unheard);
  EXPECT_TRUE(eventually([&] { return engine_->settle_capture() != MicState::Opening; }))
      << "the microphone waits for the hanging server";
  EXPECT_FALSE(engine_->capture_open());
  daemon_.resume();
}

// PipeWire once slow to link the microphone, with nothing on ALSA to stand in for it (a machine
// whose sound cards PipeWire holds): later openings still wait for PipeWire, and the microphone
// opens once it is linked, rather than failing at once for the rest of the run.
TEST_F(EngineOnPipeWire, AMicrophoneWithNothingToStandInStillOpensOnPipeWire) {
  start();
  EXPECT_FALSE(engine_->ensure_capture()) << "nothing links the microphone the first time";
  auto linked = std::async(std::launch::async, [] { return PrivatePipeWire::link_input(); });
  EXPECT_EQ(engine_->open_capture_async(), MicState::Opening);
  ASSERT_TRUE(linked.get());
  ASSERT_TRUE(eventually([&] { return engine_->settle_capture() != MicState::Opening; }));
  EXPECT_TRUE(engine_->capture_open()) << "the microphone was given up for the run";
}

}  // namespace
}  // namespace mirvel::client
