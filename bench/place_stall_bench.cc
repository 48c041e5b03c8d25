// The UI thread's main loop when a stroke opens a new place, whose sketch is then stored, and when
// a reply is bound to a newly drawn place (its link and the place's sketch are stored): on the
// in-process store on disk, and on the daemon plane against our daemon, whose index is rewritten
// and synced at every publish and so grows with what the node holds (`held` blobs before).
//
// A 1 ms timer on the loop notes the longest gap between its turns from the moment the action
// runs until what it stores is indexed; the goal is a frame (16 ms). `stall_ms` is the median
// over the iterations, `worst_ms` the worst, `idle_ms` the timer's longest gap over as long with
// nothing done (what the machine's load alone does), `done_ms` the median time until stored.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "content/pemto_plane.h"
#include "pemto_daemon/support/daemon_process.h"
#include "session_rig.h"

namespace mirvel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using pemto_daemon::testing::DaemonProcess;
using pemto_daemon::testing::TempDir;

constexpr double kFrameMs = 16.0;

// A stroke no other iteration draws: an arc of its own length.
std::vector<Point> stroke(int i) {
  std::vector<Point> pts;
  const double turn = 1.5 + 0.61 * i;
  for (int k = 0; k < 40; ++k) {
    const double a = turn * k / 39.0;
    pts.push_back(Point{400 + (60.0 + 7.0 * (i % 9)) * std::cos(a),
                        300 + (90.0 - 5.0 * (i % 7)) * std::sin(a)});
  }
  return pts;
}

// The session on the chosen plane, with `held` small recordings held already.
struct Stage {
  TempDir dir;
  std::optional<DaemonProcess> daemon;
  std::optional<SessionRig> rig;

  Stage(bool on_daemon, int64_t held) {
    std::shared_ptr<node::ContentPlane> plane;
    if (on_daemon) {
      daemon.emplace(dir.path(), "d");
      auto opened = node::Pemto<node::PemtoSocket>::open(node::PemtoSocket{daemon->socket()},
                                                         dir.path() / "w");
      if (!opened) std::abort();
      plane = *opened;
    }
    rig.emplace(client::SessionConfig::own(), /*on_disk=*/true, nullptr, plane);
    GestureKey elsewhere;
    elsewhere.bytes[0] = 0x20;
    elsewhere.bytes[9] = 0x77;
    for (int64_t i = 0; i < held; ++i)
      (void)s().net().host.publish(elsewhere,
                                   schema::blob::Recording{schema::blob::Codec::Opus, 300},
                                   wire::Bytes(400, static_cast<uint8_t>(i)));
  }
  client::Session& s() { return rig->s(); }
};

struct Watch {
  Clock::time_point last;
  Clock::duration longest{};
  bool active = false;
};

gboolean note_gap(gpointer data) {
  auto* w = static_cast<Watch*>(data);
  const auto now = Clock::now();
  if (w->active) w->longest = std::max(w->longest, now - w->last);
  w->last = now;
  return G_SOURCE_CONTINUE;
}

// Runs `act` from the loop and watches the loop until `done` holds; the longest gap and the time
// until done, in milliseconds.
std::pair<double, double> watch_loop(GMainLoop* loop, const std::function<void()>& act,
                                     const std::function<bool()>& done) {
  struct Run {
    Watch watch;
    std::function<void()> act;
    std::function<bool()> done;
    GMainLoop* loop;
    Clock::time_point started;
    double done_ms = 0.0;
  } run{{}, act, done, loop, {}, 0.0};
  run.watch.last = Clock::now();
  const guint tick = g_timeout_add(1, note_gap, &run.watch);
  g_timeout_add(
      20,
      +[](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        r->watch.active = true;
        r->watch.last = r->started = Clock::now();
        r->act();
        g_timeout_add(
            1,
            +[](gpointer data) -> gboolean {
              auto* r = static_cast<Run*>(data);
              if (!r->done()) return G_SOURCE_CONTINUE;
              r->watch.active = false;
              r->done_ms =
                  std::chrono::duration<double, std::milli>(Clock::now() - r->started).count();
              g_main_loop_quit(r->loop);
              return G_SOURCE_REMOVE;
            },
            r);
        return G_SOURCE_REMOVE;
      },
      &run);
  g_main_loop_run(loop);
  g_source_remove(tick);
  return {std::chrono::duration<double, std::milli>(run.watch.longest).count(), run.done_ms};
}

