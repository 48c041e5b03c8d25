#include "audio/backend_pw.h"

#include "base/print.h"

#include <pipewire/pipewire.h>
#include <pthread.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace mirvel::audio::backend_pw {

static_assert(std::endian::native == std::endian::little,
              "samples are copied to PipeWire's buffers as little-endian floats");

namespace {

// PipeWire's loop macros expand to GNU statement expressions; they are kept to these three.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif
spa_source* add_event(pw_loop* loop, spa_source_event_func_t func, void* data) {
  return pw_loop_add_event(loop, func, data);
}
void signal_event(pw_loop* loop, spa_source* source) {
  pw_loop_signal_event(loop, source);
}
void destroy_source(pw_loop* loop, spa_source* source) {
  pw_loop_destroy_source(loop, source);
}
#pragma GCC diagnostic pop

}  // namespace

namespace detail {

// The ready answer and the quit wake-up between the opener and a stream thread.
struct Link {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> ready;  // the thread's set-up outcome
  bool connected = false;             // set up, and its main loop about to run
  bool abandoned = false;             // the opener stopped waiting for it
  // Valid while the thread's main loop runs.
  pw_loop* loop = nullptr;
  spa_source* quit_event = nullptr;
  // What the stream's states said last; read by the stream's owner.
  std::atomic<bool> streaming{false};
  std::atomic<bool> lost{false};

  // The first answer counts; later ones (a stream that errs after it streamed) are dropped.
  void answer(Result<void> r) {
    std::lock_guard g(mu);
    if (ready) return;
    ready = std::move(r);
    cv.notify_all();
  }
  // False when the opener gave up waiting: nobody holds the stream then, so it must not run.
  bool set_connected(pw_loop* l, spa_source* quit) {
    std::lock_guard g(mu);
    if (abandoned) return false;
    loop = l;
    quit_event = quit;
    connected = true;
    cv.notify_all();
    return true;
  }
  // Asks the thread's main loop to quit; false when it is not running.
  bool quit() {
    std::lock_guard g(mu);
    if (!quit_event) return false;
    signal_event(loop, quit_event);
    return true;
  }
};

}  // namespace detail

namespace {

constexpr auto kSetupTimeout = std::chrono::seconds(3);
constexpr size_t kWorkSamples = 8192;
// PipeWire may leave the request open; a playback buffer then gets this many frames at most.
constexpr uint64_t kUnrequestedFrames = 1024;
constexpr uint32_t kLatencyFrames = 960;
constexpr uint32_t kRate = 48000;

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// libpipewire cannot make contexts on two threads at once: making one reads the user's name with
// getpwuid, whose one buffer the whole process shares, and loads its modules with dlopen. The
// microphone opens on a thread of its own while the player opens the output, so every context of
// this process is made, and its stream set up on it, under this lock; `available` holds it until
// its context is gone again. A stream that runs, or ends, does not take it.
std::mutex& setup_mu() {
  static std::mutex mu;
  return mu;
}

const char* state_name(pw_stream_state s) {
  switch (s) {
    case PW_STREAM_STATE_UNCONNECTED:
      return "Unconnected";
    case PW_STREAM_STATE_CONNECTING:
      return "Connecting";
    case PW_STREAM_STATE_PAUSED:
      return "Paused";
    case PW_STREAM_STATE_STREAMING:
      return "Streaming";
    case PW_STREAM_STATE_ERROR:
      return "Error";
  }
  return "Unknown";
}

std::string state_text(pw_stream_state s, const char* error) {
  if (s == PW_STREAM_STATE_ERROR) return fmt::format("Error({})", error ? error : "");
  return state_name(s);
}

void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
  mirvel::print_to(stdout, "pw stream: {} → {}\n", state_text(old, error),
                   state_text(state, error));
  std::fflush(stdout);
  auto& st = *static_cast<ProcessState*>(data);
  if (!st.link) return;
  st.link->streaming.store(state == PW_STREAM_STATE_STREAMING);
  // An error, or the daemon gone (the stream falls back to unconnected): it will not stream
  // again, whatever links are made later.
  if (state == PW_STREAM_STATE_ERROR ||
      (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED))
    st.link->lost.store(true);
  // Ready means samples move: a stream that only got as far as Paused has no device behind it.
  if (state == PW_STREAM_STATE_STREAMING) {
    st.link->answer({});
  } else if (state == PW_STREAM_STATE_ERROR) {
    st.link->answer(fail(Error(error ? error : "stream error").context("pipewire stream")));
  }
}

void on_process(void* data) {
  auto& st = *static_cast<ProcessState*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(st.stream);
  if (b == nullptr) return;
  if (std::holds_alternative<PlaybackCallback>(st.callback)) {
    process_playback(st, b->buffer, b->requested);
  } else {
    process_capture(st, b->buffer);
  }
  pw_stream_queue_buffer(st.stream, b);
}

