#include "audio/alsa.h"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace mirvel::audio::alsa {

namespace {

using Clock = std::chrono::steady_clock;

// How far a stream may run ahead of the wall clock before its thread waits. A sound card never
// runs ahead by more than its buffer; plugins such as "null" accept and deliver samples as fast
// as they are asked, and without this a stream on one would spin a core for ever. A card whose
// clock runs fast drifts by well under a second an hour, and an underrun re-anchors the clock.
constexpr auto kMaxAhead = std::chrono::seconds(1);
// How long the stream thread waits for the device before it looks at its stop flag again.
constexpr int kWaitMs = 100;
// A period when the caller names none: 10 ms, the most one output quantum should add to the
// delay of live talk.
constexpr uint32_t kDefaultPeriodsPerSecond = 100;
// Periods in a capture buffer: room there adds no delay, only tolerance of a late read.
constexpr snd_pcm_uframes_t kCapturePeriods = 4;
// What an output buffer holds is played before anything written later: at most about this
// much, in whole periods, and never fewer than two (one playing while the next is written).
constexpr snd_pcm_uframes_t kOutputBufferMs = 30;
constexpr snd_pcm_uframes_t kMinOutputPeriods = 2;
constexpr snd_pcm_uframes_t kMaxOutputPeriods = 4;

Error alsa_error(int err, std::string context) {
  return Error(snd_strerror(err)).context(std::move(context));
}

// alsa-lib prints its own complaints (unknown PCMs, missing cards) to standard error while the
// chooser probes devices that are expected to fail; the failures are reported through results.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

Result<PcmPtr> open_pcm(const Device& device, Direction d) {
  if (!device.name) return fail("device has no name");
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, device.name->c_str(),
                         d == Direction::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                         SND_PCM_NONBLOCK);
  if (err < 0) return fail(alsa_error(err, fmt::format("open PCM \"{}\"", *device.name)));
  return PcmPtr(pcm);
}

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
struct SwParamsFree {
  void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};

class AlsaStream final : public Stream {
 public:
  AlsaStream(PcmPtr pcm, Direction d, uint16_t channels, uint32_t rate, snd_pcm_uframes_t period,
             InputCallback input, OutputCallback output, ErrorCallback error)
      : pcm_(std::move(pcm)),
        direction_(d),
        channels_(channels),
        rate_(rate),
        period_(period),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)) {}

  ~AlsaStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    snd_pcm_drop(pcm_.get());
  }

  bool lost() const override { return lost_.load(); }
  bool silent() const override { return snd_pcm_type(pcm_.get()) == SND_PCM_TYPE_NULL; }

  Result<void> play() override {
    if (thread_.joinable()) return {};
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(Error(e.what()).context("start audio stream thread"));
    }
    return {};
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(),
                       direction_ == Direction::Capture ? "alsa-capture" : "alsa-playback");
    std::vector<float> block(period_ * channels_);
    if (direction_ == Direction::Capture) {
      int err = snd_pcm_start(pcm_.get());
      if (err < 0) report(err);
    }
    anchor_ = Clock::now();
    while (!stop_.load(std::memory_order_relaxed)) {
      if (lost_.load()) {
        // Nothing will move on this device again; its owner opens another.
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
        continue;
      }
      int ready = snd_pcm_wait(pcm_.get(), kWaitMs);
      if (ready < 0) {
        recover(ready);
        continue;
      }
      if (ready == 0) continue;
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
      if (avail < 0) {
        recover(static_cast<int>(avail));
        continue;
      }
      while (avail >= static_cast<snd_pcm_sframes_t>(period_) && !stop_.load()) {
        snd_pcm_sframes_t done = direction_ == Direction::Capture ? read_period(block)
                                                                  : write_period(block);
        if (done <= 0) break;
        avail -= done;
        pace(static_cast<uint64_t>(done));
      }
    }
  }

  snd_pcm_sframes_t read_period(std::vector<float>& block) {
    snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), block.data(), period_);
    if (n == -EAGAIN) return 0;
    if (n < 0) {
      recover(static_cast<int>(n));
      return 0;
    }
    last_error_ = 0;
    input_(std::span<const float>(block.data(), static_cast<size_t>(n) * channels_));
    return n;
  }

  // An underrun loses nothing the engine handed over: once the stream is prepared again, the
  // rest of the period goes to the card. What waited in the engine meanwhile is bounded by its
  // rings, so live talk comes out at most that much late, and catches up as its player drops
  // what falls behind. Only a device that is gone drops the period.
  snd_pcm_sframes_t write_period(std::vector<float>& block) {
    output_(std::span<float>(block));
    snd_pcm_uframes_t written = 0;
    while (written < period_ && !stop_.load(std::memory_order_relaxed)) {
      snd_pcm_sframes_t n =
          snd_pcm_writei(pcm_.get(), block.data() + written * channels_, period_ - written);
      if (n == -EAGAIN) {
        snd_pcm_wait(pcm_.get(), kWaitMs);
        continue;
      }
      if (n < 0) {
        if (!recover(static_cast<int>(n))) break;
        continue;
      }
      written += static_cast<snd_pcm_uframes_t>(n);
    }
    if (written > 0) last_error_ = 0;
    return static_cast<snd_pcm_sframes_t>(written);
  }

  // An underrun (or overrun) and a suspend are recovered from; anything else leaves the device
  // unusable, as an unplugged card does, and the stream is lost. True when it goes on.
  bool recover(int err) {
    report(err);
    anchor_ = Clock::now();
    frames_ = 0;
    const int again = snd_pcm_recover(pcm_.get(), err, 1);
    if (again == 0) {
      if (direction_ == Direction::Capture) snd_pcm_start(pcm_.get());
      return true;
    }
    report(again);  // what keeps it from going on: the device is gone
    lost_.store(true);
    return false;
  }

  // One line per kind of failure until the stream works again, not one per period.
  void report(int err) {
    if (err == last_error_) return;
    last_error_ = err;
    error_(snd_strerror(err));
  }

  void pace(uint64_t frames) {
    frames_ += frames;
    auto media = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames_) / rate_));
    auto ahead = media - (Clock::now() - anchor_);
    if (ahead > kMaxAhead) {
      std::this_thread::sleep_for(
          std::chrono::duration<double>(static_cast<double>(period_) / rate_));
    }
  }

  PcmPtr pcm_;
  Direction direction_;
  uint16_t channels_;
  uint32_t rate_;
  snd_pcm_uframes_t period_;
  InputCallback input_;
  OutputCallback output_;
  ErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> lost_{false};
  std::thread thread_;
  // Owned by the stream thread.
  Clock::time_point anchor_;
  uint64_t frames_ = 0;
  int last_error_ = 0;
};

