#include "client/audio.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "client/event.h"
#include "support/engine_events.h"
#include "support/fake_audio.h"

namespace mirvel::client {
namespace {

using namespace std::chrono_literals;

using engine_test::Events;
using engine_test::eventually;
using fake_audio::FakeDevice;
using fake_audio::PacedOutput;
using fake_audio::ToneTalker;

template <class T>
size_t count(const std::vector<Event>& events) {
  return std::count_if(events.begin(), events.end(),
                       [](const Event& e) { return std::holds_alternative<T>(e); });
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start() {
    auto [in_tx, in_rx] = make_channel<LivePacket>();
    auto [out_tx, out_rx] = make_channel<Packet>();
    inbound = std::move(in_tx);
    outbound = std::move(out_rx);
    auto e = AudioEngine::start(std::move(in_rx), std::move(out_tx), device);
    ASSERT_TRUE(e);
    engine = std::move(*e);
    // The player opens the output, on its own thread.
    if (!device->refuse_playback) {
      ASSERT_TRUE(eventually([&] { return device->playback_open(); }));
    }
  }
  void play(std::vector<float> samples) {
    engine->player().send(PlayerCmd{PlayerCmd::Play{std::move(samples)}});
  }
  // Pulls from the output until `n` samples other than silence came out; they are returned.
  std::vector<float> played(size_t n) {
    std::vector<float> got;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      for (float s : device->pull(480)) {
        if (s != 0.0f) got.push_back(s);
      }
      std::this_thread::sleep_for(1ms);
    }
    return got;
  }
  // Feeds the microphone in 20 ms blocks, each once the recorder has taken the one before.
  void speak(float value, size_t blocks, Events& events) {
    for (size_t i = 0; i < blocks; ++i) {
      device->push(std::vector<float>(960, value));
      ASSERT_TRUE(events.next<MicLevel>());
    }
  }

  // One live packet from the talker `who`, numbered in order.
  void hear(std::vector<uint8_t> opus, uint8_t who = 1) {
    PeerId src;
    src.bytes.fill(who);
    inbound.send(LivePacket{src, next_seq[who]++, std::move(opus)});
  }

  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::map<uint8_t, uint64_t> next_seq;
  Sender<LivePacket> inbound;
  Receiver<Packet> outbound;
  std::unique_ptr<AudioEngine> engine;
};

TEST_F(Engine, AVoicePlaysAfterTheInitialSilenceAndEndsWithDone) {
  Events events;
  auto silence = device->pull(1920);
  EXPECT_EQ(silence, std::vector<float>(1920, 0.0f));
  std::vector<float> voice(3000);
  for (size_t i = 0; i < voice.size(); ++i)
    voice[i] = 1.0f + static_cast<float>(i);
  play(voice);
  EXPECT_EQ(played(voice.size()), voice);
  EXPECT_TRUE(events.next<PlaybackDone>());
}

TEST_F(Engine, AnEmptyVoiceIsDoneAtOnce) {
  Events events;
  play({});
  std::vector<Event> before;
  EXPECT_TRUE(events.next<PlaybackDone>(&before));
  EXPECT_EQ(count<PlayLevel>(before), 0u);
}

TEST_F(Engine, ANewVoiceInterruptsTheOneBeingFedWithoutItsDone) {
  Events events;
  play(std::vector<float>(48000 * 5, 0.5f));  // far more than the ring holds
  EXPECT_FALSE(played(960).empty());
  play(std::vector<float>(960, 0.25f));
  std::vector<float> got;
  while (got.empty() || got.back() != 0.25f) {
    auto more = played(480);
    ASSERT_FALSE(more.empty());
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_TRUE(events.next<PlaybackDone>()) << "the second voice plays to its end";
  EXPECT_EQ(count<PlaybackDone>(events.drain(100ms)), 0u) << "none for the first";
  // The first voice stopped within one chunk plus what the ring already held.
  EXPECT_LE(std::count(got.begin(), got.end(), 0.5f), 5760 + 960 + 1920);
}

std::vector<uint8_t> opus_packet(float value) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  std::vector<float> pcm(960, value);
  std::vector<uint8_t> out(4000);
  int n = opus_encode_float(enc, pcm.data(), 960, out.data(), 4000);
  opus_encoder_destroy(enc);
  out.resize(n > 0 ? n : 0);
  return out;
}

TEST_F(Engine, LivePacketsPlayButNotWhileAVoiceIsFed) {
  Events events;
  hear(opus_packet(0.3f));
  ASSERT_TRUE(events.next<PlayLevel>());
  device->pull(5760);  // the initial silence and the packet
  play(std::vector<float>(48000, 0.5f));
  ASSERT_TRUE(events.next<PlayLevel>());
  for (int i = 0; i < 5; ++i)
    hear(opus_packet(0.3f));
  // The player waits for room in the ring while the forwarder hands it the packets; it finds
  // them before its next chunk and drops them.
  std::this_thread::sleep_for(200ms);
  auto rest = played(48000);
  EXPECT_EQ(rest.size(), 48000u);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), 0.5f), 48000);
  ASSERT_TRUE(events.next<PlaybackDone>());
  for (int i = 0; i < 20; ++i) {
    for (float s : device->pull(480))
      ASSERT_EQ(s, 0.0f) << "a packet was kept for later";
  }
}

