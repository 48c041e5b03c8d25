#include "audio/io.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <type_traits>

#include <fmt/format.h>

#include "audio/recording.h"
#include "base/overloaded.h"
#include "base/print.h"

namespace mirvel::audio::io {

namespace {

constexpr size_t kCaptureReserve = 4096;
constexpr size_t kQueueReserve = 2048;

template <class Build>
Result<std::unique_ptr<alsa::Stream>> start_alsa(alsa::Host& host, alsa::Direction d, Build build) {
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
      for (size_t c = 0; c < channels_; ++c)
        sum += interleaved[i + c];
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
        [](std::string_view e) { mirvel::print_to(stderr, "audio input stream error: {}\n", e); });
  });
}

Result<std::unique_ptr<alsa::Stream>> alsa_playback(alsa::Host& host, PlaybackCallback callback) {
  return start_alsa(host, alsa::Direction::Playback, [&](const device::OpenedDevice& o) {
    return host.build_output(
        o.device, o.config,
        PlaybackConverter(o.config.channels, o.config.rate, std::move(callback)),
        [](std::string_view e) { mirvel::print_to(stderr, "audio output stream error: {}\n", e); });
  });
}

Result<std::unique_ptr<alsa::Stream>> alsa_capture(CaptureCallback callback) {
  return alsa_capture(alsa::system_host(), std::move(callback));
}

Result<std::unique_ptr<alsa::Stream>> alsa_playback(PlaybackCallback callback) {
  return alsa_playback(alsa::system_host(), std::move(callback));
}

std::string_view StreamHandle::backend() const {
  if (is_pipewire()) return kPipeWireBackend;
  if (auto* p = std::get_if<Pair>(&stream_); p && p->handover->pipewire.load())
    return kPipeWireBackend;
  return kAlsaBackend;
}

bool StreamHandle::lost() const {
  return std::visit(Overloaded{
                        [](const backend_pw::PwStream& s) { return s.lost(); },
                        [](const std::unique_ptr<alsa::Stream>& s) { return s->lost(); },
                        [](const Pair& p) {
                          if (p.handover->pipewire.load()) return p.pipewire.lost();
                          // A waiting PipeWire stream whose daemon went away is no loss
                          // while ALSA plays.
                          return p.alsa->lost();
                        },
                    },
                    stream_);
}

bool StreamHandle::silent() const {
  return std::visit(
      Overloaded{
          [](const backend_pw::PwStream& s) { return !s.streaming(); },
          [](const std::unique_ptr<alsa::Stream>& s) { return s->silent(); },
          [](const Pair& p) { return !p.handover->pipewire.load() && p.alsa && p.alsa->silent(); },
      },
      stream_);
}

std::unique_ptr<alsa::Stream> StreamHandle::settle() {
  auto* p = std::get_if<Pair>(&stream_);
  if (!p || !p->handover->pipewire.load()) return nullptr;
  return std::move(p->alsa);
}

namespace {

using namespace std::chrono_literals;

// How long the first opening in a direction waits for PipeWire to bring the stream to stream:
// a session manager links a new stream within a fraction of this.
constexpr std::chrono::milliseconds kLinkPatience = 3s;

// The callback as one side of a handover calls it: only while it is that side's turn, and never
// while the other side is in it. A side whose turn it is not plays silence or drops what it got.
template <class Sample>
std::function<void(std::span<Sample>)> handed(std::shared_ptr<detail::Handover> h,
                                              std::function<void(std::span<Sample>)> callback,
                                              bool pipewire) {
  return [h = std::move(h), callback = std::move(callback), pipewire](std::span<Sample> s) {
    // PipeWire asks for samples only once it streams: its first call is the takeover.
    if (pipewire && !h->pipewire.load() && !h->pipewire.exchange(true)) h->slow->store(false);
    std::unique_lock turn(h->turn, std::try_to_lock);
    if (turn.owns_lock() && h->pipewire.load() == pipewire) {
      callback(s);
    } else if constexpr (!std::is_const_v<Sample>) {
      std::fill(s.begin(), s.end(), Sample{0});
    }
  };
}

template <class Sample, class OpenAlsa>
Result<OpenStream> open_either(std::string_view name, std::function<void(std::span<Sample>)> cb,
                               const std::shared_ptr<std::atomic<bool>>& slow, OpenAlsa open_alsa) {
  constexpr bool kPlayback = !std::is_const_v<Sample>;
  auto alsa_alone = [&]() -> Result<OpenStream> {
    auto s = open_alsa(cb);
    if (!s) return fail(s.error());
    return OpenStream{StreamHandle(std::move(*s)), kAlsaBackend};
  };
  if (!backend_pw::available()) return alsa_alone();
  auto handover = std::make_shared<detail::Handover>();
  handover->slow = slow;
  const bool was_slow = slow->load();
  auto pw =
      backend_pw::connect(name, handed<Sample>(handover, cb, true), was_slow ? 0ms : kLinkPatience);
  if (!pw) {
    mirvel::print_to(stderr, "WARN: pipewire {} unavailable, trying ALSA: {:#}\n",
                     kPlayback ? "playback" : "capture", pw.error());
    return alsa_alone();
  }
  if (pw->streaming()) {
    slow->store(false);
    return OpenStream{StreamHandle(std::move(*pw)), kPipeWireBackend};
  }
  if (!was_slow) {
    slow->store(true);
    mirvel::print_to(
        stderr,
        "WARN: pipewire {} stream setup timed out: nothing links it to a device yet; ALSA "
        "stands in until something does\n",
        name);
  }
  auto s = open_alsa(handed<Sample>(handover, cb, false));
  if (s) return OpenStream{StreamHandle(std::move(*s), std::move(*pw), handover), kAlsaBackend};
  // Nothing stands in for PipeWire: it is waited for after all, as the first time (a session
  // manager slow once must not leave a machine whose ALSA devices PipeWire holds without sound).
  if (was_slow && pw->wait_streaming(kLinkPatience)) {
    slow->store(false);
    return OpenStream{StreamHandle(std::move(*pw)), kPipeWireBackend};
  }
  // Speakers that wait for a link still play once it comes; a microphone that records nothing
  // meanwhile would only make empty recordings.
  if (kPlayback) return OpenStream{StreamHandle(std::move(*pw)), kPipeWireBackend};
  return fail(s.error());
}

}  // namespace

Result<OpenStream> Opener::capture(CaptureCallback callback) {
  return open_either<const float>("Capture", std::move(callback), slow_capture_,
                                  [](CaptureCallback cb) { return alsa_capture(std::move(cb)); });
}

Result<OpenStream> Opener::playback(PlaybackCallback callback) {
  return open_either<float>("Playback", std::move(callback), slow_playback_,
                            [](PlaybackCallback cb) { return alsa_playback(std::move(cb)); });
}

Result<OpenStream> open_capture(CaptureCallback callback) {
  return Opener().capture(std::move(callback));
}

Result<OpenStream> open_playback(PlaybackCallback callback) {
  return Opener().playback(std::move(callback));
}

}  // namespace mirvel::audio::io
