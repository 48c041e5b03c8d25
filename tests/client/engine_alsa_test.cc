// The audio engine on ALSA alone (no PipeWire answers), on a card of the tests' own that runs on
// the clock and can be pulled out (tests/audio/support/clocked_pcm.c).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/audio.h"
#include "client/event.h"
#include "client/session.h"
#include "support/engine_events.h"
#include "support/session_fixture.h"

namespace mirvel::client {
namespace {

using namespace std::chrono_literals;
using engine_test::Events;
using engine_test::eventually;
namespace fs = std::filesystem;

// ALSA reads its configuration once per process: the default device is the clocked card, which
// is unplugged while the file "gone" exists, and says on closing what it played. Beside it ALSA
// lists its null device, which plays into nothing, as it does on every machine.
const struct Devices {
  Devices() {
    dir = fs::temp_directory_path() / ("mirvel-engine-alsa-" + std::to_string(getpid()));
    fs::create_directories(dir / "run");
    std::ofstream(dir / "asound.conf")
        << "pcm_type.mirvel_clocked { lib \"" CLOCKED_PCM_PATH "\" }\n"
        << "pcm.!default { type mirvel_clocked gone_file \"" << (dir / "gone").string()
        << "\" count_file \"" << (dir / "count").string() << "\" }\n"
        << "pcm.null { type null hint { show on description \"Discard all samples\" } }\n";
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
    // No PipeWire daemon here.
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    unsetenv("PIPEWIRE_REMOTE");
  }
  ~Devices() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
} devices;

// A USB headset pulled out and plugged back in: the output's stream is lost for good, and the
// next voice opens the card anew and is heard on it.
TEST(EngineOnAlsa, ACardPulledOutAndPluggedBackPlaysTheNextVoice) {
  Events events;
  auto [in_tx, in_rx] = make_channel<LivePacket>();
  auto [out_tx, out_rx] = make_channel<Packet>();
  auto engine = AudioEngine::start(std::move(in_rx), std::move(out_tx), system_streams());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return (*engine)->output_state() == OutputState::Heard; }));

  std::ofstream(devices.dir / "gone").put('1');
  EXPECT_TRUE(eventually([&] { return (*engine)->output_state() == OutputState::Unheard; }))
      << "the card's loss went unnoticed";
  fs::remove(devices.dir / "gone");

  (*engine)->player().send(PlayerCmd{PlayerCmd::Play{std::vector<float>(24000, 0.5f)}});
  ASSERT_TRUE(events.next<PlaybackDone>());
  EXPECT_EQ((*engine)->output_state(), OutputState::Heard);
  // What the output holds ahead of the card reaches it (the card runs on the clock); then the
  // card is closed and says what it played.
  std::this_thread::sleep_for(1s);
  engine->reset();
  double frames = 0, sum = 0;
  std::ifstream(devices.dir / "count") >> frames >> sum;
  EXPECT_GT(sum, 0.5 * 24000 * 0.5) << "the voice was not heard on the card plugged back in";
}

// The headset pulled out while there is sound to play, on a machine with no other card: the
// output opens on ALSA's null device meanwhile and says that nothing is heard. Once the headset is
// plugged back in, the voices played from then on find it, as they would after a restart.
TEST(EngineOnAlsa, AVoicePlayedWhileTheCardIsOutLeavesNoneUnheardOnceItIsBack) {
  Events events;
  auto [in_tx, in_rx] = make_channel<LivePacket>();
  auto [out_tx, out_rx] = make_channel<Packet>();
  auto engine = AudioEngine::start(std::move(in_rx), std::move(out_tx), system_streams());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return (*engine)->output_state() == OutputState::Heard; }));
  auto play = [&](float value) {
    (*engine)->player().send(PlayerCmd{PlayerCmd::Play{std::vector<float>(24000, value)}});
    return events.next<PlaybackDone>().has_value();
  };

  std::ofstream(devices.dir / "gone").put('1');
  ASSERT_TRUE(eventually([&] { return (*engine)->output_state() == OutputState::Unheard; }));
  ASSERT_TRUE(play(0.25f));
  EXPECT_EQ((*engine)->output_state(), OutputState::Unheard) << "null taken for speakers";
  fs::remove(devices.dir / "gone");

  // A voice a second, as visitors come, for longer than the engine waits between openings.
  const auto deadline = std::chrono::steady_clock::now() + kReopenInterval + 20s;
  while ((*engine)->output_state() != OutputState::Heard &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(play(0.25f));
  }
  ASSERT_EQ((*engine)->output_state(), OutputState::Heard)
      << "the output stayed on the null device after the card came back";
  ASSERT_TRUE(play(0.5f));
  std::this_thread::sleep_for(1s);
  engine->reset();
  double frames = 0, sum = 0;
  std::ifstream(devices.dir / "count") >> frames >> sum;
  EXPECT_GT(sum, 0.9 * 24000 * 0.5) << "the voice was not heard on the card plugged back in";
}

// A session recording from the clocked card.
class SessionOnAlsa : public session_test::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    ASSERT_TRUE(at_a_place_on_this_machines_audio());
  }
  // Record pressed, and the microphone's opening taken in as the window takes it in: whether it
  // records.
  bool press_record() {
    s().record_toggle();
    eventually([&] {
      s().handle_event(MicOpened{});
      return !s().record_opening();
    });
    return s().recording();
  }
  Events events;
};

// A USB headset pulled out mid-recording: the recording ends and what it holds is saved, as a stop
// saves it, and once the headset is plugged back in the next press records from it.
TEST_F(SessionOnAlsa, AMicrophonePulledOutMidRecordingEndsItAndOpensAgainOnTheNextPress) {
  ASSERT_TRUE(press_record());
  for (int block = 0; block < 25; ++block)
    ASSERT_TRUE(events.next<MicLevel>()) << "the microphone gave nothing";
  std::ofstream(devices.dir / "gone").put('1');
  const bool ended = eventually([&] {
    s().tick(t);
    return !s().recording();
  });
  fs::remove(devices.dir / "gone");
  EXPECT_TRUE(ended) << "the microphone pulled out went unnoticed";
  EXPECT_TRUE(s().microphone_lost()) << "the window is not told";
  const auto saved = saved_recordings();
  ASSERT_EQ(saved.size(), 1u) << "what was recorded before the microphone went was lost";
  EXPECT_GE(saved.begin()->second, 480u);

  EXPECT_TRUE(press_record()) << "the microphone plugged back in was not opened again";
  EXPECT_FALSE(s().microphone_lost());
  s().record_toggle();
}

}  // namespace
}  // namespace mirvel::client
