// Voices at a place: publishing recordings, playing, fetching, withdrawing, the list, live talk
// and the meter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <numbers>
#include <optional>
#include <thread>

#include "audio/recording.h"
#include "client/recv_loop.h"
#include "client/session.h"
#include "schema/assoc.h"
#include "support/engine_events.h"
#include "support/fake_audio.h"
#include "support/session_fixture.h"

namespace mirvel::client {
namespace {

using namespace session_test;
using namespace ::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Streams with no sound behind them: the microphone opens or not as told, the output never.
class SilentDevice final : public StreamOpener {
 public:
  explicit SilentDevice(bool microphone) : microphone_(microphone) {}
  Result<audio::io::OpenStream> open_capture(audio::io::CaptureCallback) override {
    if (!microphone_) return fail("no microphone here");
    return audio::io::OpenStream{audio::io::StreamHandle(std::make_unique<Idle>()), "fake"};
  }
  Result<audio::io::OpenStream> open_playback(audio::io::PlaybackCallback) override {
    return fail("no speakers here");
  }

 private:
  struct Idle final : audio::alsa::Stream {
    Result<void> play() override { return {}; }
  };
  bool microphone_;
};

std::unique_ptr<AudioEngine> engine(bool microphone) {
  auto [in_tx, in_rx] = make_channel<LivePacket>();
  auto [out_tx, out_rx] = make_channel<Packet>();
  auto e = AudioEngine::start(std::move(in_rx), std::move(out_tx),
                              std::make_shared<SilentDevice>(microphone));
  EXPECT_TRUE(e);
  return e ? std::move(*e) : nullptr;
}

// A microphone that opens only once the test says so, as one behind a sound server that takes
// its time: whoever opens it waits until then (at most 20 s, so that a caller that waits on the
// window's thread is caught rather than hung).
class GatedMicrophone final : public StreamOpener {
 public:
  void open_now(bool opens) { gate_.set_value(opens); }
  int opened() const { return opened_.load(); }
  // Capture streams open now.
  int live() const { return live_->load(); }

  Result<audio::io::OpenStream> open_capture(audio::io::CaptureCallback) override {
    if (opens_.wait_for(20s) != std::future_status::ready || !opens_.get())
      return fail("no microphone here");
    audio::io::StreamHandle stream(std::make_unique<Counted>(live_));
    // Counted once its stream is live: a test that sees it opened and not live knows it closed.
    ++opened_;
    return audio::io::OpenStream{std::move(stream), "gated"};
  }
  Result<audio::io::OpenStream> open_playback(audio::io::PlaybackCallback) override {
    return fail("no speakers here");
  }

 private:
  struct Counted final : audio::alsa::Stream {
    explicit Counted(std::shared_ptr<std::atomic<int>> n) : live(std::move(n)) { ++*live; }
    ~Counted() override { --*live; }
    Result<void> play() override { return {}; }
    std::shared_ptr<std::atomic<int>> live;
  };
  std::promise<bool> gate_;
  std::shared_future<bool> opens_ = gate_.get_future().share();
  std::atomic<int> opened_{0};
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

wire::Bytes voice(size_t samples = 9600) {
  return audio::encode_recording(std::vector<float>(samples, 0.05f))->bytes;
}

class SessionVoices : public SessionFixture {
 protected:
  // An engine on `card`, which the test feeds.
  std::unique_ptr<AudioEngine> engine_on_card() { return engine_on(card); }
  std::unique_ptr<AudioEngine> engine_on(std::shared_ptr<StreamOpener> devices) {
    auto [in_tx, in_rx] = make_channel<LivePacket>();
    auto [out_tx, out_rx] = make_channel<Packet>();
    auto e = AudioEngine::start(std::move(in_rx), std::move(out_tx), std::move(devices));
    EXPECT_TRUE(e);
    return e ? std::move(*e) : nullptr;
  }
  // Speaks `blocks` 20 ms blocks into the open microphone, each once the recorder has taken the
  // one before (its level is the sign), after the block the recorder throws away.
  void speak(size_t blocks) {
    card->push(std::vector<float>(960, 0.2f));
    for (size_t i = 0; i < blocks; ++i) {
      card->push(std::vector<float>(960, 0.2f));
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      std::optional<Event> e;
      while (true) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the recorder took no block";
        if (events.try_recv(e) != TryRecv::Value) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        if (std::holds_alternative<MicLevel>(*e)) break;
      }
    }
  }
  // The engine's next report that a voice ended, skipping other events; none within 20 s.
  std::optional<PlaybackDone> next_end() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<Event> e;
    while (std::chrono::steady_clock::now() < deadline) {
      if (events.try_recv(e) != TryRecv::Value) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (auto* done = std::get_if<PlaybackDone>(&*e)) return *done;
    }
    return std::nullopt;
  }
  // In a new session at a place with `member`, records or talks on a new fake card, speaks half a
  // second into it and then nothing more, and ticks until the session has ended what it carried.
  void microphone_goes_while(bool talk, PeerSocket& member) {
    session.reset();
    card = std::make_shared<fake_audio::FakeDevice>();
    plane = std::make_shared<RecordingPlane>();
    stepped_in_with_member(engine_on_card(), member);
    if (::testing::Test::HasFatalFailure()) return;
    if (talk)
      s().set_talking(true);
    else
      s().record_toggle();
    mic_settled();
    ASSERT_TRUE(s().recording() || s().talking());
    speak(25);
    ASSERT_TRUE(ticks_until([&] { return !s().recording() && !s().talking(); }))
        << "the lost microphone went unnoticed";
  }
  // Ticks as the window does, once every few milliseconds of the test's time, until `over` holds
  // (at most 20 s).
  template <class Pred>
  bool ticks_until(Pred over) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!over() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(5ms);
      s().tick(t);
    }
    return over();
  }
  std::shared_ptr<fake_audio::FakeDevice> card = std::make_shared<fake_audio::FakeDevice>();
  Receiver<Event> events = install_sink();

  GestureKey here() {
    GestureKey k;
    k.bytes[0] = 0x20;
    k.bytes[2] = 0x5a;
    return k;
  }
  void at_place(SessionConfig config = SessionConfig::own(),
                std::unique_ptr<AudioEngine> e = nullptr, Receiver<Packet> live = {}) {
    make(config, std::move(e), std::move(live));
    s().open_place(here());
  }
  // At `here()`, engaged by a pick from the deck of a stroke (its other entry a step away), with
  // the stranger a member there at `member`.
  void stepped_in_with_member(std::unique_ptr<AudioEngine> e, const PeerSocket& member) {
    make(SessionConfig::default_for(std::nullopt), std::move(e));
    hold(stranger, here(), recording_kind(200), voice());
    ASSERT_EQ(s().finish_stroke(arc(40)), Outputs{Output::CandidatesReady});
    s().pick(1);
    ASSERT_TRUE(same_place(s().current()->key, here()));
    member_joins(stranger.peer_id(), member.addr, here());
  }
  // The microphone opens on a thread of its own, and the window takes the opening in when
  // `MicOpened` tells it to: this does what the window does, until the opening is over.
  void mic_settled() {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while ((s().record_opening() || s().talk_opening()) &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
      s().handle_event(MicOpened{});
    }
  }
  size_t recordings_held() {
    size_t n = 0;
    for (const auto& sum : plane->all_summaries())
      if (std::holds_alternative<schema::blob::Recording>(sum.kind)) ++n;
    return n;
  }
};