snd_pcm_uframes_t buffer_periods(Direction d, uint32_t rate, snd_pcm_uframes_t period) {
  if (d == Direction::Capture) return kCapturePeriods;
  const snd_pcm_uframes_t target = static_cast<snd_pcm_uframes_t>(rate) * kOutputBufferMs / 1000;
  return std::clamp<snd_pcm_uframes_t>((target + period - 1) / period, kMinOutputPeriods,
                                       kMaxOutputPeriods);
}

Result<std::unique_ptr<Stream>> build(const Device& device, Direction d, const StreamConfig& config,
                                      InputCallback input, OutputCallback output,
                                      ErrorCallback error) {
  auto pcm = open_pcm(device, d);
  if (!pcm) return fail(pcm.error());
  snd_pcm_t* p = pcm->get();
  snd_pcm_hw_params_t* hw_raw = nullptr;
  if (int err = snd_pcm_hw_params_malloc(&hw_raw); err < 0)
    return fail(alsa_error(err, "hw params"));
  std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(hw_raw);
  snd_pcm_uframes_t period =
      config.buffer_frames.value_or(std::max<uint32_t>(config.rate / kDefaultPeriodsPerSecond, 1));
  snd_pcm_uframes_t buffer = period * buffer_periods(d, config.rate, period);
  // Each step runs only while the ones before it succeeded; the first failure is kept.
  Error failure;
  bool ok = true;
  auto check = [&](int e, const char* what) {
    if (ok && e < 0) {
      ok = false;
      failure = alsa_error(e, what);
    }
    return ok;
  };
  check(snd_pcm_hw_params_any(p, hw.get()), "read hardware parameters") &&
      check(snd_pcm_hw_params_set_access(p, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED),
            "interleaved access") &&
      check(snd_pcm_hw_params_set_format(p, hw.get(), SND_PCM_FORMAT_FLOAT_LE),
            "32-bit float samples") &&
      check(snd_pcm_hw_params_set_channels(p, hw.get(), config.channels), "channel count") &&
      check(snd_pcm_hw_params_set_rate(p, hw.get(), config.rate, 0), "sample rate") &&
      check(snd_pcm_hw_params_set_period_size_near(p, hw.get(), &period, nullptr), "period size") &&
      check(snd_pcm_hw_params_set_buffer_size_near(p, hw.get(), &buffer), "buffer size") &&
      check(snd_pcm_hw_params(p, hw.get()), "apply hardware parameters");
  if (!ok) return fail(std::move(failure));
  if (config.buffer_frames && period != *config.buffer_frames) {
    return fail(Error::format("device has no period of {} frames (nearest {})",
                              *config.buffer_frames, period));
  }
  snd_pcm_sw_params_t* sw_raw = nullptr;
  if (int e = snd_pcm_sw_params_malloc(&sw_raw); e < 0) return fail(alsa_error(e, "sw params"));
  std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree> sw(sw_raw);
  snd_pcm_uframes_t threshold = d == Direction::Playback ? buffer / period * period : 1;
  check(snd_pcm_sw_params_current(p, sw.get()), "read software parameters") &&
      check(snd_pcm_sw_params_set_avail_min(p, sw.get(), period), "wake-up threshold") &&
      check(snd_pcm_sw_params_set_start_threshold(p, sw.get(), threshold), "start threshold") &&
      check(snd_pcm_sw_params(p, sw.get()), "apply software parameters");
  if (!ok) return fail(std::move(failure));
  return std::unique_ptr<Stream>(std::make_unique<AlsaStream>(std::move(*pcm), d, config.channels,
                                                              config.rate, period, std::move(input),
                                                              std::move(output), std::move(error)));
}

