// A sound device the test plays, and talkers that speak steady tones: what the engine's tests and
// the live-talk benchmarks drive the audio engine with.
//
// The device hands the engine's callbacks to the test: `pull` asks the output for samples as a
// card would, `push` hands captured samples to the microphone's callback. `PacedOutput` pulls on
// a clock of its own, a quantum at a time, and keeps what it heard.
#pragma once

#include <opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <span>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "client/audio.h"

namespace mirvel::client::fake_audio {

class FakeDevice final : public StreamOpener, public std::enable_shared_from_this<FakeDevice> {
 public:
  std::atomic<bool> refuse_playback = false, refuse_capture = false;
  // Runs first in every opening of the speakers, on the opening thread: a sound server that
  // takes its time to answer.
  std::function<void()> before_playback_open;
  // The same for the microphone.
  std::function<void()> before_capture_open;

  Result<audio::io::OpenStream> open_capture(audio::io::CaptureCallback cb) override {
    if (before_capture_open) before_capture_open();
    if (refuse_capture) return fail("no microphone here");
    std::lock_guard g(mu_);
    capture_ = std::move(cb);
    ++captures_opened_;
    return open(true);
  }
  Result<audio::io::OpenStream> open_playback(audio::io::PlaybackCallback cb) override {
    if (before_playback_open) before_playback_open();
    if (refuse_playback) return fail("no speakers here");
    std::lock_guard g(mu_);
    playback_ = std::move(cb);
    playback_dead_ = false;
    ++playbacks_opened_;
    return open(false);
  }

  std::vector<float> pull(size_t n) {
    std::vector<float> out(n, -9.0f);
    std::lock_guard g(mu_);
    if (playback_ && !playback_dead_) playback_(out);
    return out;
  }
  // The speakers' stream stops for good without a word, as a sound server's stream whose
  // device went away: nothing is asked of it any more. A stream opened later plays.
  void kill_playback() {
    std::lock_guard g(mu_);
    playback_dead_ = true;
  }
  bool playback_open() {
    std::lock_guard g(mu_);
    return static_cast<bool>(playback_);
  }
  int playbacks_opened() {
    std::lock_guard g(mu_);
    return playbacks_opened_;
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
      if (capture)
        device->capture_ = nullptr;
      else
        device->playback_ = nullptr;
    }
    Result<void> play() override { return {}; }
    std::shared_ptr<FakeDevice> device;
    bool capture;
  };
  audio::io::OpenStream open(bool capture) {
    return {audio::io::StreamHandle(std::make_unique<Stream>(shared_from_this(), capture)), "fake"};
  }

  std::mutex mu_;
  audio::io::CaptureCallback capture_;
  audio::io::PlaybackCallback playback_;
  int captures_opened_ = 0;
  int playbacks_opened_ = 0;
  bool playback_dead_ = false;
};

// Pulls `quantum` samples from the device every quantum's worth of time, starting `phase` into
// its first quantum, and keeps everything it pulled, with the time of each pull.
class PacedOutput {
 public:
  PacedOutput(std::shared_ptr<FakeDevice> device, size_t quantum = 960,
              std::chrono::nanoseconds phase = {})
      : device_(std::move(device)), quantum_(quantum) {
    thread_ = std::thread([this, phase] { run(phase); });
  }
  ~PacedOutput() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // While held the device takes nothing, as a stalled sound server would.
  void hold(bool on) { held_ = on; }

  std::vector<float> heard() {
    std::lock_guard g(mu_);
    return heard_;
  }
  // The time at which sample `i` of `heard()` was pulled.
  std::chrono::steady_clock::time_point pulled_at(size_t i) {
    std::lock_guard g(mu_);
    return times_.at(i / quantum_);
  }
  size_t pulls() {
    std::lock_guard g(mu_);
    return times_.size();
  }

 private:
  void run(std::chrono::nanoseconds phase) {
    using Clock = std::chrono::steady_clock;
    favour_this_thread();  // it stands for a sound server's real-time thread
    const auto period = std::chrono::nanoseconds(quantum_ * 1'000'000'000 / 48000);
    auto next = Clock::now() + phase;
    while (!stop_) {
      std::this_thread::sleep_until(next);
      next += period;
      if (held_) continue;
      auto block = device_->pull(quantum_);
      const auto at = Clock::now();
      std::lock_guard g(mu_);
      heard_.insert(heard_.end(), block.begin(), block.end());
      times_.push_back(at);
    }
  }

  std::shared_ptr<FakeDevice> device_;
  size_t quantum_;
  std::atomic<bool> stop_{false}, held_{false};
  std::mutex mu_;
  std::vector<float> heard_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::thread thread_;
};

// A talker's encoder: live packets of a sine, as the recorder makes them (VoIP, 24 kb/s, 20 ms
// frames), numbered from `first_seq`. A steady tone, or one that steps through `hz` a packet at
// a time, so that the order in which packets were played can be heard.
class ToneTalker {
 public:
  ToneTalker(PeerId src, double hz, float amplitude, uint64_t first_seq = 0)
      : ToneTalker(src, std::vector<double>{hz}, amplitude, first_seq) {}
  ToneTalker(PeerId src, std::vector<double> hz, float amplitude, uint64_t first_seq = 0)
      : src_(src), hz_(std::move(hz)), amplitude_(amplitude), seq_(first_seq) {
    int err = 0;
    enc_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(24000));
  }
  ~ToneTalker() { opus_encoder_destroy(enc_); }
  ToneTalker(const ToneTalker&) = delete;
  ToneTalker& operator=(const ToneTalker&) = delete;

