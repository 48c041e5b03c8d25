#include "client/audio.h"

#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "audio/recording.h"
#include "base/thread.h"
#include "client/event.h"

namespace mirvel::client {

namespace {

using audio::frame_rms;
using audio::kFrameSamples;
using audio::kMaxPacketBytes;
using audio::kSampleRate;

// 120 ms each way: the most the player keeps ahead of the device, and the most the recorder may
// lag behind the microphone.
constexpr size_t kRingSamples = 5760;
// The output starts with 40 ms of silence, so the first voice does not start in an underrun.
constexpr size_t kPrefillSamples = 1920;
constexpr size_t kDecodeSamples = 1920;
// 60 s at 48 kHz.
constexpr size_t kRecordCapSamples = 2'880'000;
constexpr opus_int32 kLiveBitrate = 24000;
constexpr auto kRingFullWait = std::chrono::milliseconds(2);
constexpr auto kRingEmptyWait = std::chrono::milliseconds(1);

class SystemStreams final : public StreamOpener {
 public:
  Result<audio::io::OpenStream> open_capture(audio::io::CaptureCallback cb) override {
    return audio::io::open_capture(std::move(cb));
  }
  Result<audio::io::OpenStream> open_playback(audio::io::PlaybackCallback cb) override {
    return audio::io::open_playback(std::move(cb));
  }
};

struct DecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

// What a stored voice's feeding ends with.
enum class Fed { Done, Interrupted, Abandoned, EndThread };

struct Player {
  Receiver<PlayerCmd> commands;
  audio::SampleProducer ring;
  std::shared_ptr<AudioEngine::Shared> shared;
  std::unique_ptr<OpusDecoder, DecoderFree> decoder;
  std::vector<float> decoded = std::vector<float>(kDecodeSamples);
  std::optional<PlayerCmd> pending;

  void run() {
    // However the player ends, what was queued for it is gone, and the forwarder stops.
    struct Gone {
      AudioEngine::Shared& shared;
      ~Gone() {
        shared.player_gone.store(true);
        shared.queued_packets.store(0);
      }
    } gone{*shared};
    int err = OPUS_OK;
    decoder.reset(opus_decoder_create(kSampleRate, 1, &err));
    if (err != OPUS_OK || !decoder) {
      fmt::print(stderr, "opus decoder init failed: {}\n", opus_strerror(err));
      return;
    }
    for (;;) {
      std::optional<PlayerCmd> cmd = std::exchange(pending, std::nullopt);
      if (!cmd) cmd = commands.recv();
      if (!cmd) return;
      if (shared->quit.load()) return;
      if (auto* p = std::get_if<PlayerCmd::Packet>(&cmd->cmd)) {
        shared->queued_packets.fetch_sub(1);
        play_packet(p->bytes);
      } else if (auto* v = std::get_if<PlayerCmd::Play>(&cmd->cmd)) {
        if (feed(v->samples) == Fed::EndThread) return;
      }
      // Stop: the ring plays out what it holds.
    }
  }

  void play_packet(const std::vector<uint8_t>& bytes) {
    if (!shared->playback_open.load()) return;
    int n = opus_decode_float(decoder.get(), bytes.data(), static_cast<opus_int32>(bytes.size()),
                              decoded.data(), static_cast<int>(decoded.size()), 0);
    if (n < 0) return;
    auto samples = std::span<const float>(decoded.data(), static_cast<size_t>(n));
    ring.push_some(samples);  // what does not fit is dropped: live audio does not wait
    forward(PlayLevel{frame_rms(samples)});
  }

  Fed feed(const std::vector<float>& samples) {
    if (!shared->playback_open.load()) return Fed::Abandoned;
    for (size_t at = 0; at < samples.size();) {
      const size_t n = std::min(samples.size() - at, kFrameSamples);
      // A new Play or Stop interrupts this voice; live packets are not played meanwhile.
      for (;;) {
        std::optional<PlayerCmd> next;
        TryRecv r = commands.try_recv(next);
        if (r == TryRecv::Empty) break;
        if (r == TryRecv::Disconnected) return Fed::EndThread;
        if (std::holds_alternative<PlayerCmd::Packet>(next->cmd)) {
          shared->queued_packets.fetch_sub(1);
          continue;
        }
        pending = std::move(next);
        return Fed::Interrupted;
      }
      if (shared->quit.load()) return Fed::EndThread;
      auto chunk = std::span<const float>(samples).subspan(at, n);
      for (float s : chunk) {
        while (!ring.push(s)) {
          if (shared->quit.load()) return Fed::EndThread;
          if (!shared->playback_open.load()) return Fed::Abandoned;
          std::this_thread::sleep_for(kRingFullWait);
        }
      }
      forward(PlayLevel{frame_rms(chunk)});
      at += n;
    }
    forward(PlaybackDone{});
    return Fed::Done;
  }
};

struct Recorder {
  audio::SampleConsumer ring;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<AudioEngine::Shared> shared;
  Sender<Packet> outbound;

