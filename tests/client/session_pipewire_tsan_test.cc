// A session's microphone on a private PipeWire without a session manager (tests/audio/support):
// the test links the microphone to the sink's monitor by hand, as a session manager links it to
// a microphone. ALSA has no microphone to stand in for it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/support/alsa_config.h"
#include "audio/support/private_pipewire.h"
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
using test::PrivatePipeWire;

// Speakers that play into nothing, and no microphone at all.
const test::AlsaConfig alsa("pcm.!default { type asym playback.pcm { type null } }\n");

// The id of the node named `name`, once the daemon lists it.
std::optional<int> node_id(const std::string& name) {
  auto dump = nlohmann::json::parse(PrivatePipeWire::shell("pw-dump"), nullptr, false);
  if (!dump.is_array()) return std::nullopt;
  for (auto& o : dump) {
    auto props = o.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    if (props.value("node.name", "") == name) return o.value("id", -1);
  }
  return std::nullopt;
}

class SessionOnPipeWire : public session_test::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    if (!PrivatePipeWire::have_tools()) GTEST_SKIP() << "PipeWire's command-line tools are missing";
    if (!daemon_.ok()) GTEST_SKIP() << "the private pipewire daemon did not come up";
    ASSERT_TRUE(at_a_place_on_this_machines_audio());
  }
  // Record pressed, the microphone linked as a session manager would link it, and its opening
  // taken in as the window takes it in: whether it records. Pressed again if the link came too
  // late for the opening, as a user would.
  bool press_record() {
    for (int press = 0; press < 3 && !s().recording(); ++press) {
      auto linked = std::async(std::launch::async, [] { return PrivatePipeWire::link_input(); });
      s().record_toggle();
      eventually([&] {
        s().handle_event(MicOpened{});
        return !s().record_opening();
      });
      linked.wait();
    }
    return s().recording();
  }
  Events events_;
  PrivatePipeWire daemon_;
};

// The microphone goes away mid-recording: its sound server restarts, or its node is removed (a
// USB microphone pulled out). The recording ends and what it holds is saved, as a stop saves it,
// and the next press opens the microphone anew, on the server that is there then.
TEST_F(SessionOnPipeWire, AMicrophoneThatGoesMidRecordingEndsItAndOpensAgainOnTheNextPress) {
  struct Case {
    const char* what;
    std::function<void(PrivatePipeWire&)> goes;
  };
  for (const Case& c : std::vector<Case>{
           {"its sound server restarts",
            [](PrivatePipeWire& d) {
              d.stop();
              d.start();
            }},
           {"its node is removed",
            [](PrivatePipeWire&) {
              auto id = node_id("test-sink");
              ASSERT_TRUE(id);
              PrivatePipeWire::shell(fmt::format("pw-cli destroy {}", *id));
            }},
       }) {
    SCOPED_TRACE(c.what);
    const auto before = saved_recordings();
    ASSERT_TRUE(press_record());
    for (int block = 0; block < 25; ++block)
      ASSERT_TRUE(events_.next<MicLevel>()) << "the microphone gave nothing";
    c.goes(daemon_);
    EXPECT_TRUE(eventually([&] {
      s().tick(t);
      return !s().recording();
    })) << "the microphone's going went unnoticed";
    EXPECT_TRUE(s().microphone_lost()) << "the window is not told";
    auto saved = saved_recordings();
    std::erase_if(saved, [&](const auto& r) { return before.contains(r.first); });
    ASSERT_EQ(saved.size(), 1u) << "what was recorded before the microphone went was lost";
    EXPECT_GE(saved.begin()->second, 480u);

    // Back as it was: the node removed comes back with its server.
    if (!node_id("test-sink")) {
      daemon_.stop();
      ASSERT_TRUE(daemon_.start());
    }
    EXPECT_TRUE(press_record()) << "the next press did not open the microphone again";
    EXPECT_FALSE(s().microphone_lost());
    s().record_toggle();
  }
}

}  // namespace
}  // namespace mirvel::client