TEST_F(Engine, AFloodOfLivePacketsWaitsInBoundedNumbersAndLiveAudioPlaysAfterIt) {
  Events events;
  const std::vector<uint8_t> packet = opus_packet(0.3f);
  // The output takes next to nothing while a voice is fed and a flood of packets comes in: the
  // player waits for room all along. It takes a few samples now and then, so that it is not
  // taken for stalled, however long a loaded machine makes the flood last.
  play(std::vector<float>(48000, 0.5f));
  ASSERT_TRUE(events.next<PlayLevel>());
  size_t most = 0, taken = 0;
  for (int i = 0; i < 1000; ++i) {
    hear(packet);
    most = std::max(most, engine->live_packets_waiting());
    if (i % 50 == 0) {
      auto some = device->pull(16);
      taken += static_cast<size_t>(std::count(some.begin(), some.end(), 0.5f));
    }
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(std::max(most, engine->live_packets_waiting()), kMaxPlayerPackets);

  EXPECT_EQ(taken + played(48000 - taken).size(), 48000u);
  ASSERT_TRUE(events.next<PlaybackDone>());
  EXPECT_EQ(engine->live_packets_waiting(), 0u);
  hear(opus_packet(0.3f));
  EXPECT_TRUE(events.next<PlayLevel>()) << "live audio no longer plays after the flood";
}

// The output is opened by the player: a sound server slow to answer holds up neither the start
// (the window would wait for it) nor anything but the voices to play, which play once it opens.
TEST_F(Engine, TheOutputOpensOnThePlayersThreadAndTheVoiceWaitsForIt) {
  device = std::make_shared<FakeDevice>();
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  device->before_playback_open = [answered] { answered.wait_for(20s); };
  auto [in_tx, in_rx] = make_channel<LivePacket>();
  auto [out_tx, out_rx] = make_channel<Packet>();
  auto e = AudioEngine::start(std::move(in_rx), std::move(out_tx), device);
  ASSERT_TRUE(e);
  engine = std::move(*e);
  EXPECT_EQ(engine->output_state(), OutputState::Opening);
  Events events;
  play(std::vector<float>(960, 0.5f));
  answer.set_value();
  ASSERT_TRUE(eventually([&] { return device->playback_open(); }));
  EXPECT_EQ(played(960), std::vector<float>(960, 0.5f));
  EXPECT_TRUE(events.next<PlaybackDone>());
  EXPECT_EQ(engine->output_state(), OutputState::Heard);
}

// No output opens: every voice ends at once, so that nothing shows it playing for ever; live
// packets are dropped without a word.
TEST_F(Engine, WithoutOutputEveryVoiceEndsAtOnce) {
  device = std::make_shared<FakeDevice>();
  device->refuse_playback = true;
  start();
  Events events;
  play({});
  play(std::vector<float>(960, 0.5f));
  hear(opus_packet(0.3f));
  std::vector<Event> others;
  ASSERT_TRUE(events.next<PlaybackDone>(&others));
  ASSERT_TRUE(events.next<PlaybackDone>(&others)) << "the voice that could not play never ended";
  others = events.drain(200ms);
  EXPECT_EQ(count<PlayLevel>(others), 0u);
  EXPECT_EQ(count<PlaybackDone>(others), 0u);
}

TEST_F(Engine, RecordingSkipsTheFirst20msAndKeepsTheRest) {
  Events events;
  ASSERT_TRUE(engine->start_recording());
  // The first block goes before the recorder counts levels; it is the one thrown away.
  device->push(std::vector<float>(960, 0.9f));
  std::this_thread::sleep_for(50ms);
  speak(0.5f, 3, events);
  auto samples = engine->stop_recording();
  EXPECT_EQ(samples, std::vector<float>(2880, 0.5f));
  EXPECT_FALSE(device->capture_open());
}

TEST_F(Engine, NoLevelsWhileNeitherRecordingNorTalking) {
  Events events;
  ASSERT_TRUE(engine->ensure_capture());
  device->push(std::vector<float>(960, 0.9f));  // discarded
  device->push(std::vector<float>(960, 0.7f));  // idle: no level
  std::this_thread::sleep_for(100ms);
  engine->set_talking(true);
  device->push(std::vector<float>(960, 0.1f));
  auto level = events.next<MicLevel>();
  ASSERT_TRUE(level);
  EXPECT_NEAR(level->rms, 0.1f, 1e-6);
}

TEST_F(Engine, TalkingSendsLivePacketsAndKeepsTheMicrophoneOpenPastARecording) {
  Events events;
  ASSERT_TRUE(engine->start_recording());
  ASSERT_TRUE(engine->ensure_capture());
  engine->set_talking(true);
  EXPECT_EQ(device->captures_opened(), 1);
  device->push(std::vector<float>(960, 0.0f));
  std::this_thread::sleep_for(50ms);
  speak(0.2f, 2, events);
  for (int i = 0; i < 2; ++i) {
    auto packet = outbound.recv();
    ASSERT_TRUE(packet);
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    std::vector<float> pcm(1920);
    EXPECT_EQ(opus_decode_float(dec, packet->data(), static_cast<int>(packet->size()), pcm.data(),
                                1920, 0),
              960);
    opus_decoder_destroy(dec);
  }
  EXPECT_EQ(engine->stop_recording().size(), 1920u);
  EXPECT_TRUE(device->capture_open()) << "still talking";
  engine->set_talking(false);
  engine->release_if_idle();
  EXPECT_FALSE(device->capture_open());
  ASSERT_TRUE(engine->ensure_capture());
  EXPECT_EQ(device->captures_opened(), 2);
}

TEST_F(Engine, TheCapIsReportedOnceAtTheCrossingAndNothingPastItIsKept) {
  Events events;
  ASSERT_TRUE(engine->start_recording());
  device->push(std::vector<float>(960, 0.0f));
  std::this_thread::sleep_for(50ms);
  // 60.6 s in 20 ms blocks, each once the recorder has taken the one before.
  size_t caps = 0;
  for (size_t block = 0; block < 3030; ++block) {
    device->push(std::vector<float>(960, 0.1f));
    std::vector<Event> skipped;
    ASSERT_TRUE(events.next<MicLevel>(&skipped));
    caps += count<RecordCapReached>(skipped);
  }
  caps += count<RecordCapReached>(events.drain(50ms));
  EXPECT_EQ(caps, 1u);
  EXPECT_EQ(engine->stop_recording().size(), 2'880'000u);
}

// Opened on a thread of its own, the microphone is taken in once the engine says the opening is
// over; then it records as one opened on the spot. One that will not open is tried anew.
TEST_F(Engine, TheMicrophoneOpensOnAThreadOfItsOwn) {
  Events events;
  device->refuse_capture = true;
  EXPECT_EQ(engine->open_capture_async(), MicState::Opening);
  ASSERT_TRUE(events.next<MicOpened>());
  EXPECT_EQ(engine->settle_capture(), MicState::Closed);
  EXPECT_FALSE(engine->capture_open());

  device->refuse_capture = false;
  EXPECT_EQ(engine->open_capture_async(), MicState::Opening);
  ASSERT_TRUE(events.next<MicOpened>());
  EXPECT_EQ(engine->settle_capture(), MicState::Open);
  EXPECT_EQ(engine->open_capture_async(), MicState::Open);
  ASSERT_TRUE(engine->start_recording());
  EXPECT_EQ(device->captures_opened(), 1);
  device->push(std::vector<float>(960, 0.0f));  // the first 20 ms are thrown away
  std::this_thread::sleep_for(50ms);
  speak(0.5f, 2, events);
  EXPECT_EQ(engine->stop_recording(), std::vector<float>(1920, 0.5f));
  EXPECT_FALSE(device->capture_open());
}

// The engine ends while its microphone is being opened: the microphone that opens afterwards is
// closed at once, not left open for nobody while the engine's threads wind down.
TEST_F(Engine, AMicrophoneThatOpensAfterTheEngineEndedIsClosed) {
  std::promise<void> go;
  device->before_capture_open = [gate = go.get_future().share()] { gate.wait(); };
  EXPECT_EQ(engine->open_capture_async(), MicState::Opening);
  engine.reset();
  go.set_value();
  ASSERT_TRUE(eventually([&] { return device->captures_opened() == 1; }));
  EXPECT_TRUE(eventually([&] { return !device->capture_open(); }))
      << "the microphone stayed open after the engine ended";
}

TEST_F(Engine, AMissingMicrophoneChangesNothing) {
  device->refuse_capture = true;
  EXPECT_FALSE(engine->start_recording());
  EXPECT_FALSE(engine->capture_open());
  EXPECT_TRUE(engine->stop_recording().empty());
}

// ---- An output that stops pulling

TEST_F(Engine, AVoiceOnAStalledOutputEndsWithDoneSoonAfterItsLength) {
  Events events;
  const auto start = std::chrono::steady_clock::now();
  play(std::vector<float>(24000, 0.5f));  // 0.5 s, and nothing ever pulls
  ASSERT_TRUE(events.next<PlaybackDone>()) << "the voice never ended";
  // Within a few seconds of the voice's own length, however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms + 5s);
}

TEST_F(Engine, OnAStalledOutputStopAndANewVoiceActAtOnce) {
  Events events;
  play(std::vector<float>(48000 * 30, 0.5f));  // 30 s that the output never takes
  ASSERT_TRUE(events.next<PlayLevel>());
  engine->player().send(PlayerCmd{PlayerCmd::Stop{}});
  play(std::vector<float>(960, 0.25f));
  std::vector<Event> before;
  ASSERT_TRUE(events.next<PlaybackDone>(&before)) << "the second voice was never fed";
  EXPECT_EQ(count<PlaybackDone>(events.drain(100ms)), 0u) << "none for the stopped voice";

  // When the output comes back, nothing of the stopped voice is left to play.
  std::vector<float> out;
  for (int i = 0; i < 20; ++i) {
    auto block = device->pull(960);
    out.insert(out.end(), block.begin(), block.end());
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.5f), 0);
}

