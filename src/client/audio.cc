#include "client/audio.h"

#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "audio/recording.h"
#include "base/print.h"
#include "base/thread.h"
#include "client/event.h"

namespace mirvel::client {

namespace {

using audio::frame_rms;
using audio::kFrameSamples;
using audio::kMaxPacketBytes;
using audio::kSampleRate;
using namespace std::chrono_literals;

// 120 ms each way: the most the player keeps ahead of the device, and the most the recorder may
// lag behind the microphone.
constexpr size_t kRingSamples = 5760;
// The output starts with 40 ms of silence, so the first voice does not start in an underrun.
constexpr size_t kPrefillSamples = 1920;
// Past the cap the recorder reminds the UI once a second of captured audio, in case the event
// was lost in a full channel.
constexpr size_t kCapReminderSamples = 48000;
constexpr opus_int32 kLiveBitrate = 24000;
// How often the player looks for room while it feeds a voice.
constexpr auto kFeedPoll = 2ms;
constexpr auto kRingEmptyWait = 1ms;

// One opener for the run, so that what it learns of PipeWire is kept.
class SystemStreams final : public StreamOpener {
 public:
  Result<audio::io::OpenStream> open_capture(audio::io::CaptureCallback cb) override {
    return opener_.capture(std::move(cb));
  }
  Result<audio::io::OpenStream> open_playback(audio::io::PlaybackCallback cb) override {
    return opener_.playback(std::move(cb));
  }

