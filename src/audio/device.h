// Choosing an ALSA device and configuration that really opens, and converting between the
// device's rate and the engine's 48 kHz.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/alsa.h"
#include "base/error.h"

namespace mirvel::audio::device {

using alsa::Direction;

struct OpenedDevice {
  alsa::Device device;
  std::string name;  // "<unnamed>" when the device has none
  alsa::StreamConfig config;
};

// Preference of a device name, lower first: the sound servers' own devices, then the defaults,
// then hardware; plugins that cannot serve a voice call come last.
uint8_t name_rank(std::string_view name);

// Finds the first device and configuration, in order of preference, that builds a 32-bit float
// stream in the direction. Nothing stays open: the probe streams are dropped before it returns.
Result<OpenedDevice> open(Direction d);
Result<OpenedDevice> open(alsa::Host& host, Direction d);

// Linear interpolation from one rate to another, block by block: a block's first output samples
// interpolate from the previous block's last sample, so the output does not depend on how the
// input was cut.
class Resampler {
 public:
  // `ratio` is input rate / output rate.
  explicit Resampler(double ratio) : ratio_(ratio) {}

  // Appends the converted samples to `out`.
  void process(std::span<const float> input, std::vector<float>& out);

  double ratio() const { return ratio_; }
  double pos() const { return pos_; }
  float last() const { return last_; }

 private:
  double ratio_;
  // Position in the next input block of the next output sample; -1 is the previous block's last
  // sample.
  double pos_ = 0;
  float last_ = 0;
};

}  // namespace mirvel::audio::device