// The output's stream stops for good without a word, as a sound server's stream does when its
// device goes away: the voice that waits for it ends, and the next voice opens the output anew
// and is heard, with nothing of the stalled voice left in it.
TEST_F(Engine, AnOutputThatStopsForGoodIsOpenedAgainForTheNextVoice) {
  Events events;
  PacedOutput out(device);
  auto heard = [&](float value) {
    auto h = out.heard();
    return static_cast<size_t>(std::count(h.begin(), h.end(), value));
  };
  play(std::vector<float>(4800, 0.5f));
  ASSERT_TRUE(events.next<PlaybackDone>());
  ASSERT_TRUE(eventually([&] { return heard(0.5f) == 4800; }));

  device->kill_playback();
  play(std::vector<float>(48000 * 5, 0.25f));
  ASSERT_TRUE(events.next<PlaybackDone>()) << "the voice on the stopped output never ended";
  play(std::vector<float>(9600, 0.75f));
  ASSERT_TRUE(events.next<PlaybackDone>());
  EXPECT_TRUE(eventually([&] { return heard(0.75f) == 9600; }))
      << "the next voice was not heard: the stopped output was kept";
  EXPECT_EQ(device->playbacks_opened(), 2);
  EXPECT_EQ(heard(0.25f), 0u) << "the stalled voice came out later";
}