TEST_F(SessionVoices, RecordingsShorterThanAQuarterSecondAreDiscarded) {
  at_place();
  EXPECT_THAT(save(std::vector<float>(11999, 0.1f)), IsEmpty());
  EXPECT_EQ(recordings_held(), 0u);
  EXPECT_FALSE(s().saved_at());

  EXPECT_EQ(save(std::vector<float>(12000, 0.1f)),
            (Outputs{Output::VoicesChanged, Output::RecordingSaved, Output::VoicesChanged}));
  ASSERT_EQ(recordings_held(), 1u);
  const auto sum = plane->all_summaries().front();
  EXPECT_EQ(sum.gesture_key, here());
  EXPECT_EQ(std::get<schema::blob::Recording>(sum.kind).duration_ms, 260u);  // 13 frames
  EXPECT_EQ(s().saved_at(), t);
  // It is listed as the user's own, held voice.
  auto rows = s().list_recordings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].own);
  EXPECT_TRUE(rows[0].held);
}

// The store holds a voice for as long as it is kept, which for the node's own is for good: a
// kiosk's memory grows by each voice it saves. What it holds is the voice's bytes, not the room
// the encoder grew them in.
TEST_F(SessionVoices, ASavedVoiceIsHeldAsItsBytesAlone) {
  at_place();
  std::vector<float> tone(120000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 *
                                                 static_cast<double>(i) / 48000.0));
  // The encoder's bytes have room to spare, as any vector grown by appending.
  auto encoded = audio::encode_recording(tone);
  ASSERT_TRUE(encoded);
  ASSERT_GT(encoded->bytes.capacity(), encoded->bytes.size());

  ASSERT_EQ(save(tone),
            (Outputs{Output::VoicesChanged, Output::RecordingSaved, Output::VoicesChanged}));
  ASSERT_EQ(recordings_held(), 1u);
  const auto held = plane->store->held(plane->all_summaries().front().digest);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->blob.payload.size(), encoded->bytes.size());
  EXPECT_EQ(held->blob.payload.capacity(), held->blob.payload.size());
}

TEST_F(SessionVoices, AVoiceThatCouldNotBeStoredIsNotReportedSaved) {
  at_place();
  plane->refuse_publish = true;
  EXPECT_EQ(save(std::vector<float>(24000, 0.1f)),
            (Outputs{Output::VoicesChanged, Output::VoicesChanged}));
  EXPECT_FALSE(s().saved_at());

  // Kept for this run but not on disk: published, and said so on standard error.
  plane->refuse_publish = false;
  plane->fail_persist = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(save(std::vector<float>(24000, 0.1f)),
            (Outputs{Output::VoicesChanged, Output::RecordingSaved, Output::VoicesChanged}));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("kept for this run only: disk full"));
}

// Whether a voice will be there after a restart is told as it is: on disk it is saved; held
// in memory only, the output and the session say it is not.
TEST_F(SessionVoices, AVoiceKeptOnlyInMemoryIsNotReportedSavedToDisk) {
  at_place();
  auto on_disk = node::BlobStore::persistent(dir / "blobs");
  ASSERT_TRUE(on_disk);
  struct Case {
    const char* what;
    std::shared_ptr<node::BlobStore> store;
    bool fail_persist;
    std::string out, err;
  };
  const Case cases[] = {
      {"a store without files", std::make_shared<node::BlobStore>(), false,
       "recording kept in memory only at ", "is kept for this run only: the store keeps no files"},
      {"a failed write", *on_disk, true, "recording kept in memory only at ",
       "is kept for this run only: disk full"},
      {"on disk", *on_disk, false, "recording saved at ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plane->store = c.store;
    plane->fail_persist = c.fail_persist;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(save(std::vector<float>(24000, 0.1f)),
              (Outputs{Output::VoicesChanged, Output::RecordingSaved, Output::VoicesChanged}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, StartsWith(c.out));
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, HasSubstr(c.err));
    }
    EXPECT_EQ(s().saved_for_this_run_only(), !c.err.empty());
    EXPECT_TRUE(s().saved_at());
  }
}

TEST_F(SessionVoices, NoPlaceNoEngineNoRecording) {
  make();
  EXPECT_THAT(save(std::vector<float>(24000, 0.1f)), IsEmpty());
  EXPECT_THAT(s().record_toggle(), IsEmpty());
  EXPECT_THAT(s().stop_and_publish(), IsEmpty());
  EXPECT_FALSE(s().recording());
  EXPECT_EQ(recordings_held(), 0u);
}