void on_quit(void* data, uint64_t) {
  pw_main_loop_quit(static_cast<pw_main_loop*>(data));
}

Error errno_error(std::string what) {
  return Error::from_errno(errno).context(std::move(what));
}

// Everything a stream thread creates, released in the reverse order of creation.
struct StreamParts {
  pw_main_loop* main_loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  std::optional<ProcessState> state;
  spa_hook listener{};
  bool listening = false;
  std::vector<uint8_t> param;
  spa_source* quit_event = nullptr;

  ~StreamParts() {
    if (quit_event) destroy_source(pw_main_loop_get_loop(main_loop), quit_event);
    param.clear();
    if (listening) spa_hook_remove(&listener);
    if (stream) pw_stream_destroy(stream);
    state.reset();
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (main_loop) pw_main_loop_destroy(main_loop);
  }
};

// Steps 1 to 6 of a stream thread's life: a connected stream and the quit event.
Result<void> set_up(StreamParts& p, Callback callback, std::shared_ptr<detail::Link> link) {
  const bool is_capture = std::holds_alternative<CaptureCallback>(callback);
  p.main_loop = pw_main_loop_new(nullptr);
  if (!p.main_loop) return fail(errno_error("create pipewire main loop"));
  pw_loop* loop = pw_main_loop_get_loop(p.main_loop);
  p.context = pw_context_new(loop, nullptr, 0);
  if (!p.context) return fail(errno_error("create pipewire context"));
  p.core = pw_context_connect(p.context, nullptr, 0);
  if (!p.core) return fail(errno_error("connect to pipewire"));

  std::string latency = fmt::format("{}/{}", kLatencyFrames, kRate);
  pw_properties* props =
      pw_properties_new("application.name", "mirvel", "node.name", "mirvel", "media.type", "Audio",
                        "media.category", is_capture ? "Capture" : "Playback", "media.role",
                        "Communication", "node.latency", latency.c_str(), nullptr);
  p.stream = pw_stream_new(p.core, "mirvel", props);
  if (!p.stream) return fail(errno_error("create pipewire stream"));

  p.state.emplace(std::move(callback));
  p.state->stream = p.stream;
  p.state->link = std::move(link);
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.process = on_process;
    return e;
  }();
  pw_stream_add_listener(p.stream, &p.listener, &events, &*p.state);
  p.listening = true;

  auto pod = format_pod();
  if (!pod) return fail(pod.error());
  p.param = std::move(*pod);
  auto* param = static_cast<const spa_pod*>(
      spa_pod_from_data(p.param.data(), p.param.size(), 0, p.param.size()));
  if (param == nullptr || !spa_pod_is_object(param)) return fail("format pod rejected");

  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                            PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  int err = pw_stream_connect(p.stream, is_capture ? SPA_DIRECTION_INPUT : SPA_DIRECTION_OUTPUT,
                              PW_ID_ANY, flags, &param, 1);
  if (err < 0) return fail(Error::from_errno(-err).context("connect pipewire stream"));

  p.quit_event = add_event(loop, on_quit, p.main_loop);
  if (!p.quit_event) throw std::runtime_error("pipewire quit event could not be created");
  return {};
}

void stream_thread(std::string thread_name, Callback callback, std::shared_ptr<detail::Link> link) {
  pthread_setname_np(pthread_self(), thread_name.c_str());
  try {
    StreamParts parts;
    Result<void> r = [&] {
      std::lock_guard g(setup_mu());
      return set_up(parts, std::move(callback), link);
    }();
    if (!r) {
      link->answer(std::move(r));
      return;
    }
    if (!link->set_connected(pw_main_loop_get_loop(parts.main_loop), parts.quit_event)) return;
    // The answer comes from the state handler, once the stream streams or fails.
    pw_main_loop_run(parts.main_loop);
    std::lock_guard g(link->mu);
    link->loop = nullptr;
    link->quit_event = nullptr;
  } catch (const std::exception& e) {
    link->answer(fail(Error(e.what())));
  }
}

}  // namespace

ProcessState::ProcessState(Callback cb) : callback(std::move(cb)) {
  work.reserve(kWorkSamples);
}

PwStream::PwStream(std::shared_ptr<detail::Link> quit, std::thread thread)
    : quit_(std::move(quit)), thread_(std::move(thread)) {}