// An output that takes nothing for over a second when a voice starts (a Bluetooth headset
// resuming, a sink waking up) and then goes on plays the whole voice, on the same stream.
TEST_F(Engine, AnOutputSlowToResumePlaysTheWholeVoice) {
  Events events;
  PacedOutput out(device);
  out.hold(true);
  play(std::vector<float>(24000, 0.5f));
  std::this_thread::sleep_for(1200ms);
  out.hold(false);
  ASSERT_TRUE(events.next<PlaybackDone>());
  EXPECT_TRUE(eventually([&] {
    auto h = out.heard();
    return std::count(h.begin(), h.end(), 0.5f) == 24000;
  })) << "the voice's tail was lost";
  EXPECT_EQ(device->playbacks_opened(), 1);
}

// ---- Live talk at real-time pace

// Sends each talker's packets every 20 ms, starting together.
void talk(Sender<LivePacket>& inbound, std::vector<ToneTalker*> talkers, size_t packets) {
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 0; i < packets; ++i) {
    std::this_thread::sleep_until(next);
    next += 20ms;
    for (ToneTalker* t : talkers)
      inbound.send(t->next());
  }
}

PeerId talker_id(uint8_t b) {
  PeerId p;
  p.bytes.fill(b);
  return p;
}

// The 100 ms blocks from 100 ms after the first audible sample, up to `blocks` of them.
std::vector<float> steady_part(std::span<const float> heard, size_t blocks) {
  auto [at, rest] = fake_audio::from_onset(heard);
  if (rest.size() < 4800) return {};
  rest = rest.subspan(4800);
  rest = rest.first(std::min(rest.size(), blocks * 4800));
  return {rest.begin(), rest.end()};
}