TEST_F(SessionVoices, AVoiceIndexedButNotHeldIsFetchedAndPlaysWhenItArrives) {
  at_place(SessionConfig::own(), engine(false));
  const Summary far_voice = announced(stranger.peer_id(), here(), recording_kind(), 0x7e);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(s().play(far_voice.digest), Outputs{Output::VoicesChanged});
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("fetching recording 7e7e7e7e over QUIC\n"));
  EXPECT_EQ(s().awaited(), far_voice.digest);
  host().workers->wait_idle();
  EXPECT_THAT(plane->fetched(), ElementsAre(far_voice.digest));

  // Unknown digests fetch nothing.
  Digest unknown;
  unknown.fill(3);
  EXPECT_EQ(s().play(unknown), Outputs{Output::VoicesChanged});
  EXPECT_EQ(s().awaited(), far_voice.digest);
}

TEST_F(SessionVoices, TheAwaitedVoicePlaysOnArrival) {
  at_place(SessionConfig::own(), engine(false));
  const Summary v = hold(stranger, here(), recording_kind(200), voice());
  // As if it had been tapped while not held.
  plane->store->remove(v.digest);
  s().play(v.digest);
  ASSERT_EQ(s().awaited(), v.digest);
  hold(stranger, here(), recording_kind(200), voice());  // the very same blob comes back
  EXPECT_EQ(s().handle_event(BlobFetched{v.digest}),
            (Outputs{Output::VoicesChanged, Output::VoicesChanged}));
  EXPECT_EQ(s().playing(), v.digest);
  EXPECT_EQ(s().play_started(), t);
  EXPECT_FALSE(s().awaited());
}

TEST_F(SessionVoices, TappingSwitchesAndStopsVoicesAndRecordingStopsPlayback) {
  at_place(SessionConfig::own(), engine(true));
  const Summary a = hold(stranger, here(), recording_kind(200), voice(), unix_t - 10);
  const Summary b = hold(stranger, here(), recording_kind(200), voice(4800), unix_t - 5);

  s().play(a.digest);
  EXPECT_EQ(s().playing(), a.digest);
  s().play(b.digest);
  EXPECT_EQ(s().playing(), b.digest);
  auto rows = s().list_recordings();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].digest, b.digest);  // newest first
  EXPECT_TRUE(rows[0].playing);
  EXPECT_FALSE(rows[1].playing);

  EXPECT_EQ(s().play(b.digest), Outputs{Output::VoicesChanged});
  EXPECT_FALSE(s().playing());

  s().play(a.digest);
  EXPECT_EQ(s().record_toggle(), Outputs{Output::VoicesChanged});
  mic_settled();
  EXPECT_TRUE(s().recording());
  EXPECT_FALSE(s().playing());
  EXPECT_THAT(s().play(a.digest), IsEmpty());  // not while recording
  // Stopping with nothing captured: too short, nothing published.
  EXPECT_THAT(s().record_toggle(), IsEmpty());
  EXPECT_FALSE(s().recording());
}

// Without speakers each voice ends at once; the engine's report of it goes on to the next.
TEST_F(SessionVoices, PlaybackGoesOnToEachNewerVoiceAndEndsWithTheNewest) {
  at_place(SessionConfig::own(), engine(false));
  const Summary old = hold(stranger, here(), recording_kind(200), voice(), unix_t - 30);
  const Summary mid = hold(stranger, here(), recording_kind(200), voice(4800), unix_t - 20);
  const Summary newest = hold(stranger, here(), recording_kind(200), voice(2400), unix_t - 10);
  s().play(old.digest);
  auto end = next_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(s().handle_event(*end), Outputs{Output::VoicesChanged});
  EXPECT_EQ(s().playing(), mid.digest);
  end = next_end();
  ASSERT_TRUE(end);
  s().handle_event(*end);
  EXPECT_EQ(s().playing(), newest.digest);
  end = next_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(s().handle_event(*end), Outputs{Output::VoicesChanged});
  EXPECT_FALSE(s().playing());
}

// An output stalls while voice A plays, and after the stall grace the engine reports A's end; the
// user taps B before the window has taken that report in. The late end is A's: B plays on, and
// its own end goes on to the voice after it, as it would have without A.
TEST_F(SessionVoices, ALateEndOfOneVoiceEndsNoOther) {
  struct Case {
    const char* what;
    bool newer;  // a voice newer than B is held
  };
  for (const Case& c :
       {Case{"B has a newer voice after it", true}, Case{"B is the newest", false}}) {
    SCOPED_TRACE(c.what);
    session.reset();
    fake_audio::PacedOutput speakers(card);
    at_place(SessionConfig::own(), engine_on_card());
    const Summary a = hold(stranger, here(), recording_kind(1000), voice(48000), unix_t - 30);
    const Summary b = hold(stranger, here(), recording_kind(200), voice(), unix_t - 20);
    std::optional<Summary> after_b;
    if (c.newer) after_b = hold(stranger, here(), recording_kind(100), voice(4800), unix_t - 10);

    speakers.hold(true);
    s().play(a.digest);
    const std::optional<PlaybackDone> late = next_end();
    ASSERT_TRUE(late) << "the stalled output never ended A";
    speakers.hold(false);
    s().play(b.digest);
    s().handle_event(*late);
    EXPECT_EQ(s().playing(), b.digest) << "A's late end was taken for B's";

    auto end = next_end();
    ASSERT_TRUE(end) << "B never ended";
    s().handle_event(*end);
    if (after_b) {
      EXPECT_EQ(s().playing(), after_b->digest);
      end = next_end();
      ASSERT_TRUE(end);
      s().handle_event(*end);
    }
    EXPECT_FALSE(s().playing());
  }
}

TEST_F(SessionVoices, AMicrophoneThatWillNotOpenLeavesRecordAndTalkOff) {
  at_place(SessionConfig::own(), engine(false));
  s().record_toggle();
  mic_settled();
  EXPECT_FALSE(s().recording());
  EXPECT_FALSE(s().record_opening());
  EXPECT_THAT(s().set_talking(true), IsEmpty());
  mic_settled();
  EXPECT_FALSE(s().talking());
  EXPECT_FALSE(s().talk_opening());
}

