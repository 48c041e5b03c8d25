// The UI thread's main loop while a minute-long recording is saved: encoded, signed and stored
// in a store on disk, as the program saves it. A 1 ms timer on the loop notes the longest gap
// between its turns from the moment the recording is handed over until the outcome is back on
// the loop; the goal is a frame (16 ms).
//
// References measured in the same run: encoding and storing the same minute inline, which is how
// long the loop stood still when the save ran on it (`inline_ms`), and the timer's longest gap
// over as long a time with no save at all (`idle_ms`: what the machine's load alone does).
// `stall_ms` is the median of five saves, `worst_ms` the worst.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "audio/recording.h"
#include "loop_watch.h"
#include "session_rig.h"

namespace mirvel::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFrameMs = 16.0;

// A minute of something like a voice: a wavering tone with breath noise.
std::vector<float> minute_of_voice() {
  std::vector<float> out(48000 * 60);
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  double phase = 0.0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    phase += 2.0 * std::numbers::pi * (180.0 + 40.0 * std::sin(2.0 * t)) / 48000.0;
    out[i] =
        static_cast<float>(0.3 * std::sin(phase) * (0.6 + 0.4 * std::sin(0.7 * t))) + noise(rng);
  }
  return out;
}

void BM_LongestStallDuringAMinuteSave(benchmark::State& state) {
  SessionRig rig(client::SessionConfig::own(), /*on_disk=*/true);
  client::Session& s = rig.s();
  std::fflush(stdout);
  const int out = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);

  GestureKey here;
  here.bytes[0] = 0x20;
  here.bytes[4] = 0x42;
  s.open_place(here);
  const std::vector<float> voice = minute_of_voice();

  // The reference: the same minute encoded and stored inline.
  double inline_ms = 0.0;
  {
    const auto t0 = Clock::now();
    auto encoded = audio::encode_recording(voice);
    if (encoded)
      (void)s.net().host.publish(
          here, schema::blob::Recording{schema::blob::Codec::Opus, encoded->duration_ms},
          std::move(encoded->bytes));
    inline_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  GMainContext* ctx = g_main_context_default();
  GMainLoop* loop = g_main_loop_new(ctx, false);

  // The loop's own longest gap over as long with nothing saved: what the machine's load alone
  // does to a 1 ms timer.
  const double idle_ms = idle_gap_ms(loop, inline_ms);

  std::vector<double> stalls;
  double total_save_ms = 0.0;
  for (auto _ : state) {
    LoopWatch watch;
    Clock::time_point handed;
    s.on_saved([ctx, loop, &s, &watch, &handed, &total_save_ms] {
      g_main_context_invoke(
          ctx,
          +[](gpointer data) -> gboolean {
            static_cast<std::function<void()>*>(data)->operator()();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>([loop, &s, &watch, &handed, &total_save_ms] {
            (void)s.take_saved();
            watch.active = false;
            total_save_ms +=
                std::chrono::duration<double, std::milli>(Clock::now() - handed).count();
            g_main_loop_quit(loop);
          }));
    });
    const guint tick = watch.start();
    // Hand the recording over from the loop, as the App does when the record button is hit.
    // The engine hands the samples over by moving them, as here.
    struct Start {
      client::Session* s;
      std::vector<float> voice;
      LoopWatch* watch;
      Clock::time_point* handed;
    } start{&s, voice, &watch, &handed};
    g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
          auto* st = static_cast<Start*>(data);
          st->watch->active = true;
          st->watch->last = *st->handed = Clock::now();
          (void)st->s->publish_recording(std::move(st->voice));
          return G_SOURCE_REMOVE;
        },
        &start);
    g_main_loop_run(loop);
    g_source_remove(tick);
    stalls.push_back(watch.longest_ms());
  }
  // The saved callbacks are handled by now; nothing is left on the loop for them.
  s.on_saved(nullptr);
  g_main_loop_unref(loop);
  std::fflush(stdout);
  ::dup2(out, 1);
  ::close(out);
  ::close(null);

  std::sort(stalls.begin(), stalls.end());
  const double median = stalls.empty() ? 0.0 : stalls[stalls.size() / 2];
  state.counters["stall_ms"] = median;
  state.counters["worst_ms"] = stalls.empty() ? 0.0 : stalls.back();
  state.counters["of_frame"] = median / kFrameMs;
  state.counters["idle_ms"] = idle_ms;
  state.counters["inline_ms"] = inline_ms;
  state.counters["save_ms"] = total_save_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LongestStallDuringAMinuteSave)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace mirvel::bench