PwStream& PwStream::operator=(PwStream&& o) noexcept {
  if (this != &o) {
    close();
    quit_ = std::move(o.quit_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

PwStream::~PwStream() {
  close();
}

bool PwStream::streaming() const {
  return quit_ && quit_->streaming.load();
}

bool PwStream::wait_streaming(std::chrono::milliseconds limit) {
  if (!quit_) return false;
  std::unique_lock lock(quit_->mu);
  quit_->cv.wait_for(lock, limit, [&] { return quit_->ready.has_value(); });
  return quit_->ready && *quit_->ready;
}

bool PwStream::lost() const {
  return quit_ && quit_->lost.load();
}

void PwStream::close() {
  if (quit_) quit_->quit();
  quit_.reset();
  if (thread_.joinable()) thread_.join();
}

bool available() {
  init_once();
  std::lock_guard g(setup_mu());
  pw_main_loop* ml = pw_main_loop_new(nullptr);
  if (!ml) return false;
  bool ok = false;
  if (pw_context* ctx = pw_context_new(pw_main_loop_get_loop(ml), nullptr, 0)) {
    if (pw_core* core = pw_context_connect(ctx, nullptr, 0)) {
      ok = true;
      pw_core_disconnect(core);
    }
    pw_context_destroy(ctx);
  }
  pw_main_loop_destroy(ml);
  return ok;
}

Result<PwStream> capture(CaptureCallback callback) {
  return run("Capture", std::move(callback));
}

Result<PwStream> playback(PlaybackCallback callback) {
  return run("Playback", std::move(callback));
}

Result<PwStream> run(std::string_view name, Callback callback) {
  auto stream = connect(name, std::move(callback), kSetupTimeout);
  if (!stream) return stream;
  if (!stream->streaming())
    return fail(Error::format("pipewire {} stream setup timed out/failed", name));
  return stream;
}

Result<PwStream> connect(std::string_view name, Callback callback,
                         std::chrono::milliseconds patience) {
  init_once();
  auto link = std::make_shared<detail::Link>();
  std::string thread_name = "pw-" + std::string(name);
  std::transform(thread_name.begin(), thread_name.end(), thread_name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::thread thread;
  const auto started = std::chrono::steady_clock::now();
  try {
    thread = std::thread(stream_thread, thread_name, std::move(callback), link);
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context(fmt::format("start {} thread", thread_name)));
  }
  std::unique_lock lock(link->mu);
  link->cv.wait_until(lock, started + kSetupTimeout,
                      [&] { return link->connected || link->ready.has_value(); });
  if (link->connected) {
    link->cv.wait_until(lock,
                        started + std::min<std::chrono::milliseconds>(patience, kSetupTimeout),
                        [&] { return link->ready.has_value(); });
  }
  std::optional<Result<void>> ready = link->ready;
  const bool failed = ready && !*ready;
  if (link->connected && !failed) {
    lock.unlock();
    return PwStream(std::move(link), std::move(thread));
  }
  link->abandoned = true;
  lock.unlock();
  // The stream is not wanted. Its loop, once running, is stopped and the thread waited for; a
  // thread still setting up notices that it was abandoned and ends by itself.
  if (link->quit() || ready) {
    thread.join();
  } else {
    thread.detach();
  }
  if (!ready) return fail(Error::format("pipewire {} stream setup timed out/failed", name));
  return fail(std::move(ready->error()));
}

Result<std::vector<uint8_t>> format_pod() {
  std::vector<uint8_t> bytes(1024);
  spa_pod_builder b{};
  spa_pod_builder_init(&b, bytes.data(), static_cast<uint32_t>(bytes.size()));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32_LE;
  info.rate = kRate;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  spa_pod* pod = spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info);
  if (pod == nullptr) return fail("format pod serialize: buffer too small");
  bytes.resize(SPA_POD_SIZE(pod));
  return bytes;
}

void process_playback(ProcessState& state, spa_buffer* buffer, uint64_t requested) {
  if (buffer->n_datas == 0) return;
  spa_data& d = buffer->datas[0];
  if (d.data == nullptr || d.maxsize < sizeof(float)) return;
  uint64_t wanted = requested == 0 ? kUnrequestedFrames : requested;
  auto n = static_cast<size_t>(std::min<uint64_t>(d.maxsize / sizeof(float), wanted));
  state.work.assign(n, 0.0f);
  std::get<PlaybackCallback>(state.callback)(std::span<float>(state.work));
  std::memcpy(d.data, state.work.data(), n * sizeof(float));
  d.chunk->offset = 0;
  d.chunk->stride = sizeof(float);
  d.chunk->size = static_cast<uint32_t>(n * sizeof(float));
}

void process_capture(ProcessState& state, spa_buffer* buffer) {
  if (buffer->n_datas == 0) return;
  spa_data& d = buffer->datas[0];
  if (d.data == nullptr) return;
  uint64_t end = std::min<uint64_t>(uint64_t{d.chunk->offset} + d.chunk->size, d.maxsize);
  uint64_t start = std::min<uint64_t>(d.chunk->offset, end);
  size_t k = static_cast<size_t>((end - start) / sizeof(float));
  if (k == 0) return;
  state.work.resize(k);
  std::memcpy(state.work.data(), static_cast<const uint8_t*>(d.data) + start, k * sizeof(float));
  std::get<CaptureCallback>(state.callback)(std::span<const float>(state.work));
}

}  // namespace mirvel::audio::backend_pw