  void run() {
    std::vector<float> block, talk, level;
    block.reserve(kFrameSamples);
    std::vector<uint8_t> out(kMaxPacketBytes);
    std::unique_ptr<OpusEncoder, EncoderFree> encoder;
    // The first 20 ms after the microphone opens carry the device's start-up noise.
    size_t discard = kFrameSamples;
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
          buffer->insert(buffer->end(), block.begin(), block.end());
          after = buffer->size();
        }
        if (before < kRecordCapSamples && after >= kRecordCapSamples) forward(RecordCapReached{});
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

std::shared_ptr<StreamOpener> system_streams() { return std::make_shared<SystemStreams>(); }

AudioEngine::AudioEngine(std::shared_ptr<Shared> shared, Sender<PlayerCmd> player,
                         Sender<Packet> outbound, std::shared_ptr<StreamOpener> streams)
    : shared_(std::move(shared)),
      streams_(std::move(streams)),
      player_(std::move(player)),
      outbound_(std::move(outbound)) {}

Result<std::unique_ptr<AudioEngine>> AudioEngine::start(Receiver<Packet> inbound,
                                                        Sender<Packet> outbound,
                                                        std::shared_ptr<StreamOpener> streams) {
  auto shared = std::make_shared<Shared>();
  auto [producer, consumer] = audio::make_ring<float>(kRingSamples);
  for (size_t i = 0; i < kPrefillSamples; ++i) producer.push(0.0f);
  shared->playback_ring = std::move(consumer);
  auto [player_tx, player_rx] = make_channel<PlayerCmd>();

  auto player = std::make_shared<Player>();
  player->commands = std::move(player_rx);
  player->ring = std::move(producer);
  player->shared = shared;
  if (auto r = spawn_detached("", [player] { player->run(); }); !r) {
    return fail(std::move(r.error()).context("start the audio player thread"));
  }
  auto inbound_rx = std::make_shared<Receiver<Packet>>(std::move(inbound));
  // Live audio does not wait: past `kMaxPlayerPackets` waiting for the player (a flood of relayed
  // packets, or packets slow to decode), new ones are dropped instead of piling up.
  auto forward = [inbound_rx, tx = player_tx, shared] {
    while (auto packet = inbound_rx->recv()) {
      if (shared->player_gone.load()) return;
      if (shared->queued_packets.load() >= kMaxPlayerPackets) continue;
      shared->queued_packets.fetch_add(1);
      if (!tx.send(PlayerCmd{PlayerCmd::Packet{std::move(*packet)}})) return;
    }
  };
  if (auto r = spawn_detached("", std::move(forward)); !r) {
    return fail(std::move(r.error()).context("start the live audio forwarder thread"));
  }
  std::unique_ptr<AudioEngine> engine(
      new AudioEngine(shared, std::move(player_tx), std::move(outbound), std::move(streams)));
  engine->open_playback();
  return engine;
}

AudioEngine::~AudioEngine() { shared_->quit.store(true); }

AudioEngine::CaptureRun::~CaptureRun() {
  if (stop) stop->store(true);
  stream.reset();
}

void AudioEngine::open_playback() {
  if (playback_) return;
  auto shared = shared_;
  auto opened = streams_->open_playback([shared](std::span<float> out) {
    std::unique_lock lock(shared->playback_mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      std::fill(out.begin(), out.end(), 0.0f);
      return;
    }
    for (float& s : out) s = shared->playback_ring.pop().value_or(0.0f);
  });
  if (!opened) {
    fmt::print(stderr, "WARN: no audio playback: {:#}\n", opened.error());
    return;
  }
  fmt::print("audio playback: {} backend\n", opened->backend);
  std::fflush(stdout);
  shared_->playback_open.store(true);
  playback_.emplace(std::move(opened->stream));
}

bool AudioEngine::ensure_capture() {
  if (capture_) return true;
  auto ring = audio::make_ring<float>(kRingSamples);
  auto& consumer = ring.second;
  auto opened = streams_->open_capture([producer = std::move(ring.first)](
                                           std::span<const float> in) mutable {
    producer.push_some(in);  // a full ring drops the rest: the callback never waits
  });
  if (!opened) {
    fmt::print(stderr, "WARN: microphone unavailable: {:#}\n", opened.error());
    return false;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto recorder = std::make_shared<Recorder>(
      Recorder{std::move(consumer), stop, shared_, outbound_});
  if (auto r = spawn_detached("", [recorder] { recorder->run(); }); !r) {
    fmt::print(stderr, "WARN: microphone unavailable: {:#}\n",
               std::move(r.error()).context("start the recorder thread"));
    return false;
  }
  fmt::print("audio capture: {} backend (opened on demand)\n", opened->backend);
  std::fflush(stdout);
  capture_.emplace(std::move(stop), std::move(opened->stream));
  return true;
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
  fmt::print("audio capture: closed (idle)\n");
  std::fflush(stdout);
}

}  // namespace mirvel::client
