// Opening the client's two streams, the microphone and the speakers: on PipeWire when a daemon
// answers, otherwise straight on ALSA. Either way the callbacks see blocks of mono 32-bit float
// samples at 48 kHz.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

namespace detail {
// Who feeds the engine's callback of a stream opened on ALSA while a PipeWire stream waits for a
// link beside it: ALSA until PipeWire first asks for samples, PipeWire from then on. Both device
// threads take their turn with a try-lock, so that they never call the callback at once (a
// capture ring has one producer) and never wait for each other.
struct Handover {
  std::atomic<bool> pipewire{false};
  std::mutex turn;
  // The opener's memory that PipeWire did not stream in this direction; cleared when it does.
  std::shared_ptr<std::atomic<bool>> slow;
};
}  // namespace detail

// An open stream; dropping it closes the stream.
class StreamHandle {
 public:
  explicit StreamHandle(backend_pw::PwStream s) : stream_(std::move(s)) {}
  explicit StreamHandle(std::unique_ptr<alsa::Stream> s) : stream_(std::move(s)) {}
  // ALSA now, and PipeWire as soon as something links the waiting stream.
  StreamHandle(std::unique_ptr<alsa::Stream> now, backend_pw::PwStream waiting,
               std::shared_ptr<detail::Handover> handover)
      : stream_(Pair{std::move(now), std::move(waiting), std::move(handover)}) {}
  // PipeWire alone.
  bool is_pipewire() const { return std::holds_alternative<backend_pw::PwStream>(stream_); }
  // The backend that moves the samples now: kPipeWireBackend or kAlsaBackend.
  std::string_view backend() const;
  // The device went away (unplugged, its sound server gone): nothing will move on this stream
  // again, and another must be opened.
  bool lost() const;
  // Samples go nowhere: ALSA's null plugin, or a PipeWire stream that nothing links yet.
  bool silent() const;
  // Hands over the ALSA stream that PipeWire has taken over from, for the caller to close
  // (closing waits for the stream's thread); none when there is none.
  std::unique_ptr<alsa::Stream> settle();

 private:
  struct Pair {
    std::unique_ptr<alsa::Stream> alsa;  // none once PipeWire took over
    backend_pw::PwStream pipewire;
    std::shared_ptr<detail::Handover> handover;
  };
  std::variant<backend_pw::PwStream, std::unique_ptr<alsa::Stream>, Pair> stream_;
};

struct OpenStream {
  StreamHandle stream;
  std::string_view backend;  // kPipeWireBackend or kAlsaBackend
};

// Opens the client's streams: on PipeWire when a daemon answers and the stream comes to stream
// within the set-up time; otherwise on ALSA. A PipeWire stream that nothing linked in that time
// (PipeWire alone, or a session manager that links late, as at a machine's start) is not given
// up: it stays beside the ALSA stream and takes over as soon as it is linked. Where PipeWire did
// not stream in time, the opener remembers it for the run, per direction, and later openings
// start on ALSA at once, again with a PipeWire stream beside it; the first one that streams
// clears the memory. So no opening waits for PipeWire twice while ALSA can stand in for it, and
// PipeWire is never given up.
class Opener {
 public:
  Result<OpenStream> capture(CaptureCallback callback);
  Result<OpenStream> playback(PlaybackCallback callback);

 private:
  std::shared_ptr<std::atomic<bool>> slow_capture_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> slow_playback_ = std::make_shared<std::atomic<bool>>(false);
};

// One opening each, by an opener of their own (nothing remembered). The ALSA failure is returned
// when neither backend opens.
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