// A microphone slow to open holds up nothing: record and talk return at once and show that the
// microphone is opening, and begin once it is open; a press taken back meanwhile (record pressed
// again, talk let go, the place left) begins nothing, and the microphone is closed once open.
TEST_F(SessionVoices, AMicrophoneSlowToOpenHoldsUpNothing) {
  GestureKey elsewhere = here();
  elsewhere.bytes[4] = 0x66;
  struct Case {
    const char* what;
    bool talk;  // the press is talk's, else record's
    std::function<void(Session&)> meanwhile;
    bool begins;
  };
  for (const Case& c : std::vector<Case>{
           {"record", false, [](Session&) {}, true},
           {"record pressed again", false, [](Session& s) { s.record_toggle(); }, false},
           {"record, the place left", false, [&](Session& s) { s.open_place(elsewhere); }, false},
           {"talk held", true, [](Session&) {}, true},
           {"talk let go", true, [](Session& s) { s.set_talking(false); }, false},
       }) {
    SCOPED_TRACE(c.what);
    session.reset();
    auto mic = std::make_shared<GatedMicrophone>();
    auto e = engine_on(mic);
    ASSERT_TRUE(e);
    at_place(SessionConfig::own(), std::move(e));

    if (c.talk) {
      EXPECT_THAT(s().set_talking(true), IsEmpty());
      EXPECT_TRUE(s().talk_opening());
    } else {
      EXPECT_EQ(s().record_toggle(), Outputs{Output::VoicesChanged});
      EXPECT_TRUE(s().record_opening());
    }
    EXPECT_FALSE(s().recording() || s().talking());
    EXPECT_FALSE(host().substrate->lock()->talkie.talking) << "talk said before it began";
    c.meanwhile(s());

    mic->open_now(true);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    auto over = [&] {
      return mic->opened() == 1 && !s().record_opening() && !s().talk_opening() &&
             (c.begins || mic->live() == 0);
    };
    while (!over() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
      s().handle_event(MicOpened{});
    }
    ASSERT_TRUE(over()) << "the opening was never taken in";
    EXPECT_EQ(s().recording(), c.begins && !c.talk);
    EXPECT_EQ(s().talking(), c.begins && c.talk);
    EXPECT_EQ(host().substrate->lock()->talkie.talking, c.begins && c.talk);
    EXPECT_EQ(mic->live(), c.begins ? 1 : 0) << "a microphone nobody wants stays open";
  }
}

// What ends a recording or a talk also ends one whose microphone is still opening: a step to
// another place (the recording would begin there) and the last other member leaving while talk
// is held (its control goes away with them, and its release never comes).
TEST_F(SessionVoices, AStepOrAnEmptiedPlaceTakesBackAPressWhoseMicrophoneIsStillOpening) {
  struct Case {
    const char* what;
    bool talk;  // the press is talk's, else record's
    std::function<void(Session&, const SocketAddr& member)> meanwhile;
  };
  for (const Case& c : std::vector<Case>{
           {"record, then a step", false, [](Session&s, const SocketAddr&) { s.pick(0); }},
           {"talk, then a step", true, [](Session&s, const SocketAddr&) { s.pick(0); }},
           {"talk, then the last member leaves", true,
            [&](Session&s, const SocketAddr&member) {
              member_leaves(stranger.peer_id(), member, here());
              t += 1s;
              s.tick(t);
            }},
       }) {
    SCOPED_TRACE(c.what);
    session.reset();
    auto mic = std::make_shared<GatedMicrophone>();
    auto e = engine_on(mic);
    ASSERT_TRUE(e);
    PeerSocket member;
    stepped_in_with_member(std::move(e), member);
    if (HasFatalFailure()) return;

    if (c.talk)
      s().set_talking(true);
    else
      s().record_toggle();
    ASSERT_TRUE(s().talk_opening() || s().record_opening());
    c.meanwhile(s(), member.addr);

    mic->open_now(true);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    auto over = [&] { return mic->opened() == 1 && mic->live() == 0; };
    while (!over() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
      s().handle_event(MicOpened{});
    }
    EXPECT_TRUE(over()) << "a microphone nobody wants stays open";
    EXPECT_FALSE(s().recording()) << "the recording began at the place stepped to";
    EXPECT_FALSE(s().talking()) << "talk began with nobody left to hear it";
  }
}

// A step to the next place (a second finger on a touch screen while one holds talk) leaves the
// members that talk was for: it ends, the microphone closes, and it does not go on at the place
// stepped to.
TEST_F(SessionVoices, AStepEndsTalk) {
  PeerSocket member;
  stepped_in_with_member(engine_on_card(), member);
  if (HasFatalFailure()) return;
  s().set_talking(true);
  mic_settled();
  ASSERT_TRUE(s().talking());

  ::testing::internal::CaptureStdout();
  s().pick(0);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("audio capture: closed (idle)\n"));
  EXPECT_FALSE(s().talking()) << "talk went on at the place stepped to";
  EXPECT_FALSE(card->capture_open());
  EXPECT_FALSE(host().substrate->lock()->talkie.talking);
}

// A microphone that stops delivering while it records or carries talk (pulled out, or its sound
// server gone without a word): the recording ends and what it holds is saved as a stop saves
// it, talk ends and the leaf is told, the microphone is closed, and the next press opens it anew.
TEST_F(SessionVoices, AMicrophoneThatStopsDeliveringEndsTheRecordingOrTalkItCarried) {
  for (const bool talk : {false, true}) {
    SCOPED_TRACE(talk ? "talking" : "recording");
    PeerSocket member;
    microphone_goes_while(talk, member);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(s().microphone_lost()) << "the window is not told";
    EXPECT_FALSE(card->capture_open()) << "the lost microphone was kept open";
    EXPECT_FALSE(host().substrate->lock()->talkie.talking);
    const auto saved = saved_recordings();
    EXPECT_EQ(saved.size(), talk ? 0u : 1u)
        << "what was recorded before the microphone went was lost";
    for (const auto& [digest, ms] : saved)
      EXPECT_GE(ms, 480u);

    EXPECT_EQ(s().record_toggle(), Outputs{Output::VoicesChanged});
    mic_settled();
    EXPECT_TRUE(s().recording()) << "the next press did not open the microphone again";
    EXPECT_EQ(card->captures_opened(), 2);
    EXPECT_FALSE(s().microphone_lost());
    s().record_toggle();
  }
}

