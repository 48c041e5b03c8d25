#include "audio/io.h"

#include <cstdio>

#include <fmt/format.h>

#include "audio/recording.h"

namespace mirvel::audio::io {

namespace {

constexpr size_t kCaptureReserve = 4096;
constexpr size_t kQueueReserve = 2048;

template <class Build>
Result<std::unique_ptr<alsa::Stream>> start_alsa(alsa::Host& host, alsa::Direction d,
                                                 Build build) {
  auto opened = device::open(host, d);
  if (!opened) return fail(opened.error());
  auto stream = build(*opened);
  if (!stream) return fail(stream.error());
  if (auto r = (*stream)->play(); !r) return fail(r.error());
  return stream;
}

}  // namespace

CaptureConverter::CaptureConverter(uint16_t channels, uint32_t device_rate,
                                   CaptureCallback callback)
    : channels_(channels),
      resampler_(static_cast<double>(device_rate) / kSampleRate),
      callback_(std::move(callback)) {
  mono_.reserve(kCaptureReserve);
  resampled_.reserve(kCaptureReserve);
}

void CaptureConverter::operator()(std::span<const float> interleaved) {
  mono_.clear();
  if (channels_ > 1) {
    for (size_t i = 0; i + channels_ <= interleaved.size(); i += channels_) {
      float sum = 0;
      for (size_t c = 0; c < channels_; ++c) sum += interleaved[i + c];
      mono_.push_back(sum / static_cast<float>(channels_));
    }
  } else {
    mono_.assign(interleaved.begin(), interleaved.end());
  }
  resampled_.clear();
  resampler_.process(mono_, resampled_);
  if (!resampled_.empty()) callback_(std::span<const float>(resampled_));
}

PlaybackConverter::PlaybackConverter(uint16_t channels, uint32_t device_rate,
                                     PlaybackCallback callback)
    : block_(kFrameSamples),
      // A device that reports no channels still gets every sample.
      channels_(channels == 0 ? 1 : channels),
      resampler_(static_cast<double>(kSampleRate) / device_rate),
      callback_(std::move(callback)) {
  queue_.reserve(kQueueReserve);
  resampled_.reserve(kQueueReserve);
}

void PlaybackConverter::operator()(std::span<float> interleaved) {
  const size_t frames = interleaved.size() / channels_;
  while (queued() < frames) {
    std::fill(block_.begin(), block_.end(), 0.0f);
    callback_(std::span<float>(block_));
    resampled_.clear();
    resampler_.process(block_, resampled_);
    if (resampled_.empty()) break;
    queue_.insert(queue_.end(), resampled_.begin(), resampled_.end());
  }
  for (size_t i = 0; i < interleaved.size(); i += channels_) {
    float s = 0.0f;
    if (head_ < queue_.size()) s = queue_[head_++];
    size_t end = std::min(interleaved.size(), i + channels_);
    std::fill(interleaved.begin() + static_cast<ptrdiff_t>(i),
              interleaved.begin() + static_cast<ptrdiff_t>(end), s);
  }
  // Moves what is left to the front; no allocation.
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(head_));
  head_ = 0;
}

Result<std::unique_ptr<alsa::Stream>> alsa_capture(alsa::Host& host, CaptureCallback callback) {
  return start_alsa(host, alsa::Direction::Capture, [&](const device::OpenedDevice& o) {
    return host.build_input(
        o.device, o.config, CaptureConverter(o.config.channels, o.config.rate, std::move(callback)),
        [](std::string_view e) {
          fmt::print(stderr, "audio input stream error: {}\n", e);
        });
  });
}

Result<std::unique_ptr<alsa::Stream>> alsa_playback(alsa::Host& host, PlaybackCallback callback) {
  return start_alsa(host, alsa::Direction::Playback, [&](const device::OpenedDevice& o) {
    return host.build_output(
        o.device, o.config,
        PlaybackConverter(o.config.channels, o.config.rate, std::move(callback)),
        [](std::string_view e) {
          fmt::print(stderr, "audio output stream error: {}\n", e);
        });
  });
}

Result<std::unique_ptr<alsa::Stream>> alsa_capture(CaptureCallback callback) {
  return alsa_capture(alsa::system_host(), std::move(callback));
}

Result<std::unique_ptr<alsa::Stream>> alsa_playback(PlaybackCallback callback) {
  return alsa_playback(alsa::system_host(), std::move(callback));
}

namespace {

// PipeWire when a daemon answers and the stream really streams; ALSA otherwise, as when no
// daemon runs. A PipeWire stream that nothing links to a device would play into nowhere.
template <class Callback, class OpenPw, class OpenAlsa>
Result<OpenStream> open_either(std::string_view what, Callback callback, OpenPw open_pw,
                               OpenAlsa open_alsa) {
  if (backend_pw::available()) {
    auto s = open_pw(callback);
    if (s) return OpenStream{StreamHandle(std::move(*s)), kPipeWireBackend};
    fmt::print(stderr, "WARN: pipewire {} unavailable, trying ALSA: {:#}\n", what, s.error());
  }
  auto s = open_alsa(std::move(callback));
  if (!s) return fail(s.error());
  return OpenStream{StreamHandle(std::move(*s)), kAlsaBackend};
}

}  // namespace

Result<OpenStream> open_capture(CaptureCallback callback) {
  return open_either(
      "capture", std::move(callback), [](CaptureCallback cb) { return backend_pw::capture(cb); },
      [](CaptureCallback cb) { return alsa_capture(std::move(cb)); });
}

Result<OpenStream> open_playback(PlaybackCallback callback) {
  return open_either(
      "playback", std::move(callback), [](PlaybackCallback cb) { return backend_pw::playback(cb); },
      [](PlaybackCallback cb) { return alsa_playback(std::move(cb)); });
}

}  // namespace mirvel::audio::io
