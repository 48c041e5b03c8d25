// The PipeWire backend: each stream runs on a thread of its own with its own PipeWire main loop;
// PipeWire calls the process handler on its real-time thread, which moves samples between
// PipeWire's buffers and the engine's callback.
#pragma once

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

// The one format offered: mono 32-bit float at 48 kHz, as a serialised SPA object.
Result<std::vector<uint8_t>> format_pod();

// What the process handler works with, owned by the stream thread.
struct ProcessState {
  explicit ProcessState(Callback cb);
  Callback callback;
  std::vector<float> work;
  pw_stream* stream = nullptr;
  // The opener waiting for the stream to stream; none once it has its answer.
  std::shared_ptr<detail::Link> link;
};

// One buffer's worth of work, apart from dequeuing and queuing it back.
void process_playback(ProcessState& state, spa_buffer* buffer, uint64_t requested);
void process_capture(ProcessState& state, spa_buffer* buffer);

}  // namespace mirvel::audio::backend_pw
