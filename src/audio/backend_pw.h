// The PipeWire backend: each stream runs on a thread of its own with its own PipeWire main loop;
// PipeWire calls the process handler on its real-time thread, which moves samples between
// PipeWire's buffers and the engine's callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"

struct spa_buffer;
struct pw_stream;

namespace mirvel::audio::backend_pw {

using CaptureCallback = std::function<void(std::span<const float>)>;
using PlaybackCallback = std::function<void(std::span<float>)>;
// The kind of callback also decides the stream's direction.
using Callback = std::variant<CaptureCallback, PlaybackCallback>;

namespace detail {
struct Link;
}

// A running stream. Dropping it asks the stream thread's main loop to quit and waits for the
// thread to end.
class PwStream {
 public:
  PwStream(std::shared_ptr<detail::Link> quit, std::thread thread);
  PwStream(PwStream&&) noexcept = default;
  PwStream& operator=(PwStream&&) noexcept;
  ~PwStream();

  // Samples move: something linked the stream to a device.
  bool streaming() const;
  // Waits at most `limit` for the stream to come to stream; true when it has.
  bool wait_streaming(std::chrono::milliseconds limit);
  // The stream failed, or the daemon went away, after it was set up: it will not stream again.
  bool lost() const;

 private:
  void close();
  std::shared_ptr<detail::Link> quit_;
  std::thread thread_;
};

// Whether a PipeWire daemon answers now; asked again at every stream opening.
bool available();

// A stream counts as open once it streams: one that stays paused (nothing links it to a device)
// is closed again after the set-up time-out and reported as failed.
Result<PwStream> capture(CaptureCallback callback);
Result<PwStream> playback(PlaybackCallback callback);
// `name` is "Capture" or "Playback"; it names the thread ("pw-capture") and the errors.
Result<PwStream> run(std::string_view name, Callback callback);
// A stream that is set up and connected, given at most `patience` (and no more than the set-up
// time-out) to come to stream: it is returned streaming or still waiting for a link, which a
// session manager may make later. A set-up that fails or does not finish in time is an error.
Result<PwStream> connect(std::string_view name, Callback callback,
                         std::chrono::milliseconds patience);

// The one format offered: mono 32-bit float at 48 kHz, as a serialised SPA object.
Result<std::vector<uint8_t>> format_pod();

// What the process handler works with, owned by the stream thread.
struct ProcessState {
  explicit ProcessState(Callback cb);
  Callback callback;
  std::vector<float> work;
  pw_stream* stream = nullptr;
  // The opener's answer, and what the stream's states tell its owner.
  std::shared_ptr<detail::Link> link;
};

// One buffer's worth of work, apart from dequeuing and queuing it back.
void process_playback(ProcessState& state, spa_buffer* buffer, uint64_t requested);
void process_capture(ProcessState& state, spa_buffer* buffer);

}  // namespace mirvel::audio::backend_pw
