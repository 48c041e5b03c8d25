#include "client/audio.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "client/event.h"

namespace mirvel::client {
namespace {

using namespace std::chrono_literals;

// A sound device the test plays: `pull` asks the output callback for samples as a card would,
// `push` hands captured samples to the capture callback. Streams can be refused.
class FakeDevice final : public StreamOpener, public std::enable_shared_from_this<FakeDevice> {
 public:
  bool refuse_playback = false, refuse_capture = false;

  Result<audio::io::OpenStream> open_capture(audio::io::CaptureCallback cb) override {
    if (refuse_capture) return fail("no microphone here");
    std::lock_guard g(mu_);
    capture_ = std::move(cb);
    ++captures_opened_;
    return open(true);
  }
  Result<audio::io::OpenStream> open_playback(audio::io::PlaybackCallback cb) override {
    if (refuse_playback) return fail("no speakers here");
    std::lock_guard g(mu_);
    playback_ = std::move(cb);
    return open(false);
  }

  std::vector<float> pull(size_t n) {
    std::vector<float> out(n, -9.0f);
    std::lock_guard g(mu_);
    if (playback_) playback_(out);
    return out;
  }
  void push(std::vector<float> samples) {
    std::lock_guard g(mu_);
    if (capture_) capture_(samples);
  }
  bool capture_open() {
    std::lock_guard g(mu_);
    return static_cast<bool>(capture_);
  }
  int captures_opened() {
    std::lock_guard g(mu_);
    return captures_opened_;
  }

 private:
  struct Stream final : audio::alsa::Stream {
    Stream(std::shared_ptr<FakeDevice> d, bool c) : device(std::move(d)), capture(c) {}
    ~Stream() override {
      std::lock_guard g(device->mu_);
      if (capture) device->capture_ = nullptr;
      else device->playback_ = nullptr;
    }
    Result<void> play() override { return {}; }
    std::shared_ptr<FakeDevice> device;
    bool capture;
  };
  audio::io::OpenStream open(bool capture) {
    return {audio::io::StreamHandle(std::make_unique<Stream>(shared_from_this(), capture)),
            "fake"};
  }

  std::mutex mu_;
  audio::io::CaptureCallback capture_;
  audio::io::PlaybackCallback playback_;
  int captures_opened_ = 0;
};

struct Events {
  Receiver<Event> rx = install_sink();

  // The next event of type T, skipping others; nothing after 20 s.
  template <class T>
  std::optional<T> next(std::vector<Event>* skipped = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Event> e;
      if (rx.try_recv(e) != TryRecv::Value) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (auto* t = std::get_if<T>(&*e)) return *t;
      if (skipped) skipped->push_back(*e);
    }
    return std::nullopt;
  }
  // Every event that arrives within `wait`.
  std::vector<Event> drain(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    std::vector<Event> out;
    std::optional<Event> e;
    while (rx.try_recv(e) == TryRecv::Value) out.push_back(std::move(*e));
    return out;
  }
};

template <class T>
size_t count(const std::vector<Event>& events) {
  return std::count_if(events.begin(), events.end(),
                       [](const Event& e) { return std::holds_alternative<T>(e); });
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start() {
    auto [in_tx, in_rx] = make_channel<Packet>();
    auto [out_tx, out_rx] = make_channel<Packet>();
    inbound = std::move(in_tx);
    outbound = std::move(out_rx);
    auto e = AudioEngine::start(std::move(in_rx), std::move(out_tx), device);
    ASSERT_TRUE(e);
    engine = std::move(*e);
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

  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  Sender<Packet> inbound;
  Receiver<Packet> outbound;
  std::unique_ptr<AudioEngine> engine;
};

TEST_F(Engine, AVoicePlaysAfterTheInitialSilenceAndEndsWithDone) {
  Events events;
  auto silence = device->pull(1920);
  EXPECT_EQ(silence, std::vector<float>(1920, 0.0f));
  std::vector<float> voice(3000);
  for (size_t i = 0; i < voice.size(); ++i) voice[i] = 1.0f + static_cast<float>(i);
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
  inbound.send(opus_packet(0.3f));
  ASSERT_TRUE(events.next<PlayLevel>());
  device->pull(5760);  // the initial silence and the packet
  play(std::vector<float>(48000, 0.5f));
  ASSERT_TRUE(events.next<PlayLevel>());
  for (int i = 0; i < 5; ++i) inbound.send(opus_packet(0.3f));
  // The player waits for room in the ring while the forwarder hands it the packets; it finds
  // them before its next chunk and drops them.
  std::this_thread::sleep_for(200ms);
  auto rest = played(48000);
  EXPECT_EQ(rest.size(), 48000u);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), 0.5f), 48000);
  ASSERT_TRUE(events.next<PlaybackDone>());
  for (int i = 0; i < 20; ++i) {
    for (float s : device->pull(480)) ASSERT_EQ(s, 0.0f) << "a packet was kept for later";
  }
}

TEST_F(Engine, AFloodOfLivePacketsWaitsInBoundedNumbersAndLiveAudioPlaysAfterIt) {
  Events events;
  // Nothing pulls from the output: the player waits for room to feed this voice.
  play(std::vector<float>(48000, 0.5f));
  ASSERT_TRUE(events.next<PlayLevel>());
  for (int i = 0; i < 1000; ++i)
    inbound.send(opus_packet(0.3f));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (engine->live_packets_waiting() < kMaxPlayerPackets &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // the forwarder has long passed the rest on, or not
  EXPECT_EQ(engine->live_packets_waiting(), kMaxPlayerPackets);

  EXPECT_EQ(played(48000).size(), 48000u);
  ASSERT_TRUE(events.next<PlaybackDone>());
  EXPECT_EQ(engine->live_packets_waiting(), 0u);
  inbound.send(opus_packet(0.3f));
  EXPECT_TRUE(events.next<PlayLevel>()) << "live audio no longer plays after the flood";
}

TEST_F(Engine, WithoutOutputNothingIsPlayedOrReported) {
  device = std::make_shared<FakeDevice>();
  device->refuse_playback = true;
  start();
  Events events;
  play({});
  play(std::vector<float>(960, 0.5f));
  inbound.send(opus_packet(0.3f));
  EXPECT_TRUE(events.drain(200ms).empty());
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

TEST_F(Engine, TheCapIsReportedOnceAndTheRecordingGoesOn) {
  Events events;
  ASSERT_TRUE(engine->start_recording());
  device->push(std::vector<float>(960, 0.0f));
  std::this_thread::sleep_for(50ms);
  // 61 s in 20 ms blocks, each once the recorder has taken the one before.
  size_t caps = 0;
  for (size_t block = 0; block < 3050; ++block) {
    device->push(std::vector<float>(960, 0.1f));
    std::vector<Event> skipped;
    ASSERT_TRUE(events.next<MicLevel>(&skipped));
    caps += count<RecordCapReached>(skipped);
  }
  caps += count<RecordCapReached>(events.drain(50ms));
  EXPECT_EQ(caps, 1u);
  EXPECT_EQ(engine->stop_recording().size(), 3050u * 960);
}

TEST_F(Engine, AMissingMicrophoneChangesNothing) {
  device->refuse_capture = true;
  EXPECT_FALSE(engine->start_recording());
  EXPECT_FALSE(engine->capture_open());
  EXPECT_TRUE(engine->stop_recording().empty());
}

}  // namespace
}  // namespace mirvel::client