 private:
  audio::io::Opener opener_;
};

struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

int64_t steady_ns(Instant t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The output callback: the stored voices' ring plus every live talker's ring. It never waits:
// when the lock is busy it plays silence.
audio::io::PlaybackCallback output_callback(std::shared_ptr<AudioEngine::Shared> shared) {
  return [shared](std::span<float> out) {
    std::unique_lock lock(shared->playback_mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      std::fill(out.begin(), out.end(), 0.0f);
      return;
    }
    uint64_t popped = shared->voice_popped.load(std::memory_order_relaxed);
    const uint64_t flush_to = shared->voice_flush_to.load(std::memory_order_acquire);
    while (popped < flush_to && shared->playback_ring.pop())
      ++popped;
    for (float& s : out) {
      auto v = shared->playback_ring.pop();
      s = v.value_or(0.0f);
      popped += v.has_value();
    }
    shared->voice_popped.store(popped, std::memory_order_relaxed);
    for (auto& ring : shared->live_rings) {
      for (float& s : out) {
        auto v = ring.pop();
        if (!v) break;
        s = std::clamp(s + *v, -1.0f, 1.0f);
      }
    }
    shared->pull_size.store(out.size(), std::memory_order_relaxed);
    shared->last_pull_ns.store(steady_ns(MonoClock::now()), std::memory_order_release);
  };
}

// Puts a newly opened output in place, unless the engine went away meanwhile.
bool install_output(AudioEngine::Shared& shared, audio::io::OpenStream opened) {
  std::optional<audio::io::StreamHandle> unwanted;
  bool silent = false;
  {
    std::lock_guard g(shared.output_mu);
    if (shared.quit.load() || shared.output) {
      unwanted.emplace(std::move(opened.stream));
    } else {
      silent = opened.stream.silent();
      shared.output.emplace(std::move(opened.stream));
      shared.playback_open.store(true);
    }
  }
  if (unwanted) return false;  // closed here, outside the lock
  mirvel::print_to(stdout, "audio playback: {} backend\n", opened.backend);
  std::fflush(stdout);
  if (silent)
    mirvel::print_to(
        stderr,
        "WARN: audio playback on {} plays into nothing (no speakers behind it): voices are "
        "not heard\n",
        opened.backend);
  return true;
}

// Opens an output and puts it in place; false (warned) when none opens.
bool open_output(const std::shared_ptr<AudioEngine::Shared>& shared, StreamOpener& streams) {
  shared->output_opening.store(true);
  auto opened = streams.open_playback(output_callback(shared));
  shared->output_opening.store(false);
  if (!opened) {
    mirvel::print_to(stderr, "WARN: no audio playback: {:#}\n", opened.error());
    return false;
  }
  return install_output(*shared, std::move(*opened));
}

// The stored voice being fed to the output.
struct Voice {
  std::vector<float> samples;
  size_t at = 0;
  // When the player took it: the output's silence is counted from here at the earliest.
  Instant started;
  uint64_t id = 0;  // its play's number
};

struct Player {
  Receiver<PlayerCmd> commands;
  audio::SampleProducer ring;
  std::shared_ptr<AudioEngine::Shared> shared;
  std::shared_ptr<StreamOpener> streams;
  std::unique_ptr<LivePlayer> live;
  std::optional<Voice> voice;
  // The last try to open an output that failed; the next waits `kReopenInterval`.
  std::optional<Instant> last_failed_open;
  // When the output in place was opened.
  Instant opened_at;

  void run() {
    // The player keeps pace with the output and the talkers: on a busy machine it must not wait
    // behind ordinary work.
    favour_this_thread();
    // However the player ends, what was queued for it is gone, and the forwarder stops.
    struct Gone {
      AudioEngine::Shared& shared;
      ~Gone() {
        shared.player_gone.store(true);
        shared.queued_packets.store(0);
      }
    } gone{*shared};
    // Opened here rather than by `start`: a sound server that takes seconds to answer delays
    // only what there is to play, not the program.
    try_open();
    for (;;) {
      std::optional<PlayerCmd> cmd;
      const std::optional<Instant> wake = next_wake();
      if (!wake) {
        cmd = commands.recv();
        if (!cmd) return;
      } else {
        const Duration wait = saturating_since(*wake, MonoClock::now());
        cmd = commands.recv_for(std::max<Duration>(wait, Duration::zero()));
        if (!cmd) {
          std::optional<PlayerCmd> none;
          if (commands.try_recv(none) == TryRecv::Disconnected) return;
          if (none) cmd = std::move(none);
        }
      }
      if (shared->quit.load()) return;
      if (cmd) handle(std::move(*cmd));
      feed();
      live->tick(pull_clock(), MonoClock::now());
    }
  }

  PullClock pull_clock() const {
    PullClock c;
    const int64_t ns = shared->last_pull_ns.load(std::memory_order_acquire);
    if (ns != 0) c.last = Instant(std::chrono::nanoseconds(ns));
    c.size = shared->pull_size.load(std::memory_order_relaxed);
    return c;
  }
  // The output has asked for samples since it was opened.
  bool pulled_since_open() const {
    const std::optional<Instant> last = pull_clock().last;
    return last && *last >= opened_at;
  }

  // When the player has work to do without a command: a voice to feed, or a talker's missing
  // packet whose turn comes.
  std::optional<Instant> next_wake() {
    const Instant now = MonoClock::now();
    if (voice) return now + kFeedPoll;
    return live->tick(pull_clock(), now);
  }

  bool try_open() {
    const Instant now = MonoClock::now();
    if (last_failed_open && saturating_since(now, *last_failed_open) < kReopenInterval)
      return false;
    if (!open_output(shared, *streams)) {
      last_failed_open = now;
      return false;
    }
    last_failed_open.reset();
    opened_at = MonoClock::now();
    return true;
  }

  // Takes the output out of place and closes it; false when there was none.
  bool close_output() {
    std::optional<audio::io::StreamHandle> gone;
    {
      std::lock_guard g(shared->output_mu);
      shared->playback_open.store(false);
      gone = std::move(shared->output);
      shared->output.reset();
    }
    if (!gone) return false;
    gone.reset();  // outside the lock: closing waits for the stream's thread
    return true;
  }

  // The output went away: the next thing to play opens another.
  void drop_output(std::string_view why) {
    if (!close_output()) return;
    mirvel::print_to(stderr, "WARN: audio playback lost ({}): opened again when there is sound\n",
                     why);
  }

  // The output in place has played into nothing (ALSA's null device) since it was opened
  // `kReopenInterval` ago. A PipeWire stream alone is left to wait for its link.
  bool unheard_for_long() {
    std::lock_guard g(shared->output_mu);
    return shared->output && !shared->output->is_pipewire() && shared->output->silent() &&
           saturating_since(MonoClock::now(), opened_at) >= kReopenInterval;
  }

  // Looks at the output in place: one that went away is dropped; the ALSA stream that a
  // PipeWire stream took over from is closed. True when an output is in place that can play
  // now: one still waiting for something to link it cannot.
  bool check_output() {
    std::unique_ptr<audio::alsa::Stream> replaced;
    bool lost = false, waiting = false;
    {
      std::lock_guard g(shared->output_mu);
      if (!shared->output) return false;
      lost = shared->output->lost();
      // PipeWire alone and not streaming: nothing links it (yet, or any more).
      waiting = shared->output->is_pipewire() && shared->output->silent();
      if (!lost) replaced = shared->output->settle();
    }
    if (replaced) {
      replaced.reset();  // outside the lock: closing waits for the stream's thread
      mirvel::print_to(stdout, "audio playback: {} backend\n", audio::io::kPipeWireBackend);
      std::fflush(stdout);
    }
    if (lost) {
      drop_output("the device went away");
      return false;
    }
    // A stream that played and then stopped being linked is dropped once it has taken nothing for
    // the stall grace (its device went away); until then it still plays, as one moved to other
    // speakers is linked again at once. One that waits for its first link is kept, since the link
    // may still come.
    if (waiting && pulled_since_open()) {
      if (saturating_since(MonoClock::now(), *pull_clock().last) < kStallGrace) return true;
      drop_output("nothing plays it any more");
      return false;
    }
    return !waiting;
  }

  // Something can be played now: the output in place, or one opened for it. One that plays into
  // nothing is opened anew now and then: it stands in for a card that went away or a sound server
  // that was not there, and the card plugged back in, or the server back, is found only so.
  bool output_ready() {
    if (check_output()) {
      if (!unheard_for_long()) return true;
      close_output();
      mirvel::print_to(
          stdout, "audio playback plays into nothing: opened again, in case speakers came back\n");
      std::fflush(stdout);
    }
    if (shared->playback_open.load()) return false;  // waiting for a link
    return try_open() && check_output();
  }

  void handle(PlayerCmd cmd) {
    if (auto* p = std::get_if<PlayerCmd::Packet>(&cmd.cmd)) {
      shared->queued_packets.fetch_sub(1);
      // Live audio is not played while a stored voice is fed.
      if (voice || !output_ready()) return;
      live->packet(p->src, p->seq, p->bytes, pull_clock(), MonoClock::now());
    } else if (auto* v = std::get_if<PlayerCmd::Play>(&cmd.cmd)) {
      stop_voice();
      // A voice that cannot play ends at once: the listener must not be left waiting for it.
      if (v->samples.empty() || !output_ready()) {
        ended(v->id);
        return;
      }
      live->clear();
      voice = Voice{std::move(v->samples), 0, MonoClock::now(), v->id};
    } else {
      stop_voice();
    }
  }

  // A voice interrupted by Stop or by another voice ends at once, without its done report.
  void stop_voice() {
    if (!voice) return;
    voice.reset();
    shared->voice_flush_to.store(shared->voice_pushed.load(), std::memory_order_release);
  }

  // The play numbered `id` is over for the listener; the UI may also ask whether it is.
  void ended(uint64_t id) {
    shared->last_ended.store(id);
    forward(PlaybackDone{id});
  }

  // Feeds the voice in 20 ms chunks while the ring has room for a whole one.
  void feed() {
    if (!voice) return;
    const uint64_t id = voice->id;
    if (!check_output()) {
      // The output went away: the voice is over for the listener, and what the ring holds of it
      // is not for the next output.
      stop_voice();
      ended(id);
      return;
    }
    auto& v = *voice;
    while (v.at < v.samples.size()) {
      const size_t n = std::min(v.samples.size() - v.at, kFrameSamples);
      if (ring.free_slots() < n) break;
      auto chunk = std::span<const float>(v.samples).subspan(v.at, n);
      shared->voice_pushed.fetch_add(ring.push_some(chunk));
      forward(PlayLevel{frame_rms(chunk)});
      v.at += n;
    }
    if (v.at < v.samples.size()) {
      // Waiting for room: the output's silence counts from its last pull, or from the voice's
      // start when it has not pulled since, so a pause shorter than the grace costs nothing.
      const std::optional<Instant> pulled = pull_clock().last;
      const Instant since = pulled && *pulled > v.started ? *pulled : v.started;
      if (saturating_since(MonoClock::now(), since) < kStallGrace) return;
      stop_voice();
      drop_output("it stopped taking samples");
      ended(id);
      return;
    }
    // Fed whole: the voice is over for the listener.
    voice.reset();
    ended(id);
  }
};

struct Recorder {
  audio::SampleConsumer ring;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<AudioEngine::Shared> shared;
  Sender<Packet> outbound;

  void run() {
    favour_this_thread();  // it keeps pace with the microphone
    std::vector<float> block, talk, level;
    block.reserve(kFrameSamples);
    std::vector<uint8_t> out(kMaxPacketBytes);
    std::unique_ptr<OpusEncoder, EncoderFree> encoder;
    // The first 20 ms after the microphone opens carry the device's start-up noise.
    size_t discard = kFrameSamples;
    // Samples captured past the cap since the last reminder.
    size_t past_cap = 0;
    while (!stop->load()) {
      block.clear();
      while (block.size() < kFrameSamples) {
        auto s = ring.pop();
        if (!s) break;
        block.push_back(*s);
      }
      if (block.empty()) {
        std::this_thread::sleep_for(kRingEmptyWait);
        continue;
      }
      const size_t dropped = std::min(discard, block.size());
      block.erase(block.begin(), block.begin() + static_cast<ptrdiff_t>(dropped));
      discard -= dropped;
      if (block.empty()) continue;

      const bool recording = shared->recording.load(), talking = shared->talking.load();
      if (!recording && !talking) {
        talk.clear();
        level.clear();
        continue;
      }
      if (talking) {
        talk.insert(talk.end(), block.begin(), block.end());
        while (talk.size() >= kFrameSamples) {
          if (!encoder) encoder = live_encoder();
          int n = opus_encode_float(encoder.get(), talk.data(), static_cast<int>(kFrameSamples),
                                    out.data(), static_cast<opus_int32>(out.size()));
          if (n > 0) outbound.send(Packet(out.begin(), out.begin() + n));
          talk.erase(talk.begin(), talk.begin() + static_cast<ptrdiff_t>(kFrameSamples));
        }
      } else {
        talk.clear();
      }
      if (recording) {
        size_t before = 0, after = 0;
        {
          auto buffer = shared->buffer.lock();
          before = buffer->size();
          // The recording ends at the cap whether or not anyone hears of it: what comes later
          // is not kept.
          const size_t room = before < kRecordCapSamples ? kRecordCapSamples - before : 0;
          const size_t kept = std::min(room, block.size());
          buffer->insert(buffer->end(), block.begin(),
                         block.begin() + static_cast<ptrdiff_t>(kept));
          after = buffer->size();
          past_cap = before < kRecordCapSamples ? 0 : past_cap + block.size();
        }
        if (before < kRecordCapSamples && after >= kRecordCapSamples) forward(RecordCapReached{});
        if (past_cap >= kCapReminderSamples) {
          forward(RecordCapReached{});
          past_cap = 0;
        }
      }
      level.insert(level.end(), block.begin(), block.end());
      if (level.size() >= kFrameSamples) {
        forward(MicLevel{frame_rms(level)});
        level.clear();
      }
    }
  }

  static std::unique_ptr<OpusEncoder, EncoderFree> live_encoder() {
    int err = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderFree> e(
        opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &err));
    if (err != OPUS_OK || !e) throw std::runtime_error("opus encoder");
    opus_encoder_ctl(e.get(), OPUS_SET_BITRATE(kLiveBitrate));  // a refusal keeps the default
    return e;
  }
};

}  // namespace

std::shared_ptr<StreamOpener> system_streams() {
  return std::make_shared<SystemStreams>();
}

AudioEngine::AudioEngine(std::shared_ptr<Shared> shared, Sender<PlayerCmd> player,
                         Sender<Packet> outbound, std::shared_ptr<StreamOpener> streams)
    : shared_(std::move(shared)),
      streams_(std::move(streams)),
      player_(std::move(player)),
      outbound_(std::move(outbound)) {}

Result<std::unique_ptr<AudioEngine>> AudioEngine::start(Receiver<LivePacket> inbound,
                                                        Sender<Packet> outbound,
                                                        std::shared_ptr<StreamOpener> streams) {
  auto shared = std::make_shared<Shared>();
  auto [producer, consumer] = audio::make_ring<float>(kRingSamples);
  for (size_t i = 0; i < kPrefillSamples; ++i)
    producer.push(0.0f);
  shared->voice_pushed = kPrefillSamples;
  shared->playback_ring = std::move(consumer);
  std::array<audio::SampleProducer, kLiveSlots> live_slots;
  for (size_t i = 0; i < kLiveSlots; ++i) {
    auto [p, c] = audio::make_ring<float>(kLiveSlotSamples);
    live_slots[i] = std::move(p);
    shared->live_rings[i] = std::move(c);
  }
  auto [player_tx, player_rx] = make_channel<PlayerCmd>();
  // The player's first work: the output is opening from here on.
  shared->output_opening.store(true);

  auto player = std::make_shared<Player>();
  player->commands = std::move(player_rx);
  player->ring = std::move(producer);
  player->shared = shared;
  player->streams = streams;
  player->live = std::make_unique<LivePlayer>(std::move(live_slots));
  if (auto r = spawn_detached("", [player] { player->run(); }); !r) {
    return fail(std::move(r.error()).context("start the audio player thread"));
  }
  auto inbound_rx = std::make_shared<Receiver<LivePacket>>(std::move(inbound));
  // Live audio does not wait: past `kMaxPlayerPackets` waiting for the player (a flood of relayed
  // packets, or packets slow to decode), new ones are dropped instead of piling up.
  auto forward = [inbound_rx, tx = player_tx, shared] {
    favour_this_thread();  // live audio passes through here on its way to the player
    while (auto packet = inbound_rx->recv()) {
      if (shared->player_gone.load()) return;
      if (shared->queued_packets.load() >= kMaxPlayerPackets) continue;
      shared->queued_packets.fetch_add(1);
      if (!tx.send(PlayerCmd{PlayerCmd::Packet{packet->src, packet->seq, std::move(packet->opus)}}))
        return;
    }
  };
  if (auto r = spawn_detached("", std::move(forward)); !r) {
    return fail(std::move(r.error()).context("start the live audio forwarder thread"));
  }
  return std::unique_ptr<AudioEngine>(
      new AudioEngine(shared, std::move(player_tx), std::move(outbound), std::move(streams)));
}

AudioEngine::~AudioEngine() {
  std::optional<audio::io::StreamHandle> output;
  {
    std::lock_guard g(shared_->output_mu);
    shared_->quit.store(true);
    output = std::move(shared_->output);
    shared_->output.reset();
  }
  // Closed outside the lock: closing waits for the stream's thread.
  output.reset();
  shared_->playback_open.store(false);
  // A microphone that opened for nobody is closed too; one still opening closes by itself.
  std::optional<Shared::MicOpening> mic;
  {
    std::lock_guard g(shared_->mic_mu);
    mic = std::move(shared_->mic_outcome);
    shared_->mic_outcome.reset();
  }
}

AudioEngine::CaptureRun::~CaptureRun() {
  if (stop) stop->store(true);
  stream.reset();
}

void AudioEngine::open_playback() {
  if (shared_->playback_open.load()) return;
  open_output(shared_, *streams_);
}

OutputState AudioEngine::output_state() const {
  std::lock_guard g(shared_->output_mu);
  if (shared_->output) {
    const bool heard = !shared_->output->silent() && !shared_->output->lost();
    return heard ? OutputState::Heard : OutputState::Unheard;
  }
  return shared_->output_opening.load() ? OutputState::Opening : OutputState::Unheard;
}

namespace {

// Opens the microphone with a new ring: the stream, the ring's end for the recorder, and when
// the device last delivered.
AudioEngine::Shared::MicOpening open_microphone(StreamOpener& streams) {
  auto [producer, consumer] = audio::make_ring<float>(kRingSamples);
  auto heard = std::make_shared<std::atomic<int64_t>>(0);
  auto opened = streams.open_capture(
      [producer = std::move(producer), heard](std::span<const float> in) mutable {
        if (in.empty()) return;
        heard->store(steady_ns(MonoClock::now()), std::memory_order_relaxed);
        producer.push_some(in);  // a full ring drops the rest: the callback never waits
      });
  return {std::move(opened), std::move(consumer), std::move(heard)};
}

}  // namespace

bool AudioEngine::take_capture(Shared::MicOpening mic) {
  auto& opened = mic.opened;
  if (!opened) {
    mirvel::print_to(stderr, "WARN: microphone unavailable: {:#}\n", opened.error());
    return false;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto recorder =
      std::make_shared<Recorder>(Recorder{std::move(mic.ring), stop, shared_, outbound_});
  if (auto r = spawn_detached("", [recorder] { recorder->run(); }); !r) {
    mirvel::print_to(stderr, "WARN: microphone unavailable: {:#}\n",
                     std::move(r.error()).context("start the recorder thread"));
    return false;
  }
  mirvel::print_to(stdout, "audio capture: {} backend (opened on demand)\n", opened->backend);
  std::fflush(stdout);
  capture_.emplace(std::move(stop), std::move(opened->stream), std::move(mic.heard));
  return true;
}

bool AudioEngine::capture_lost() const {
  if (!capture_) return false;
  if (capture_->stream && capture_->stream->lost()) return true;
  // A stream can fall silent without failing: a PipeWire stream whose source node was removed is
  // left unlinked, and nothing moves on it any more.
  const int64_t heard = capture_->heard->load(std::memory_order_relaxed);
  return heard != 0 && saturating_since(MonoClock::now(),
                                        Instant(std::chrono::nanoseconds(heard))) >= kStallGrace;
}

bool AudioEngine::capture_delivered() const {
  return capture_ && capture_->heard->load(std::memory_order_relaxed) != 0;
}

bool AudioEngine::ensure_capture() {
  if (capture_) return true;
  {
    std::unique_lock lock(shared_->mic_mu);
    if (shared_->mic_opening) {
      shared_->mic_done.wait(lock, [&] { return !shared_->mic_opening; });
    }
  }
  if (settle_capture() == MicState::Open) return true;
  return take_capture(open_microphone(*streams_));
}

MicState AudioEngine::open_capture_async() {
  // An opening that is over is taken in first; one that failed is tried anew.
  if (const MicState mic = settle_capture(); mic != MicState::Closed) return mic;
  {
    std::lock_guard g(shared_->mic_mu);
    shared_->mic_opening = true;
  }
  auto opening = [shared = shared_, streams = streams_] {
    auto opened = open_microphone(*streams);
    {
      std::lock_guard g(shared->mic_mu);
      // Once the engine has ended, nobody takes it in: it closes here, as it drops.
      if (!shared->quit.load()) shared->mic_outcome.emplace(std::move(opened));
      shared->mic_opening = false;
    }
    shared->mic_done.notify_all();
    forward(MicOpened{});
  };
  if (auto r = spawn_detached("mic-open", std::move(opening)); !r) {
    {
      std::lock_guard g(shared_->mic_mu);
      shared_->mic_opening = false;
    }
    mirvel::print_to(stderr, "WARN: microphone unavailable: {:#}\n",
                     std::move(r.error()).context("start a thread to open it"));
    return MicState::Closed;
  }
  return MicState::Opening;
}

MicState AudioEngine::settle_capture() {
  std::optional<Shared::MicOpening> outcome;
  {
    std::lock_guard g(shared_->mic_mu);
    if (shared_->mic_opening) return MicState::Opening;
    outcome = std::move(shared_->mic_outcome);
    shared_->mic_outcome.reset();
  }
  if (outcome && !capture_) take_capture(std::move(*outcome));
  // An opening that lost a race with one on this thread is closed as it drops here.
  return capture_ ? MicState::Open : MicState::Closed;
}

bool AudioEngine::start_recording() {
  if (!ensure_capture()) return false;
  shared_->buffer.lock()->clear();
  shared_->recording.store(true);
  return true;
}

std::vector<float> AudioEngine::stop_recording() {
  shared_->recording.store(false);
  std::vector<float> samples = std::exchange(*shared_->buffer.lock(), {});
  release_if_idle();
  return samples;
}

void AudioEngine::release_if_idle() {
  if (shared_->recording.load() || shared_->talking.load() || !capture_) return;
  capture_.reset();
  mirvel::print_to(stdout, "audio capture: closed (idle)\n");
  std::fflush(stdout);
}

}  // namespace mirvel::client
