// From the end of a search stroke to being engaged at the place it found, as the desktop does it
// on its UI thread: the session takes the stroke and deals the deck, the App engages the nearest
// place found, lists its voices and reads what the window shows (people present, held voices).
// Among 10,000, 100,000 and 1,000,000 indexed summaries; the goal is a frame (16 ms) at a
// million.
//
// References measured in the same run: one scan of the whole index for the nearest 64 summaries
// (`x_one_scan`: the stroke's time in scans), and the 16 ms frame (`of_frame`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "base/key.h"
#include "session_rig.h"

namespace mirvel::bench {
namespace {

using client::Output;
using schema::blob::Summary;

constexpr double kFrameMs = 16.0;

GestureKey random_key(std::mt19937_64& rng) {
  GestureKey k;
  for (uint8_t& b : k.bytes)
    b = static_cast<uint8_t>(rng());
  k.bytes[0] = 0x20;
  k.bytes[18] = k.bytes[19] = 0;
  return k;
}

// Every other summary a recording, the rest the sketches of their places, as peers announce
// them: one place in two holds a voice and its sketch.
Summary summary_of(std::mt19937_64& rng, uint64_t n, const GestureKey& key) {
  Summary s;
  s.gesture_key = key;
  for (size_t i = 0; i < s.digest.size(); i += 8) {
    const uint64_t v = rng() ^ n;
    std::memcpy(&s.digest[i], &v, 8);
  }
  s.author.bytes.fill(static_cast<uint8_t>(n % 251));
  if (n % 2 == 0)
    s.kind = schema::blob::Recording{schema::blob::Codec::Opus, 2500};
  else
    s.kind = schema::blob::GesturePath{1};
  s.published = 1'700'000'000 + n;
  s.bytes = 24'000;
  s.host = SocketAddr::v4({192, 0, 2, static_cast<uint8_t>(n)}, 7000);
  return s;
}

// Peers' gossip fills at most 65,536 slots of the index; past that, what a node indexes is what
// it holds itself (a node on a large content daemon): the summaries are filed as held.
void fill(client::Session& session, size_t count) {
  std::mt19937_64 rng(count);
  auto node = session.net().host.substrate->lock();
  GestureKey key;
  for (uint64_t n = 0; n < count; ++n) {
    if (n % 2 == 0) key = random_key(rng);
    node->discovery.index_held(summary_of(rng, n, key));
  }
}

// A stroke the canvas could have seen: a wobbly arc, a different one for each `i`.
std::vector<Point> stroke(uint64_t i) {
  std::vector<Point> pts;
  const double turn = 1.0 + static_cast<double>(i % 97) * 0.05;
  const double wobble = static_cast<double>(i % 13) * 0.02;
  for (int k = 0; k < 40; ++k) {
    const double a = turn * k / 39.0;
    const double r = 100.0 * (1.0 + wobble * std::sin(5.0 * a));
    pts.push_back(Point{400 + r * std::cos(a), 300 + r * std::sin(a)});
  }
  return pts;
}

void BM_StrokeToPlace(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  SessionRig rig(client::SessionConfig::own());
  client::Session& s = rig.s();
  fill(s, count);

  // The reference: one scan for the nearest 64.
  double scan_ms = 0.0;
  {
    std::mt19937_64 rng(7);
    const int runs = 20;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
      auto node = s.net().host.substrate->lock();
      benchmark::DoNotOptimize(node->discovery.index().near(random_key(rng), 64));
    }
    scan_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
        runs;
  }

  // The session says what it does on standard output; not here.
  std::fflush(stdout);
  const int out = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);

  uint64_t i = 0;
  std::chrono::steady_clock::duration busy{};
  const uint64_t scans_before = s.net().host.substrate->lock()->discovery.index().scans();
  for (auto _ : state) {
    const std::vector<Point> pts = stroke(i++);
    const auto t0 = std::chrono::steady_clock::now();
    // What the App does with the stroke's outputs: engage the nearest place found ...
    client::Outputs outs = s.finish_stroke(pts);
    if (!outs.empty() && outs.front().kind == Output::CandidatesReady)
      outs = s.pick(s.deck().size() >= 2 ? 1 : 0);
    // ... and bring the window in line: the place's voices and the counts it shows.
    benchmark::DoNotOptimize(s.list_recordings());
    benchmark::DoNotOptimize(s.present_count());
    benchmark::DoNotOptimize(s.member_talking());
    benchmark::DoNotOptimize(s.held_voices());
    busy += std::chrono::steady_clock::now() - t0;
    state.PauseTiming();
    s.settle();
    s.reset_flow();
    state.ResumeTiming();
  }
  const uint64_t scans = s.net().host.substrate->lock()->discovery.index().scans() - scans_before;
  s.net().host.workers->wait_idle();
  std::fflush(stdout);
  ::dup2(out, 1);
  ::close(out);
  ::close(null);

  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  const double ms = std::chrono::duration<double, std::milli>(busy).count() / n;
  state.counters["ms"] = ms;
  state.counters["of_frame"] = ms / kFrameMs;
  state.counters["one_scan_ms"] = scan_ms;
  state.counters["x_one_scan"] = ms / scan_ms;
  state.counters["scans_per_stroke"] = static_cast<double>(scans) / n;
}
BENCHMARK(BM_StrokeToPlace)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace mirvel::bench
