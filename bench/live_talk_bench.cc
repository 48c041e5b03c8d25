// Live talk between whole nodes on loopback, each with its own audio engine on a fake device
// that runs on a clock of its own, at random phases to each other.
//
// MouthToEar: one talker, one listener; each trial is one press of the talk button with a tone
// that starts at a random moment within it. The latency runs from the moment the tone's first
// sample was spoken into the talker's microphone to the moment the listener's loudspeaker played
// it. The devices work in quanta (the argument, in samples at 48 kHz): a microphone delivers a
// quantum once it has captured it, and a card plays a quantum it was given one quantum later,
// while it plays the one before. Reported in milliseconds: 5th, 50th and 95th percentile, and
// the largest.
//
// ThreeMembers: a talker and two listeners at one place, so that about half of every listener's
// packets come through the other listener. The talker holds a steady tone; reported is the share
// of 100 ms blocks in which each listener hears it clean (at least three quarters of its
// amplitude, and most of the block's power), with the window drawing on each UI thread and other
// cores of the machine busy or not, and for a talker whose program restarted and came back to
// the place.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "client/support/live_nodes.h"

namespace mirvel::client {
namespace {

using namespace live_nodes;
using fake_audio::PacedOutput;

constexpr double kToneHz = 600;
constexpr float kToneAmplitude = 0.5f;

GestureKey place() {
  GestureKey k;
  k.bytes[0] = 0x20;
  k.bytes[3] = 0x77;
  return k;
}

std::shared_ptr<const Identity> new_identity() {
  return std::make_shared<const Identity>(Identity::generate());
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The tone from sample `from` on, silence before.
std::function<float(uint64_t)> tone_from(const std::atomic<uint64_t>& from) {
  return [&from](uint64_t i) {
    if (i < from.load()) return 0.0f;
    return kToneAmplitude *
           static_cast<float>(std::sin(2 * std::numbers::pi * kToneHz *
                                       static_cast<double>(i - from.load()) / 48000.0));
  };
}

void BM_MouthToEar(benchmark::State& state) {
  const auto quantum = static_cast<size_t>(state.range(0));
  const int trials = static_cast<int>(state.range(1));
  const auto quantum_ns = static_cast<int64_t>(quantum) * 1'000'000'000 / 48000;
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> phase_ns(0, quantum_ns - 1);
  std::uniform_int_distribution<int> lead_ms(150, 400);
  std::vector<double> latencies;
  size_t missed = 0;
  for (auto _ : state) {
    LiveNode talker(new_identity()), listener(new_identity());
    talker.open(place());
    listener.join(place(), talker);
    if (!wait_for([&] { return talker.members() == 1 && listener.members() == 1; })) {
      state.SkipWithError("the two nodes did not meet");
      return;
    }
    TalkPump pump({&talker, &listener});
    for (int t = 0; t < trials; ++t) {
      std::atomic<uint64_t> onset{UINT64_MAX};
      PacedMic mic(talker.device, tone_from(onset), quantum,
                   std::chrono::nanoseconds(phase_ns(rng)));
      PacedOutput ear(listener.device, quantum, std::chrono::nanoseconds(phase_ns(rng)));
      {
        std::lock_guard g(pump.mu);
        set_talking(talker.session(), true);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(lead_ms(rng)));
      const uint64_t from = mic.samples() + 480;
      onset = from;
      std::this_thread::sleep_for(400ms);
      {
        std::lock_guard g(pump.mu);
        set_talking(talker.session(), false);
      }
      std::this_thread::sleep_for(100ms);
      mic.stop();
      ear.stop();
      const auto heard = ear.heard();
      const auto spoken = mic.spoken_at(from);
      if (!spoken) {
        ++missed;
        continue;
      }
      // The first loud sample played after the tone was spoken: a click at the start of the talk
      // is no tone.
      auto played_at = [&](size_t i) {
        return ear.pulled_at(i) + std::chrono::nanoseconds(quantum_ns) +
               std::chrono::nanoseconds(static_cast<int64_t>(i % quantum) * 1'000'000'000 / 48000);
      };
      size_t start = 0;
      while (start < heard.size() && played_at(start) < *spoken)
        start += quantum;
      auto [at, rest] =
          fake_audio::from_onset(std::span(heard).subspan(std::min(start, heard.size())), 0.1f);
      if (rest.empty()) {
        ++missed;
        continue;
      }
      latencies.push_back(
          std::chrono::duration<double, std::milli>(played_at(start + at) - *spoken).count());
      std::this_thread::sleep_for(200ms);
    }
  }
  const double median = percentile(latencies, 0.5), p95 = percentile(latencies, 0.95);
  state.counters["median_ms"] = median;
  state.counters["p95_ms"] = p95;
  state.counters["p5_ms"] = percentile(latencies, 0.05);
  state.counters["max_ms"] = percentile(latencies, 1.0);
  state.counters["trials"] = static_cast<double>(latencies.size());
  state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_MouthToEar)
    ->ArgNames({"quantum", "trials"})
    ->Args({480, 60})
    ->Args({960, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Keeps `n` cores busy until destroyed, as a kiosk rendering without a GPU does.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_)
          x = x + 1;
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_)
      t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The share of 100 ms blocks in which the listener heard the tone, over the talk's steady part.
double heard_share(const std::vector<float>& heard, size_t blocks) {
  auto [at, rest] = fake_audio::from_onset(heard, 0.1f);
  if (rest.size() < 4800) return 0;
  rest = rest.subspan(2400, std::min(rest.size() - 2400, blocks * 4800));
  const double hz[] = {kToneHz};
  return fake_audio::fraction(fake_audio::heard_blocks(rest, hz, kToneAmplitude, 0.75, 0.8));
}

// How packets came to a listener: the share that came within 4 ms of the one before (sent in a
// burst, where they should be 20 ms apart), and how many came after a later-numbered one.
struct Arrival {
  double bunched = 0;
  size_t out_of_order = 0;
};
Arrival arrival(const std::vector<Arrivals::Seen>& seen) {
  Arrival a;
  size_t bunched = 0;
  uint64_t newest = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i > 0 && seen[i].at - seen[i - 1].at < 4ms) ++bunched;
    if (i > 0 && seen[i].seq < newest) ++a.out_of_order;
    newest = std::max(newest, seen[i].seq);
  }
  if (seen.size() > 1)
    a.bunched = static_cast<double>(bunched) / static_cast<double>(seen.size() - 1);
  return a;
}

struct Talk {
  double heard_a = 0, heard_b = 0;
  Arrival at_a, at_b;
};

// One talk of 5.5 s by `talker`, heard by `a` and `b`: the shares each heard, and how the
// packets came.
Talk talk_to_two(LiveNode& talker, LiveNode& a, LiveNode& b, TalkPump& pump, std::mt19937& rng) {
  a.arrivals->take();
  b.arrivals->take();
  std::uniform_int_distribution<int64_t> phase_ns(0, 20'000'000 - 1);
  std::atomic<uint64_t> onset{0};
  PacedMic mic(talker.device, tone_from(onset), 960, std::chrono::nanoseconds(phase_ns(rng)));
  PacedOutput ear_a(a.device, 960, std::chrono::nanoseconds(phase_ns(rng)));
  PacedOutput ear_b(b.device, 960, std::chrono::nanoseconds(phase_ns(rng)));
  {
    std::lock_guard g(pump.mu);
    set_talking(talker.session(), true);
  }
  std::this_thread::sleep_for(5500ms);
  {
    std::lock_guard g(pump.mu);
    set_talking(talker.session(), false);
  }
  std::this_thread::sleep_for(200ms);
  mic.stop();
  ear_a.stop();
  ear_b.stop();
  return {heard_share(ear_a.heard(), 50), heard_share(ear_b.heard(), 50),
          arrival(a.arrivals->take()), arrival(b.arrivals->take())};
}

void report(const char* what, const Talk& t) {
  std::fprintf(stderr,
               "%s: heard %.2f and %.2f; packets bunched %.0f %% and %.0f %%, out of order %zu "
               "and %zu\n",
               what, t.heard_a, t.heard_b, 100 * t.at_a.bunched, 100 * t.at_b.bunched,
               t.at_a.out_of_order, t.at_b.out_of_order);
}

// Milliseconds each UI thread spends drawing a frame, every 33 ms.
constexpr auto kRenderTime = std::chrono::milliseconds(15);

void BM_ThreeMembers(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  const bool restart = state.range(1) != 0;
  std::mt19937 rng{std::random_device{}()};
  std::vector<double> shares, bunched, out_of_order;
  for (auto _ : state) {
    auto talker_id = new_identity();
    auto talker = std::make_unique<LiveNode>(talker_id);
    LiveNode a(new_identity()), b(new_identity());
    talker->open(place());
    a.join(place(), *talker);
    b.join(place(), *talker);
    if (!wait_for([&] { return talker->members() == 2 && a.members() == 2 && b.members() == 2; },
                  20s)) {
      state.SkipWithError("the three nodes did not meet");
      return;
    }
    Load load(busy);
    if (restart) {
      // The talker's program goes away mid-talk and comes back on a new socket, under the same
      // identity, and joins the place again through a listener.
      {
        auto pump =
            std::make_unique<TalkPump>(std::vector<LiveNode*>{talker.get(), &a, &b}, kRenderTime);
        report("before the restart", talk_to_two(*talker, a, b, *pump, rng));
      }
      talker.reset();
      talker = std::make_unique<LiveNode>(talker_id);
      talker->join(place(), a);
      if (!wait_for([&] { return talker->members() == 2; }, 20s)) {
        state.SkipWithError("the restarted talker did not get back in");
        return;
      }
    }
    TalkPump pump({talker.get(), &a, &b}, kRenderTime);
    for (int round = 0; round < 3; ++round) {
      const Talk t = talk_to_two(*talker, a, b, pump, rng);
      report("talk", t);
      shares.push_back(t.heard_a);
      shares.push_back(t.heard_b);
      bunched.push_back(t.at_a.bunched);
      bunched.push_back(t.at_b.bunched);
      out_of_order.push_back(static_cast<double>(t.at_a.out_of_order));
      out_of_order.push_back(static_cast<double>(t.at_b.out_of_order));
    }
  }
  state.counters["heard_min"] = *std::min_element(shares.begin(), shares.end());
  state.counters["heard_median"] = percentile(shares, 0.5);
  state.counters["bunched_pct"] = 100 * percentile(bunched, 0.5);
  state.counters["out_of_order"] = percentile(out_of_order, 0.5);
  state.counters["heard_mean"] = [&] {
    double s = 0;
    for (double v : shares)
      s += v;
    return s / static_cast<double>(shares.size());
  }();
}
BENCHMARK(BM_ThreeMembers)
    ->ArgNames({"busy_cores", "restarted"})
    ->Args({0, 0})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Args({8, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace mirvel::client