// The window's word that the microphone went away is for the visitor it happened to: once the
// kiosk has reset for the next visitor (after the voice saved, or after the talk went quiet), the
// idle screen no longer tells that one the microphone went away, whatever it does since.
TEST_F(SessionVoices, TheKiosksResetTakesBackTheWordThatTheMicrophoneWentAway) {
  for (const bool talk : {false, true}) {
    SCOPED_TRACE(talk ? "talking" : "recording");
    PeerSocket member;
    microphone_goes_while(talk, member);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s().microphone_lost());
    s().settle();
    s().take_saved();

    ASSERT_EQ(s().tick(t + 45s), Outputs{Output::FlowReset});
    ASSERT_EQ(s().view(), View::Idle);
    EXPECT_FALSE(s().microphone_lost()) << "the next visitor is told the microphone went away";
  }
}

// A microphone that goes away as soon as it has opened (its PipeWire node removed before its
// first cycle, a sound server that hangs under an ALSA stand-in) delivers nothing at all: the
// recording would run on for ever, never reaching its cap, and the kiosk never reset for the next
// visitor. Once it has run longer than a recording may, it ends as one whose microphone went.
TEST_F(SessionVoices, AMicrophoneThatGoesBeforeItsFirstSampleIsNoticedToo) {
  PeerSocket member;
  stepped_in_with_member(engine_on_card(), member);
  if (HasFatalFailure()) return;
  s().record_toggle();
  mic_settled();
  ASSERT_TRUE(s().recording());
  // Nothing is ever spoken into it.
  s().tick(t + kRecordCapTime);
  EXPECT_TRUE(s().recording()) << "ended while it might still have been under its cap";
  s().tick(t + kRecordCapTime + kStallGrace);
  EXPECT_FALSE(s().recording()) << "the microphone that never delivered went unnoticed";
  EXPECT_TRUE(s().microphone_lost());
  EXPECT_FALSE(card->capture_open());
  EXPECT_EQ(s().tick(t + 10min), Outputs{Output::FlowReset}) << "the kiosk never resets";
}

// A loaded machine holds the recorder back while its microphone delivers: the ring fills, the
// device's further samples are dropped, and the recording runs past its cap's time without its
// cap's count of samples. The microphone is fine, and the recording ends as one at its cap does:
// saved, and no word that the microphone went. One that went quiet meanwhile went away, whatever
// its ring dropped before.
TEST_F(SessionVoices, ARecordingThatDroppedSamplesEndsAtItsCapsTimeAsAtItsCap) {
  struct Case {
    const char* what;
    bool goes_quiet;  // the microphone delivers nothing more once its ring has overflowed
  };
  for (const Case& c :
       {Case{"its microphone still delivers", false}, Case{"its microphone went quiet", true}}) {
    SCOPED_TRACE(c.what);
    session.reset();
    card = std::make_shared<fake_audio::FakeDevice>();
    plane = std::make_shared<RecordingPlane>();
    auto engine = engine_on_card();
    ASSERT_TRUE(engine);
    const AudioEngine& mic = *engine;
    at_place(SessionConfig::own(), std::move(engine));
    // The device delivers just before the tick that finds the recording past its cap's time. A
    // test thread held back longer than the grace between the two has left the microphone quiet
    // that long, which tells nothing: the recording is made again.
    bool judged = false;
    for (int attempt = 0; !judged && attempt < 3; ++attempt) {
      std::optional<Event> stale;
      while (events.try_recv(stale) == TryRecv::Value) {
      }
      const auto before = saved_recordings();
      s().record_toggle();
      mic_settled();
      ASSERT_TRUE(s().recording());
      speak(25);
      if (HasFatalFailure()) return;
      // Two seconds at once, as a device hands them to a recorder held back: the ring keeps 120 ms
      // of them.
      card->push(std::vector<float>(2 * 48000, 0.2f));
      if (c.goes_quiet) {
        ASSERT_TRUE(engine_test::eventually([&] { return mic.capture_lost(); }))
            << "the microphone never went quiet";
      }
      const Instant pushed = MonoClock::now();
      if (!c.goes_quiet) card->push(std::vector<float>(960, 0.2f));
      ::testing::internal::CaptureStderr();
      s().tick(t + kRecordCapTime + kStallGrace);
      const std::string err = ::testing::internal::GetCapturedStderr();
      judged = c.goes_quiet || saturating_since(MonoClock::now(), pushed) < kStallGrace;
      EXPECT_FALSE(s().recording()) << "the recording ran on past its cap's time";
      EXPECT_FALSE(card->capture_open()) << "the microphone was kept open";
      auto saved = saved_recordings();
      std::erase_if(saved, [&](const auto& r) { return before.contains(r.first); });
      ASSERT_EQ(saved.size(), 1u) << "the recording was not saved";
      EXPECT_GE(saved.begin()->second, 480u);
      // Of the 2.5 s the device delivered, the 2 s it handed over at once cannot all have fit in
      // the ring, however far the recorder had drained it.
      EXPECT_LT(saved.begin()->second, 2500u) << "the ring dropped nothing";
      if (!judged) continue;
      EXPECT_EQ(s().microphone_lost(), c.goes_quiet)
          << (c.goes_quiet ? "the window is not told"
                           : "a microphone that delivered counts as gone");
      EXPECT_EQ(err.find("the microphone went away") != std::string::npos, c.goes_quiet) << err;
    }
    EXPECT_TRUE(judged) << "the test's thread was held back longer than the grace each time";
  }
}

