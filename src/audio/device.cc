/*
 * Picks an audio device and configuration that actually builds, and resamples between the device's
 * rate and the engine's. `open` gathers candidates from the host's default device and its device
 * list, then orders them by `name_rank`. For each candidate, `configs_to_try` derives
 * configurations from the device's defaults, and `probe` builds a stream for each one without ever
 * playing it, dropping it at once. The first configuration that builds is returned. `Resampler`
 * keeps its read position and last sample between calls, so blocks must be passed in their order.
 */
#include "audio/device.h"

#include "base/print.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

namespace mirvel::audio::device {

namespace {

constexpr uint32_t kEngineRate = 48000;
// Short enough for a voice call, and accepted by nearly every device.
constexpr uint32_t kFixedBufferFrames = 256;

// Lower rank is preferred; see `name_rank`.
struct Candidate {
  uint8_t rank;
  alsa::Device device;
};

// The configurations worth trying on a device, most wanted first: mono at the engine's rate
// needs no conversion at all. A device whose range of periods takes the fixed size is tried with
// it first, then with its own: some devices offer only a few sizes between the ends of their
// range.
std::vector<alsa::StreamConfig> configs_to_try(const Result<alsa::DeviceConfig>& defaults) {
  // Without the device's defaults, only mono at the engine's rate with the layer's default period
  // is tried.
  if (!defaults) return {{1, kEngineRate, std::nullopt}};
  std::optional<uint32_t> buffer;
  if (defaults->buffer && defaults->buffer->min <= kFixedBufferFrames &&
      kFixedBufferFrames <= defaults->buffer->max) {
    buffer = kFixedBufferFrames;
  }
  // Example: a stereo 44100 Hz device with periods from 64 to 4096 gives mono/48000, stereo/48000
  // and stereo/44100, each first with 256 frames and then without, six configurations in all.
  std::vector<std::pair<uint16_t, uint32_t>> formats{{1, kEngineRate}};
  if (defaults->channels != 1) formats.emplace_back(defaults->channels, kEngineRate);
  if (defaults->rate != kEngineRate) formats.emplace_back(defaults->channels, defaults->rate);
  std::vector<alsa::StreamConfig> out;
  for (auto [channels, rate] : formats) {
    out.push_back({channels, rate, buffer});
    if (buffer) out.push_back({channels, rate, std::nullopt});
  }
  return out;
}

Result<void> probe(alsa::Host& host, const alsa::Device& device, Direction d,
                   const alsa::StreamConfig& config) {
  auto ignore = [](std::string_view) {};
  // The no-op callbacks never run because the stream is never played; the stream is dropped on
  // return, which closes the device.
  auto stream = d == Direction::Capture ? host.build_input(
                                              device, config, [](std::span<const float>) {}, ignore)
                                        : host.build_output(
                                              device, config, [](std::span<float>) {}, ignore);
  if (!stream) return fail(stream.error());
  return {};
}

}  // namespace

uint8_t name_rank(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kPlugins = {
      "null", "speex", "upmix", "lavrate", "vdownmix", "speexrate", "samplerate"};
  if (name == "pipewire") return 0;
  if (name == "default") return 1;
  if (name == "pulse") return 2;
  // Checked before the prefix tests so plugin names keep rank 9; for example "default:CARD=x" gets
  // 3 and "hw:0" gets 5.
  if (std::find(kPlugins.begin(), kPlugins.end(), name) != kPlugins.end()) return 9;
  if (name.starts_with("default:")) return 3;
  if (name.starts_with("sysdefault")) return 4;
  return 5;
}

Result<OpenedDevice> open(Direction d) {
  return open(alsa::system_host(), d);
}

Result<OpenedDevice> open(alsa::Host& host, Direction d) {
  std::vector<Candidate> candidates;
  // The default goes in first, so the stable sort keeps it ahead of listed devices of equal rank;
  // otherwise the listing order holds.
  if (auto def = host.default_device(d)) {
    candidates.push_back({name_rank(def->name.value_or("")), std::move(*def)});
  }
  for (auto& dev : host.devices(d)) {
    std::string name = dev.name.value_or("");
    // Unnamed devices compare as the empty name, so only the first of them is kept.
    bool listed = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
      return c.device.name.value_or("") == name;
    });
    if (!listed) candidates.push_back({name_rank(name), std::move(dev)});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });

  // Counts configurations probed across all candidates, for the error message.
  size_t tried = 0;
  for (auto& c : candidates) {
    for (const auto& config : configs_to_try(host.default_config(c.device, d))) {
      ++tried;
      if (!probe(host, c.device, d, config)) continue;
      std::string name = c.device.name.value_or("<unnamed>");
      mirvel::print_to(stdout, "audio {}: {} (ch={} rate={})\n", alsa::direction_name(d), name,
                       config.channels, config.rate);
      std::fflush(stdout);
      return OpenedDevice{std::move(c.device), std::move(name), config};
    }
  }
  return fail(Error::format(
      "no usable audio {} device ({} candidate(s), {} config(s) tried; f32 streams only — is "
      "pipewire/pulse running?)",
      alsa::direction_name(d), candidates.size(), tried));
}

void Resampler::process(std::span<const float> input, std::vector<float>& out) {
  if (input.empty()) return;
  if (ratio_ == 1.0) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  const auto n = static_cast<double>(input.size());
  double p = pos_;
  // Stops when the next output would need input[n], so p ends at n-1 or beyond and the carried
  // position stays at -1 or above.
  while (std::floor(p) + 1 < n) {
    const double fi0 = std::floor(p);
    const auto i0 = static_cast<ptrdiff_t>(fi0);
    const double s0 = i0 < 0 ? last_ : input[static_cast<size_t>(i0)];
    const double s1 = input[static_cast<size_t>(i0 + 1)];
    out.push_back(static_cast<float>(s0 + (s1 - s0) * (p - fi0)));
    p += ratio_;
  }
  // Example: ratio 0.5 over four samples outputs at 0, 0.5 … 2.5; p ends at 3, so pos_ becomes -1
  // and the next block starts between last_ and its first sample.
  pos_ = p - n;
  last_ = input.back();
}

}  // namespace mirvel::audio::device
