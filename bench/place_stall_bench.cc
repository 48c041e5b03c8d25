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
#include "loop_watch.h"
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

// Runs `act` from the loop and watches the loop until `done` holds; the longest gap and the time
// until done, in milliseconds.
std::pair<double, double> watch_loop(GMainLoop* loop, const std::function<void()>& act,
                                     const std::function<bool()>& done) {
  struct Run {
    LoopWatch watch;
    std::function<void()> act;
    std::function<bool()> done;
    GMainLoop* loop;
    Clock::time_point started;
    double done_ms = 0.0;
  } run{{}, act, done, loop, {}, 0.0};
  const guint tick = run.watch.start();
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
  return {run.watch.longest_ms(), run.done_ms};
}

// One watched action: what it does on the loop, and when what it stores is there.
struct Step {
  std::function<void()> act;
  std::function<bool()> done;
};

// Each iteration takes its step from `next` (made outside the watch; none ends the run) and
// watches the loop while it runs; standard output (the session's lines) goes to /dev/null.
void measure(benchmark::State& state, const std::function<std::optional<Step>(int)>& next) {
  GMainLoop* loop = g_main_loop_new(g_main_context_default(), false);
  std::vector<double> stalls, dones;
  double idle_ms = 0.0;
  quietly([&] {
    int i = 0;
    for (auto _ : state) {
      auto step = next(i++);
      if (!step) break;
      auto [stall, done] = watch_loop(loop, step->act, step->done);
      stalls.push_back(stall);
      dones.push_back(done);
    }
    idle_ms = idle_gap_ms(loop, dones.empty() ? 100.0 : dones.back());
  });
  g_main_loop_unref(loop);
  std::sort(stalls.begin(), stalls.end());
  std::sort(dones.begin(), dones.end());
  const double median = stalls.empty() ? 0.0 : stalls[stalls.size() / 2];
  state.counters["stall_ms"] = median;
  state.counters["worst_ms"] = stalls.empty() ? 0.0 : stalls.back();
  state.counters["of_frame"] = median / kFrameMs;
  state.counters["idle_ms"] = idle_ms;
  state.counters["done_ms"] = dones.empty() ? 0.0 : dones[dones.size() / 2];
}

// Both planes, each with nothing held and with 300 blobs held.
void on_each_plane(benchmark::internal::Benchmark* b) {
  b->ArgNames({"daemon", "held"})
      ->Args({0, 0})
      ->Args({0, 300})
      ->Args({1, 0})
      ->Args({1, 300})
      ->Iterations(9)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

// A stroke drawn on the empty canvas: its new place is engaged at once (the App picks the first
// entry of the deck in the same turn of the loop) and its sketch published.
void BM_StallEngagingADrawnPlace(benchmark::State& state) {
  Stage stage(state.range(0) != 0, state.range(1));
  client::Session& s = stage.s();
  std::optional<GestureKey> key;
  std::vector<Point> pts;
  measure(state, [&](int i) -> std::optional<Step> {
    (void)s.reset_flow();
    pts = stroke(i);
    key.reset();
    return Step{[&] {
                  (void)s.finish_stroke(pts);
                  if (!s.deck().empty()) key = s.deck().front().key;
                  (void)s.pick(0);
                },
                [&] { return !s.saving() && key && s.sketch_summary(*key); }};
  });
}
BENCHMARK(BM_StallEngagingADrawnPlace)->Apply(on_each_plane);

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
  GestureKey reply_key;
  measure(state, [&](int i) -> std::optional<Step> {
    (void)s.reply_request(voice->digest, stroke(i));
    if (!s.pending() || s.pending()->deck.empty() || !s.pending()->deck.front().drawn) {
      state.SkipWithError("no drawn place to reply to");
      return std::nullopt;
    }
    reply_key = s.pending()->key;
    return Step{[&] { (void)s.reply_bind(0); },
                [&] { return !s.saving() && s.sketch_summary(reply_key); }};
  });
}
BENCHMARK(BM_StallBindingAReply)->Apply(on_each_plane);

}  // namespace
}  // namespace mirvel::bench