// A recording reaches its cap while the window is busy: the next tick takes it in, in case the
// word of it was lost in a full queue, and the user records again before the window has taken
// in the cap's report. The late report is the first recording's: the second records on.
TEST_F(SessionVoices, ALateCapOfOneRecordingEndsNoOther) {
  at_place(SessionConfig::own(), engine_on_card());
  s().record_toggle();
  mic_settled();
  ASSERT_TRUE(s().recording());
  card->push(std::vector<float>(960, 0.2f));  // the block the recorder throws away
  bool cap = false;
  for (size_t block = 0; !cap && block < kRecordCapSamples / 960 + 10; ++block) {
    card->push(std::vector<float>(960, 0.2f));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<Event> e;
    while (std::chrono::steady_clock::now() < deadline) {
      if (events.try_recv(e) != TryRecv::Value) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      cap = cap || std::holds_alternative<RecordCapReached>(*e);
      if (std::holds_alternative<MicLevel>(*e)) break;
    }
  }
  ASSERT_TRUE(cap) << "the cap was never reported";
  s().tick(t);
  ASSERT_FALSE(s().recording()) << "the cap was not taken in at the tick";
  EXPECT_FALSE(s().microphone_lost());
  s().record_toggle();
  mic_settled();
  ASSERT_TRUE(s().recording());
  s().handle_event(RecordCapReached{});  // the first recording's, late
  EXPECT_TRUE(s().recording()) << "the first recording's cap ended the second";
  s().record_toggle();
}

TEST_F(SessionVoices, MovingToAnotherPlaceEndsTalkRecordingAndPlayback) {
  at_place(SessionConfig::own(), engine(true));
  const Summary v = hold(stranger, here(), recording_kind(200), voice());
  s().set_talking(true);
  mic_settled();
  ASSERT_TRUE(s().talking());
  GestureKey next = here();
  next.bytes[4] = 0x66;
  s().open_place(next);
  EXPECT_FALSE(s().talking());
  EXPECT_FALSE(host().substrate->lock()->talkie.talking);

  s().play(v.digest);  // not at this place, but held: it plays
  ASSERT_TRUE(s().playing());
  s().record_toggle();
  mic_settled();
  ASSERT_TRUE(s().recording());
  s().open_place(here());
  EXPECT_FALSE(s().recording());
  EXPECT_FALSE(s().record_started());
  EXPECT_FALSE(s().playing());
  EXPECT_EQ(recordings_held(), 1u);  // nothing was published on the way
}

// A kiosk visitor taps "<" while recording: the recording ends with the step, and the voice is
// filed at the place it was recorded at and told to the members there, never to the place
// stepped to.
TEST_F(SessionVoices, AStepWhileRecordingFilesTheVoiceWhereItWasRecorded) {
  make(SessionConfig::default_for(std::nullopt), engine_on_card());
  // A voice left earlier: its place is the one nearest to the visitor's stroke.
  hold(stranger, here(), recording_kind(200), voice());
  ASSERT_EQ(s().finish_stroke(arc(40)), Outputs{Output::CandidatesReady});
  ASSERT_EQ(s().deck().size(), 2u);
  const GestureKey drawn = s().deck()[0].key;
  s().pick(1);  // where the kiosk takes the visitor
  ASSERT_TRUE(same_place(s().current()->key, here()));
  PeerSocket member;
  member_joins(stranger.peer_id(), member.addr, here());
  member.drain();

  ASSERT_EQ(s().record_toggle(), Outputs{Output::VoicesChanged});
  mic_settled();
  speak(15);
  s().pick(0);  // "<"
  ASSERT_EQ(s().current()->key, drawn);
  EXPECT_FALSE(s().recording()) << "the recording went on at the place stepped to";
  // Where it still runs, the visitor stops it there.
  if (s().recording()) s().record_toggle();
  s().settle();
  s().take_saved();

  std::vector<GestureKey> filed;
  for (const Summary& sum : plane->all_summaries())
    if (sum.author == identity->peer_id() &&
        std::holds_alternative<schema::blob::Recording>(sum.kind))
      filed.push_back(sum.gesture_key);
  EXPECT_THAT(filed, ElementsAre(here()));
  const auto frames = member.drain();
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), is_blob_announce))
      << "the members where it was recorded were not told";
}

// Talk ends when the last other member leaves, however it was turned on: the control held to
// talk went away with them, and its release never comes. The microphone closes, the record
// button works again and the kiosk resets for the next visitor.
TEST_F(SessionVoices, TalkEndsWhenTheLastOtherMemberLeaves) {
  struct Case {
    const char* what;
    std::function<void(Session&)> start;
  };
  const Identity other = Identity::generate();
  for (const Case& c : std::vector<Case>{
           {"held on the talk control", [](Session& s) { s.set_talking(true); }},
           {"an out-and-back stroke", [](Session& s) { s.phrase_stroke(kOutAndBack); }},
       }) {
    SCOPED_TRACE(c.what);
    session.reset();
    at_place(SessionConfig::default_for(std::nullopt), engine_on_card());
    PeerSocket first, second;
    member_joins(stranger.peer_id(), first.addr, here());
    member_joins(other.peer_id(), second.addr, here());
    c.start(s());
    mic_settled();
    ASSERT_TRUE(s().talking());
    ASSERT_TRUE(card->capture_open());

    // One leaves: the talk goes on with the other.
    member_leaves(stranger.peer_id(), first.addr, here());
    t += 1s;
    s().tick(t);
    EXPECT_TRUE(s().talking());

    member_leaves(other.peer_id(), second.addr, here());
    t += 1s;
    ::testing::internal::CaptureStdout();
    s().tick(t);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("audio capture: closed (idle)\n"));
    EXPECT_FALSE(s().talking());
    EXPECT_FALSE(card->capture_open());

    EXPECT_EQ(s().record_toggle(), Outputs{Output::VoicesChanged});
    mic_settled();
    EXPECT_TRUE(s().recording());
    s().record_toggle();
    t += 45s;
    EXPECT_EQ(s().tick(t), Outputs{Output::FlowReset}) << "the kiosk never resets";
  }
}

