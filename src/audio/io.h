// Opening the client's two streams, the microphone and the speakers: on PipeWire when a daemon
// answers, otherwise straight on ALSA. Either way the callbacks see blocks of mono 32-bit float
// samples at 48 kHz.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/alsa.h"
#include "audio/backend_pw.h"
#include "audio/device.h"
#include "base/error.h"

namespace mirvel::audio::io {

using backend_pw::CaptureCallback;
using backend_pw::PlaybackCallback;

inline constexpr std::string_view kPipeWireBackend = "pipewire";
inline constexpr std::string_view kAlsaBackend = "alsa";

// An open stream; dropping it closes the stream.
class StreamHandle {
 public:
  explicit StreamHandle(backend_pw::PwStream s) : stream_(std::move(s)) {}
  explicit StreamHandle(std::unique_ptr<alsa::Stream> s) : stream_(std::move(s)) {}
  bool is_pipewire() const { return std::holds_alternative<backend_pw::PwStream>(stream_); }

 private:
  std::variant<backend_pw::PwStream, std::unique_ptr<alsa::Stream>> stream_;
};

struct OpenStream {
  StreamHandle stream;
  std::string_view backend;  // kPipeWireBackend or kAlsaBackend
};

// PipeWire when a daemon answers and the stream comes to stream within the set-up time;
// otherwise ALSA. The ALSA failure is returned when neither opens.
Result<OpenStream> open_capture(CaptureCallback callback);
Result<OpenStream> open_playback(PlaybackCallback callback);

// The ALSA streams: choose a device, build the stream with the chosen configuration, start it.
Result<std::unique_ptr<alsa::Stream>> alsa_capture(CaptureCallback callback);
Result<std::unique_ptr<alsa::Stream>> alsa_playback(PlaybackCallback callback);
Result<std::unique_ptr<alsa::Stream>> alsa_capture(alsa::Host& host, CaptureCallback callback);
Result<std::unique_ptr<alsa::Stream>> alsa_playback(alsa::Host& host, PlaybackCallback callback);

// The ALSA capture data callback: the device's interleaved samples, averaged to mono and
// resampled to 48 kHz, handed to the engine's callback.
class CaptureConverter {
 public:
  CaptureConverter(uint16_t channels, uint32_t device_rate, CaptureCallback callback);
  void operator()(std::span<const float> interleaved);

 private:
  std::vector<float> mono_;
  std::vector<float> resampled_;
  uint16_t channels_;
  device::Resampler resampler_;
  CaptureCallback callback_;
};

// The ALSA playback data callback: the engine's 48 kHz mono, resampled to the device's rate and
// written to every channel of each frame.
class PlaybackConverter {
 public:
  PlaybackConverter(uint16_t channels, uint32_t device_rate, PlaybackCallback callback);
  void operator()(std::span<float> interleaved);

 private:
  size_t queued() const { return queue_.size() - head_; }

  std::vector<float> block_;
  std::vector<float> queue_;  // samples from queue_[head_] on are waiting
  size_t head_ = 0;
  std::vector<float> resampled_;
  uint16_t channels_;
  device::Resampler resampler_;
  PlaybackCallback callback_;
};

}  // namespace mirvel::audio::io
