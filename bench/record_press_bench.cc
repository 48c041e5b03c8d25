// The window's main loop around a press of the record button, on a desktop whose PipeWire has no
// session manager (nothing ever links a stream; ALSA has only its null device): the real App on
// a private X server, a private PipeWire daemon (tests/audio/support) and the program's own
// device layers. A 1 ms timer on the loop notes the longest gap between its turns from the press
// until the window shows the recording; the goal is under a frame (16 ms).
//
// `first_ms` is the first press of the run, whose microphone waits for PipeWire; `stall_ms` the
// median of the presses after it, `worst_ms` the worst of all; `idle_ms` the timer's longest gap
// over a second with nothing pressed (what the machine's load alone does). The window paints its
// frames on the same loop, by software on the private X server: `paint_ms` is the longest frame
// painted around the presses, and `unpainted_ms` the longest gap in which no frame was painted,
// which is what the press itself held the loop.
#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/support/alsa_config.h"
#include "audio/support/private_pipewire.h"
#include "desktop/cli.h"
#include "desktop/support/app_harness.h"
#include "desktop/support/display.h"

namespace mirvel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kFrameMs = 16.0;

struct Watch {
  Clock::time_point last;
  Clock::duration longest{}, longest_unpainted{}, longest_paint{};
  // Frames painted so far, and when the one being painted began.
  uint64_t paints = 0, paints_at_last = 0;
  Clock::time_point paint_began;
};

gboolean note_gap(gpointer data) {
  auto* w = static_cast<Watch*>(data);
  const auto now = Clock::now();
  w->longest = std::max(w->longest, now - w->last);
  if (w->paints == w->paints_at_last)
    w->longest_unpainted = std::max(w->longest_unpainted, now - w->last);
  w->paints_at_last = w->paints;
  w->last = now;
  return G_SOURCE_CONTINUE;
}

struct Gaps {
  double longest_ms = 0, unpainted_ms = 0, paint_ms = 0;
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The longest gaps of the loop while `run` spins it, and the longest frame painted meanwhile.
template <class F>
Gaps longest_gap(GdkFrameClock* clock, F run) {
  Watch watch;
  watch.last = Clock::now();
  const guint tick = g_timeout_add(1, note_gap, &watch);
  const gulong before =
      g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                         static_cast<Watch*>(data)->paint_began = Clock::now();
                       }),
                       &watch);
  const gulong after = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        ++w->paints;
        w->longest_paint = std::max(w->longest_paint, Clock::now() - w->paint_began);
      }),
      &watch);
  run();
  note_gap(&watch);
  g_signal_handler_disconnect(clock, before);
  g_signal_handler_disconnect(clock, after);
  g_source_remove(tick);
  return {ms(watch.longest), ms(watch.longest_unpainted), ms(watch.longest_paint)};
}

void BM_LongestStallAroundARecordPress(benchmark::State& state) {
  test::PrivatePipeWire pipewire;
  if (!pipewire.ok()) {
    state.SkipWithError("the private pipewire daemon did not come up");
    return;
  }
  const test::AlsaConfig alsa(test::kNullAlsa);
  std::string why;
  auto server = test::Xvfb::start(1280, 800, &why);
  if (!server) {
    state.SkipWithError(("no X server: " + why).c_str());
    return;
  }
  ::setenv("DISPLAY", server->display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  app::choose_renderer();
  if (!gtk_init_check()) {
    state.SkipWithError("gtk_init_check failed");
    return;
  }
  adw_init();
  test::AppOptions options;
  options.recents = {test::place_key(1)};
  options.streams = client::system_streams();
  auto app = test::AppHarness::start(server->display(), options, &why);
  if (!app) {
    state.SkipWithError(("no App: " + why).c_str());
    return;
  }
  auto record_button = [&] { return app->button_with_icon("audio-input-microphone-symbolic"); };
  // The caption under the record button shows exactly while recording.
  auto recording = [&] {
    GtkWidget* column = gtk_widget_get_parent(gtk_widget_get_parent(record_button()));
    return gtk_widget_get_mapped(gtk_widget_get_last_child(column));
  };
  GtkWidget* card = app->find([](GtkWidget* w) {
    return GTK_IS_BUTTON(w) && gtk_widget_has_css_class(w, "mini") && gtk_widget_get_mapped(w);
  });
  if (!card || !app->click(card) || !app->spin_until([&] { return record_button() != nullptr; })) {
    state.SkipWithError("the place never opened");
    return;
  }
  app->spin_for(1s);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(app->window()));
  // What the program prints goes nowhere while the presses are measured.
  std::fflush(stdout);
  const int out = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  const double idle_ms = longest_gap(clock, [&] { app->spin_for(1s); }).longest_ms;

  std::vector<double> stalls;
  double unpainted_ms = 0, paint_ms = 0;
  for (auto _ : state) {
    // The loop turns while xdotool delivers the click, and answers it meanwhile.
    bool clicked = false;
    const Gaps gaps = longest_gap(clock, [&] {
      clicked = app->click(record_button());
      app->spin_until(recording, 30s);
    });
    stalls.push_back(gaps.longest_ms);
    unpainted_ms = std::max(unpainted_ms, gaps.unpainted_ms);
    paint_ms = std::max(paint_ms, gaps.paint_ms);
    if (!clicked) {
      state.SkipWithError("xdotool failed");
      return;
    }
    app->spin_for(300ms);
    app->click(record_button());
    app->spin_until([&] { return !recording(); }, 30s);
    app->spin_for(500ms);
  }
  std::fflush(stdout);
  ::dup2(out, 1);
  ::close(out);
  ::close(null);
  if (stalls.empty()) return;
  const double first = stalls.front();
  std::vector<double> later(stalls.begin() + 1, stalls.end());
  std::sort(later.begin(), later.end());
  state.counters["first_ms"] = first;
  state.counters["stall_ms"] = later.empty() ? first : later[later.size() / 2];
  state.counters["worst_ms"] = *std::max_element(stalls.begin(), stalls.end());
  state.counters["of_frame"] = state.counters["worst_ms"] / kFrameMs;
  state.counters["idle_ms"] = idle_ms;
  state.counters["unpainted_ms"] = unpainted_ms;
  state.counters["paint_ms"] = paint_ms;
}
BENCHMARK(BM_LongestStallAroundARecordPress)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace mirvel::bench

// The App's network and threads run until the process ends: it ends without running
// destructors under them.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