TEST_F(Engine, TwoPeopleTalkingAtOnceAreBothHeard) {
  PacedOutput out(device);
  ToneTalker low(talker_id(1), 440, 0.3f), high(talker_id(2), 1100, 0.3f);
  talk(inbound, {&low, &high}, 75);  // 1.5 s
  std::this_thread::sleep_for(200ms);
  out.stop();
  auto steady = steady_part(out.heard(), 12);
  const double both[] = {440.0, 1100.0};
  auto heard = fake_audio::heard_blocks(steady, both, 0.3);
  ASSERT_GE(heard.size(), 10u);
  // A talker decoded with the other's decoder, or left out of the mix, spoils most blocks; on a
  // loaded machine a packet sent late spoils one here and there (a quarter of them seen).
  EXPECT_GE(fake_audio::fraction(heard), 0.5) << "blocks with both talkers heard";
}

// One talker, heard directly and through a third member: every other packet takes the longer
// way and arrives after the next one, a few come both ways, one is lost on both. The talker's
// tone steps through four pitches, a packet each, so the order in which the packets were played
// can be heard.
TEST_F(Engine, ATalkerHeardThroughAThirdMemberPlaysInOrder) {
  PacedOutput out(device);
  const std::vector<double> steps = {400, 600, 800, 1000};
  ToneTalker talker(talker_id(1), steps, 0.3f);
  std::vector<LivePacket> packets;
  for (int i = 0; i < 100; ++i)
    packets.push_back(talker.next());
  // Arrival order: 1, 0, 3, 2, ... with a second copy of every seventh, and no 41.
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 0; i < packets.size(); i += 2) {
    std::this_thread::sleep_until(next);
    next += 40ms;
    for (size_t k : {i + 1, i}) {
      if (k == 41) continue;
      inbound.send(packets[k]);
      if (k % 7 == 0) inbound.send(packets[k]);
    }
  }
  std::this_thread::sleep_for(200ms);
  out.stop();
  auto heard = out.heard();
  auto runs = fake_audio::tone_runs(heard, steps, 0.05);
  // Packets that arrive after the next one, dropped, would leave about half the runs; on a
  // loaded machine a few packets sent late by this thread are concealed too (13 of 100 seen).
  EXPECT_GE(runs.size(), 75u) << "the talk was not heard through";
  // The lost packet is concealed as more of the one before it: one break in the steps. Played as
  // they arrive, nearly every run would break the order; on a loaded machine a packet sent late
  // by this thread breaks it here and there (5 seen).
  EXPECT_LE(fake_audio::order_breaks(runs, steps.size()), 12u);
}

// ---- The recording cap

TEST_F(Engine, TheRecordingStopsAtTheCapEvenWhenTheReportIsLost) {
  Events events;
  ASSERT_TRUE(engine->start_recording());
  device->push(std::vector<float>(960, 0.0f));
  // The UI falls behind: the event channel is full when the cap is reached, and the report of
  // it is dropped.
  for (size_t i = 0; i < kMaxQueuedEvents; ++i)
    forward(PlayLevel{0});
  auto feed = [&](size_t blocks) {
    for (size_t block = 0; block < blocks; ++block) {
      device->push(std::vector<float>(960, 0.1f));
      std::this_thread::sleep_for(200us);
    }
  };
  // 64 s at least: the microphone's ring drops what comes faster than the recorder takes it,
  // and on a loaded machine under ThreadSanitizer the recorder kept a third of what was fed, so
  // the feed goes on until the recording is full.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  feed(3200);
  while (!engine->recording_full() && std::chrono::steady_clock::now() < deadline)
    feed(100);
  ASSERT_TRUE(engine->recording_full()) << "the recorder never reached the cap";
  events.drain(0ms);
  // The UI catches up; the engine says again that the cap was reached.
  std::optional<RecordCapReached> cap;
  while (!cap && std::chrono::steady_clock::now() < deadline) {
    feed(100);
    std::vector<Event> got = events.drain(0ms);
    if (count<RecordCapReached>(got) > 0) cap.emplace();
  }
  EXPECT_TRUE(cap) << "the cap was never reported again";
  EXPECT_EQ(engine->stop_recording().size(), 2'880'000u) << "nothing is kept past 60 s";
}

}  // namespace
}  // namespace mirvel::client