// An out-and-back stroke turns talk on with nobody else at the place, where no control shows to
// end it: a visitor who walks away from that must not leave the kiosk's microphone open and the
// kiosk waiting for ever.
TEST_F(SessionVoices, ALoneTalkNobodyHearsDoesNotHoldOffTheKiosksReset) {
  at_place(SessionConfig::default_for(std::nullopt), engine_on_card());
  s().phrase_stroke(kOutAndBack);
  mic_settled();
  ASSERT_TRUE(s().talking());
  for (auto later : {10s, 44s}) {
    EXPECT_EQ(s().tick(t + later), Outputs{Output::VoicesChanged}) << later.count() << " s";
    EXPECT_TRUE(s().talking());
  }
  EXPECT_EQ(s().tick(t + 45s), Outputs{Output::FlowReset}) << "the kiosk never resets";
  EXPECT_FALSE(s().talking());
  EXPECT_FALSE(card->capture_open());
}

// Talk and a recording share the microphone, and each keeps the other off: what would turn talk
// on while recording does nothing, and the record button still ends the recording.
TEST_F(SessionVoices, NothingTurnsTalkOnWhileRecording) {
  struct Case {
    const char* what;
    std::function<Outputs(Session&)> talk;
  };
  for (const Case& c : std::vector<Case>{
           {"an out-and-back stroke", [](Session& s) { return s.phrase_stroke(kOutAndBack); }},
           {"the talk control", [](Session& s) { return s.set_talking(true); }},
       }) {
    SCOPED_TRACE(c.what);
    session.reset();
    at_place(SessionConfig::own(), engine(true));
    ASSERT_EQ(s().record_toggle(), Outputs{Output::VoicesChanged});
    EXPECT_THAT(c.talk(s()), IsEmpty());
    EXPECT_FALSE(s().talking());
    EXPECT_FALSE(host().substrate->lock()->talkie.talking);
    s().record_toggle();
    EXPECT_FALSE(s().recording()) << "the record button did not stop the recording";
  }
}

TEST_F(SessionVoices, NoResetWhileAVoicePlays) {
  fake_audio::PacedOutput speakers(card);
  at_place(SessionConfig::default_for(std::nullopt), engine_on_card());
  // Long enough that it still plays at the first tick however slow the machine; its end comes
  // from the engine once the speakers stall.
  const Summary v = hold(stranger, here(), recording_kind(10000), voice(10 * 48000));
  s().play(v.digest);
  EXPECT_EQ(s().tick(t + 100s), Outputs{Output::VoicesChanged});
  ASSERT_TRUE(s().playing());
  speakers.hold(true);
  const auto end = next_end();
  ASSERT_TRUE(end);
  s().handle_event(*end);
  EXPECT_EQ(s().tick(t + 100s), Outputs{Output::FlowReset});
}

// The window takes client events from a queue that drops the newest once 8192 wait, and every
// place announcement a peer sends adds one: a peer that sends them faster than the window takes
// them in (while it paints, say) fills it. A voice whose end was dropped there still ends, and
// the kiosk still resets for the next visitor.
TEST_F(SessionVoices, AVoiceWhoseEndWasLostInAFullEventQueueStillEnds) {
  fake_audio::PacedOutput speakers(card);
  at_place(SessionConfig::default_for(std::nullopt), engine_on_card());
  const Summary v = hold(stranger, here(), recording_kind(200), voice());

  PeerSocket peer;
  RecvLoop loop(host(), std::make_shared<RelayAddress>());
  schema::dht::Announce announce;
  announce.key = here();
  announce.from = peer.addr;
  announce.peer_id = stranger.peer_id();
  const wire::Bytes datagram = *schema::Frame::encode(
      schema::Frame{schema::SCHEMA_VERSION, schema::body::Dht{schema::dht::Message{announce}}});
  for (size_t i = 0; i < kMaxQueuedEvents + 100; ++i)
    loop.handle(datagram, peer.addr, MonoClock::now());

  s().play(v.digest);
  EXPECT_TRUE(ticks_until([&] { return !s().playing(); })) << "the voice plays for ever";
  EXPECT_EQ(s().tick(t + 45s), Outputs{Output::FlowReset}) << "the kiosk never resets";
  std::optional<Event> e;
  size_t queued = 0, ends = 0;
  while (events.try_recv(e) == TryRecv::Value) {
    ++queued;
    ends += std::holds_alternative<PlaybackDone>(*e);
  }
  EXPECT_EQ(queued, kMaxQueuedEvents);
  EXPECT_EQ(ends, 0u) << "the voice's end was not lost after all";
}

// In the kiosk the flow resets 3 s after a saved voice, for the next visitor; a visitor who
// has started recording or talking again meanwhile is still there, and loses nothing, also while
// the microphone is still opening when the reset falls due.
TEST_F(SessionVoices, TheResetAfterASaveNeverCutsARecordingOrATalkInProgress) {
  struct Case {
    const char* what;
    std::function<void(Session&)> start;
  };
  for (const Case& c : std::vector<Case>{
           {"recording",
            [](Session& s) { ASSERT_EQ(s.record_toggle(), Outputs{Output::VoicesChanged}); }},
           {"talking", [](Session& s) { s.set_talking(true); }},
       }) {
    SCOPED_TRACE(c.what);
    session.reset();
    auto mic = std::make_shared<GatedMicrophone>();
    at_place(SessionConfig::default_for(std::nullopt), engine_on(mic));
    ASSERT_EQ(save(std::vector<float>(24000, 0.1f)),
              (Outputs{Output::VoicesChanged, Output::RecordingSaved, Output::VoicesChanged}));
    const Instant saved = t;
    t = saved + 1s;
    c.start(s());
    EXPECT_THAT(s().tick(saved + 3s), Not(Contains(Output::FlowReset)));
    EXPECT_EQ(s().view(), View::AtPlace) << "the press was lost to the reset";
    mic->open_now(true);
    mic_settled();
    ASSERT_TRUE(s().recording() || s().talking());
    for (auto later : {3s, 10s, 44s}) {
      EXPECT_EQ(s().tick(saved + later), Outputs{Output::VoicesChanged}) << later.count() << " s";
      EXPECT_EQ(s().view(), View::AtPlace);
      EXPECT_TRUE(s().recording() || s().talking());
    }
  }
}

