// A small audio device layer over alsa-lib: what the device chooser and the ALSA streams need,
// nothing more. It lists PCM devices for a direction, tells a device's default configuration,
// and runs 32-bit float interleaved streams whose data callback is called on a thread of the
// stream's own.
//
// The chooser talks to the layer through `Host`, so that its preferences can be checked without
// sound hardware; `system_host()` is the real one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace mirvel::audio::alsa {

enum class Direction { Capture, Playback };

// "capture" or "playback".
std::string_view direction_name(Direction d);

// A PCM device by its ALSA name; a device-name hint without a name has none.
struct Device {
  std::optional<std::string> name;
};

// The range of period sizes (frames handed to one callback) a device accepts.
struct BufferRange {
  uint32_t min = 0;
  uint32_t max = 0;
};

struct DeviceConfig {
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::optional<BufferRange> buffer;  // absent when the device does not say
};

struct StreamConfig {
  uint16_t channels = 1;
  uint32_t rate = 48000;
  // Frames per callback; absent for the layer's default (10 ms at the stream's rate).
  std::optional<uint32_t> buffer_frames;
  bool operator==(const StreamConfig&) const = default;
};

// Interleaved samples from the device, or a slice for the callback to fill.
using InputCallback = std::function<void(std::span<const float>)>;
using OutputCallback = std::function<void(std::span<float>)>;
// A problem met while the stream runs, as text; the stream goes on.
using ErrorCallback = std::function<void(std::string_view)>;

// A built stream. Nothing runs until `play`; dropping it stops its thread, waits for it and
// closes the device.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void> play() = 0;
  // The device failed in a way the stream cannot recover from (it was unplugged): nothing moves
  // on it any more. An underrun is not such a failure.
  virtual bool lost() const { return false; }
  // The device takes samples and plays them nowhere (ALSA's null plugin).
  virtual bool silent() const { return false; }
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::optional<Device> default_device(Direction d) = 0;
  // Every device that offers the direction, in ALSA's listing order.
  virtual std::vector<Device> devices(Direction d) = 0;
  virtual Result<DeviceConfig> default_config(const Device& device, Direction d) = 0;
  virtual Result<std::unique_ptr<Stream>> build_input(const Device& device,
                                                      const StreamConfig& config,
                                                      InputCallback data, ErrorCallback error) = 0;
  virtual Result<std::unique_ptr<Stream>> build_output(const Device& device,
                                                       const StreamConfig& config,
                                                       OutputCallback data,
                                                       ErrorCallback error) = 0;
};

// The host backed by alsa-lib; lives for the process.
Host& system_host();

}  // namespace mirvel::audio::alsa