double idle_gap(GMainLoop* loop, double ms) {
  Watch watch;
  watch.active = true;
  watch.last = Clock::now();
  const guint tick = g_timeout_add(1, note_gap, &watch);
  g_timeout_add(
      static_cast<guint>(std::max(ms, 100.0)),
      +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_source_remove(tick);
  return std::chrono::duration<double, std::milli>(watch.longest).count();
}

void report(benchmark::State& state, std::vector<double> stalls, std::vector<double> dones,
            double idle_ms) {
  std::sort(stalls.begin(), stalls.end());
  std::sort(dones.begin(), dones.end());
  const double median = stalls.empty() ? 0.0 : stalls[stalls.size() / 2];
  state.counters["stall_ms"] = median;
  state.counters["worst_ms"] = stalls.empty() ? 0.0 : stalls.back();
  state.counters["of_frame"] = median / kFrameMs;
  state.counters["idle_ms"] = idle_ms;
  state.counters["done_ms"] = dones.empty() ? 0.0 : dones[dones.size() / 2];
}

// Standard output (the session's lines) goes to /dev/null while `f` runs.
template <class F>
void quietly(F f) {
  std::fflush(stdout);
  const int out = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  f();
  std::fflush(stdout);
  ::dup2(out, 1);
  ::close(out);
  ::close(null);
}

// A stroke drawn on the empty canvas: its new place is engaged at once (the App picks the first
// entry of the deck in the same turn of the loop) and its sketch published.
void BM_StallEngagingADrawnPlace(benchmark::State& state) {
  Stage stage(state.range(0) != 0, state.range(1));
  client::Session& s = stage.s();
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), false);
  std::vector<double> stalls, dones;
  double idle_ms = 0.0;
  quietly([&] {
    int i = 0;
    for (auto _ : state) {
      (void)s.reset_flow();
      const std::vector<Point> pts = stroke(i++);
      std::optional<GestureKey> key;
      auto [stall, done] = watch_loop(
          loop,
          [&] {
            (void)s.finish_stroke(pts);
            if (!s.deck().empty()) key = s.deck().front().key;
            (void)s.pick(0);
          },
          [&] { return !s.saving() && key && s.sketch_summary(*key); });
      stalls.push_back(stall);
      dones.push_back(done);
    }
    idle_ms = idle_gap(loop, dones.empty() ? 100.0 : dones.back());
  });
  g_main_loop_unref(loop);
  report(state, std::move(stalls), std::move(dones), idle_ms);
}
BENCHMARK(BM_StallEngagingADrawnPlace)
    ->ArgNames({"daemon", "held"})
    ->Args({0, 0})
    ->Args({0, 300})
    ->Args({1, 0})
    ->Args({1, 300})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A reply to a voice, bound to the newly drawn place: the link at the voice's place and the
// drawn place's sketch.
void BM_StallBindingAReply(benchmark::State& state) {
  Stage stage(state.range(0) != 0, state.range(1));
  client::Session& s = stage.s();
  GestureKey here;
  here.bytes[0] = 0x20;
  here.bytes[5] = 0x42;
  quietly([&] { (void)s.open_place(here); });
  auto voice = s.net().host.publish(here, schema::blob::Recording{schema::blob::Codec::Opus, 900},
                                    wire::Bytes(900, 7));
  if (!voice) {
    state.SkipWithError(voice.error().full().c_str());
    return;
  }
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), false);
  std::vector<double> stalls, dones;
  double idle_ms = 0.0;
  quietly([&] {
    int i = 0;
    for (auto _ : state) {
      (void)s.reply_request(voice->digest, stroke(i++));
      if (!s.pending() || s.pending()->deck.empty() || !s.pending()->deck.front().drawn) {
        state.SkipWithError("no drawn place to reply to");
        break;
      }
      const GestureKey reply_key = s.pending()->key;
      auto [stall, done] = watch_loop(
          loop, [&] { (void)s.reply_bind(0); },
          [&] { return !s.saving() && s.sketch_summary(reply_key); });
      stalls.push_back(stall);
      dones.push_back(done);
    }
    idle_ms = idle_gap(loop, dones.empty() ? 100.0 : dones.back());
  });
  g_main_loop_unref(loop);
  report(state, std::move(stalls), std::move(dones), idle_ms);
}
BENCHMARK(BM_StallBindingAReply)
    ->ArgNames({"daemon", "held"})
    ->Args({0, 0})
    ->Args({0, 300})
    ->Args({1, 0})
    ->Args({1, 300})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace mirvel::bench