TEST_F(SessionVoices, OnlyOwnHeldVoicesCanBeWithdrawn) {
  at_place();
  const Summary theirs = hold(stranger, here(), recording_kind(200), voice());
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(s().redact(theirs.digest), IsEmpty());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr(fmt::format("redact {} refused: ", node::host::short_id(theirs.digest))));
  EXPECT_EQ(s().list_recordings().size(), 1u);

  save(std::vector<float>(24000, 0.1f));
  ASSERT_EQ(s().list_recordings().size(), 2u);
  Digest mine{};
  for (const auto& r : s().list_recordings())
    if (r.own) mine = r.digest;
  EXPECT_EQ(s().redact(mine), Outputs{Output::VoicesChanged});
  auto rows = s().list_recordings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].digest, theirs.digest);
}

TEST_F(SessionVoices, TheListCarriesEachReplyLinkOnceAndSortsByAgeThenDigest) {
  at_place();
  const Summary a = announced(stranger.peer_id(), here(), recording_kind(1000), 0x20, unix_t - 50);
  const Summary b =
      announced(stranger.peer_id(), turned(here(), 9), recording_kind(2000), 0x10, unix_t - 50);
  const Summary c = announced(stranger.peer_id(), here(), recording_kind(3000), 0x30, unix_t + 5);
  GestureKey elsewhere = here();
  elsewhere.bytes[1] = 0x44;
  announced(stranger.peer_id(), elsewhere, recording_kind(), 0x40);

  GestureKey reply_place = here();
  reply_place.bytes[3] = 0x99;
  const auto link = schema::assoc::encode({a.digest, here(), reply_place, 1000});
  hold(stranger, here(), schema::blob::Association{1}, link, unix_t - 7);
  hold(*identity, here(), schema::blob::Association{1}, link, unix_t - 3);  // the same link again
  // A link filed here whose voice lies elsewhere is no link of this place.
  hold(stranger, here(), schema::blob::Association{1},
       schema::assoc::encode({b.digest, elsewhere, reply_place, 1000}));

  auto rows = s().list_recordings();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].digest, c.digest);  // published in the future: age 0
  EXPECT_EQ(rows[0].age_secs, 0u);
  EXPECT_EQ(rows[1].digest, b.digest);  // same age as a, smaller digest
  EXPECT_EQ(rows[2].digest, a.digest);
  EXPECT_EQ(rows[2].age_secs, 50u);
  EXPECT_EQ(rows[2].duration, 1000u);
  EXPECT_FALSE(rows[2].held);
  EXPECT_FALSE(rows[2].own);
  EXPECT_THAT(rows[2].replies, ElementsAre(ReplyVM{7, reply_place}));
  EXPECT_THAT(rows[1].replies, IsEmpty());
}

TEST_F(SessionVoices, TalkPingsTheLeafOnceAndPumpsLivePacketsIntoIt) {
  auto [tx, rx] = make_channel<Packet>();
  at_place(SessionConfig::own(), nullptr, std::move(rx));
  PeerSocket peer;
  member_joins(stranger.peer_id(), peer.addr, here());
  peer.drain();

  auto pings = [&](const std::vector<schema::Frame>& frames) {
    size_t n = 0;
    for (auto& f : frames)
      if (auto* l = std::get_if<schema::body::Leaf>(&f.body))
        if (auto* p = std::get_if<schema::leaf::Ping>(&l->message)) n += p->talking ? 1 : 0;
    return n;
  };
  EXPECT_THAT(s().set_talking(true), IsEmpty());
  EXPECT_THAT(s().set_talking(true), IsEmpty());
  EXPECT_TRUE(s().talking());
  EXPECT_EQ(pings(peer.drain()), 1u);

  tx.send(Packet{1, 2, 3});
  tx.send(Packet{4, 5});
  s().pump_live_audio();
  size_t service = 0;
  for (auto& f : peer.drain())
    service += std::holds_alternative<schema::body::Service>(f.body);
  EXPECT_EQ(service, 2u);
  s().pump_live_audio();  // nothing waiting: nothing sent
  EXPECT_THAT(peer.drain(), IsEmpty());
}

TEST_F(SessionVoices, TheMeterFollowsLevelsAgainstADecayingPeak) {
  make();
  EXPECT_THAT(s().handle_event(MicLevel{0.5f}), IsEmpty());  // not recording
  EXPECT_EQ(s().peak(), 0.005f);

  EXPECT_EQ(s().handle_event(PlayLevel{0.2f}), (Outputs{Output{Output::Level, 0.2f}}));
  EXPECT_FLOAT_EQ(s().peak(), 0.2f);
  EXPECT_FLOAT_EQ(s().level(), 1.0f);
  EXPECT_TRUE(s().hearing_live());
  EXPECT_FLOAT_EQ(s().vu(), 1.0f);
  s().handle_event(PlayLevel{0.1f});
  EXPECT_FLOAT_EQ(s().peak(), 0.2f * 0.995f);
  EXPECT_FLOAT_EQ(s().level(), 0.1f / (0.2f * 0.995f));

  for (int i = 0; i < 3000; ++i)
    s().handle_event(PlayLevel{0.0f});
  EXPECT_EQ(s().peak(), 0.005f);
  s().handle_event(PlayLevel{std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(s().peak(), 0.005f);
  EXPECT_EQ(s().level(), 0.0f);

  t += 249ms;
  EXPECT_TRUE(s().hearing_live());
  t += 1ms;
  EXPECT_FALSE(s().hearing_live());
  EXPECT_EQ(s().vu(), 0.0f);
}

}  // namespace
}  // namespace mirvel::client
