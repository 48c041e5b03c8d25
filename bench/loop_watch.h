// A 1 ms timer on a GLib main loop that notes the longest gap between its turns: how long the
// loop stood still while something ran on it. For the benchmarks of what the session does on the
// UI thread.
#pragma once

#include <glib.h>

#include <algorithm>
#include <chrono>

namespace mirvel::bench {

struct LoopWatch {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  // Gaps count only while this is set.
  bool active = false;

  // The timer's turn.
  static gboolean note_gap(gpointer data) {
    auto* w = static_cast<LoopWatch*>(data);
    const auto now = Clock::now();
    if (w->active) w->longest = std::max(w->longest, now - w->last);
    w->last = now;
    return G_SOURCE_CONTINUE;
  }
  // Starts the timer on the default context; its source id.
  guint start() { return g_timeout_add(1, note_gap, this); }
  double longest_ms() const { return std::chrono::duration<double, std::milli>(longest).count(); }
};

// The timer's longest gap over `ms` (at least 100 ms) of `loop` running with nothing else to do:
// what the machine's load alone does to it.
inline double idle_gap_ms(GMainLoop* loop, double ms) {
  LoopWatch watch;
  watch.active = true;
  const guint tick = watch.start();
  g_timeout_add(
      static_cast<guint>(std::max(ms, 100.0)),
      +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_source_remove(tick);
  return watch.longest_ms();
}

}  // namespace mirvel::bench