  LivePacket next() {
    std::vector<float> pcm(960);
    const double hz = hz_[frames_++ % hz_.size()];
    for (auto& s : pcm) {
      s = amplitude_ * static_cast<float>(std::sin(phase_));
      phase_ += 2 * std::numbers::pi * hz / 48000.0;
    }
    std::vector<uint8_t> out(4000);
    int n = opus_encode_float(enc_, pcm.data(), 960, out.data(), 4000);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return LivePacket{src_, seq_++, std::move(out)};
  }

 private:
  PeerId src_;
  std::vector<double> hz_;
  float amplitude_;
  uint64_t seq_;
  size_t frames_ = 0;
  double phase_ = 0;
  OpusEncoder* enc_ = nullptr;
};

// The amplitude of the `hz` component of a block (a single-bin Fourier transform).
inline double tone_amplitude(std::span<const float> block, double hz) {
  std::complex<double> sum = 0;
  const double w = 2 * std::numbers::pi * hz / 48000.0;
  for (size_t n = 0; n < block.size(); ++n)
    sum += static_cast<double>(block[n]) * std::polar(1.0, -w * static_cast<double>(n));
  return 2 * std::abs(sum) / static_cast<double>(block.size());
}

// Splits `samples` into 100 ms blocks and tells, per block, whether a tone of each of `hz` at
// `amplitude` is heard: at least `least` of its amplitude, the tones making at least `purity` of
// the block's power, so that a garbled tone does not count.
inline std::vector<bool> heard_blocks(std::span<const float> samples, std::span<const double> hz,
                                      double amplitude, double least = 0.5, double purity = 0.7) {
  std::vector<bool> out;
  constexpr size_t kBlock = 4800;
  for (size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
    auto block = samples.subspan(at, kBlock);
    bool all = true;
    double tones = 0;
    for (double f : hz) {
      const double a = tone_amplitude(block, f);
      tones += a * a / 2;
      all = all && a >= amplitude * least;
    }
    double power = 0;
    for (float s : block)
      power += static_cast<double>(s) * s;
    power /= kBlock;
    out.push_back(all && tones >= purity * power);
  }
  return out;
}

inline double fraction(const std::vector<bool>& v) {
  if (v.empty()) return 0;
  return static_cast<double>(std::count(v.begin(), v.end(), true)) / static_cast<double>(v.size());
}

// The samples from the first one louder than `floor` on, and the index of that first one.
inline std::pair<size_t, std::span<const float>> from_onset(std::span<const float> samples,
                                                            float floor = 0.05f) {
  size_t i = 0;
  while (i < samples.size() && std::abs(samples[i]) < floor)
    ++i;
  return {i, samples.subspan(i)};
}

// The tones of `hz` heard one after another: 10 ms windows every 5 ms are each given the
// strongest of the tones (none when all are faint), and repeats are merged. A tone that steps
// through `hz` in order shows as 0, 1, 2, ... round and round.
inline std::vector<size_t> tone_runs(std::span<const float> samples, std::span<const double> hz,
                                     double faint) {
  std::vector<size_t> runs;
  for (size_t at = 0; at + 480 <= samples.size(); at += 240) {
    auto window = samples.subspan(at, 480);
    size_t best = hz.size();
    double loudest = faint;
    for (size_t i = 0; i < hz.size(); ++i) {
      const double a = tone_amplitude(window, hz[i]);
      if (a > loudest) {
        loudest = a;
        best = i;
      }
    }
    if (best == hz.size()) continue;
    if (runs.empty() || runs.back() != best) runs.push_back(best);
  }
  return runs;
}

// How often a run is not the one after its predecessor, round and round `n`.
inline size_t order_breaks(const std::vector<size_t>& runs, size_t n) {
  size_t breaks = 0;
  for (size_t i = 1; i < runs.size(); ++i)
    if (runs[i] != (runs[i - 1] + 1) % n) ++breaks;
  return breaks;
}

}  // namespace mirvel::client::fake_audio