class SystemHost final : public Host {
 public:
  SystemHost() { snd_lib_error_set_handler(quiet_alsa); }

  std::optional<Device> default_device(Direction) override { return Device{"default"}; }

  std::vector<Device> devices(Direction d) override {
    std::vector<Device> out;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return out;
    const char* wanted = d == Direction::Capture ? "Input" : "Output";
    for (void** h = hints; *h != nullptr; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      // A hint without IOID offers both directions.
      if (ioid == nullptr || std::string_view(ioid) == wanted) {
        out.push_back(Device{name ? std::optional<std::string>(name) : std::nullopt});
      }
      free(name);
      free(ioid);
    }
    snd_device_name_free_hint(hints);
    return out;
  }

  // Two channels when the device takes them, else its fewest; 48 kHz when it takes it, else
  // 44.1 kHz, else the rate nearest to 48 kHz.
  Result<DeviceConfig> default_config(const Device& device, Direction d) override {
    auto pcm = open_pcm(device, d);
    if (!pcm) return fail(pcm.error());
    snd_pcm_t* p = pcm->get();
    snd_pcm_hw_params_t* hw_raw = nullptr;
    if (int err = snd_pcm_hw_params_malloc(&hw_raw); err < 0)
      return fail(alsa_error(err, "hw params"));
    std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(hw_raw);
    if (int err = snd_pcm_hw_params_any(p, hw.get()); err < 0)
      return fail(alsa_error(err, "read hardware parameters"));
    DeviceConfig c;
    unsigned ch_min = 0;
    if (snd_pcm_hw_params_test_channels(p, hw.get(), 2) == 0) {
      c.channels = 2;
    } else if (snd_pcm_hw_params_get_channels_min(hw.get(), &ch_min) == 0) {
      c.channels = static_cast<uint16_t>(std::clamp(ch_min, 1u, 0xffffu));
    } else {
      return fail("device reports no channel count");
    }
    if (snd_pcm_hw_params_test_rate(p, hw.get(), 48000, 0) == 0) {
      c.rate = 48000;
    } else if (snd_pcm_hw_params_test_rate(p, hw.get(), 44100, 0) == 0) {
      c.rate = 44100;
    } else {
      unsigned rate = 48000;
      int dir = 0;
      if (int err = snd_pcm_hw_params_set_rate_near(p, hw.get(), &rate, &dir); err < 0)
        return fail(alsa_error(err, "device reports no sample rate"));
      c.rate = rate;
    }
    snd_pcm_uframes_t lo = 0, hi = 0;
    int dir = 0;
    if (snd_pcm_hw_params_get_period_size_min(hw.get(), &lo, &dir) == 0 &&
        snd_pcm_hw_params_get_period_size_max(hw.get(), &hi, &dir) == 0 && lo <= hi) {
      auto clamp32 = [](snd_pcm_uframes_t v) {
        return static_cast<uint32_t>(std::min<snd_pcm_uframes_t>(v, UINT32_MAX));
      };
      c.buffer = BufferRange{clamp32(lo), clamp32(hi)};
    }
    return c;
  }

  Result<std::unique_ptr<Stream>> build_input(const Device& device, const StreamConfig& config,
                                              InputCallback data, ErrorCallback error) override {
    return build(device, Direction::Capture, config, std::move(data), nullptr, std::move(error));
  }

  Result<std::unique_ptr<Stream>> build_output(const Device& device, const StreamConfig& config,
                                               OutputCallback data, ErrorCallback error) override {
    return build(device, Direction::Playback, config, nullptr, std::move(data), std::move(error));
  }
};

}  // namespace

std::string_view direction_name(Direction d) {
  return d == Direction::Capture ? "capture" : "playback";
}

Host& system_host() {
  static SystemHost host;
  return host;
}

}  // namespace mirvel::audio::alsa
