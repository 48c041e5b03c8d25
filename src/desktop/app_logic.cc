/*
 * Pure helpers behind the App's choices, plus `NetGate`, the bound between the client's event
 * thread and the App's queue. The event thread calls `reserve`, then `admit`; the App calls
 * `taken` once it picks up an admitted event. The semaphore counts events in flight, and the
 * atomic flag marks a `NearbyIndexed` still waiting. The other functions only map plain values to
 * timer periods, steps, labels, side-window posts and indicator shapes.
 */
#include "desktop/app_logic.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "desktop/draw.h"

namespace mirvel::app {

bool NetGate::admit(const client::Event& event) {
  // `exchange(true)` returns the flag's previous value, so the first `NearbyIndexed` sets it and
  // passes, while a later one finds it set, gives its slot back and is dropped.
  if (std::holds_alternative<client::NearbyIndexed>(event) && nearby_waiting_.exchange(true)) {
    slots_.release();
    return false;
  }
  return true;
}

void NetGate::taken(const client::Event& event) {
  // Cleared before the App handles it: a change after this point is reported again.
  if (std::holds_alternative<client::NearbyIndexed>(event)) nearby_waiting_.store(false);
  slots_.release();
}

unsigned wanted_frame_period(const AnimState& s) {
  // Any activity gives 33 ms. At a place with none, the timer stops. Otherwise it idles at 125 ms
  // until 90 s after the last stroke: 89 s gives 125, 90 s gives 0.
  if (s.morph_running || s.ghost_young || s.level > 0.0 || s.playing || s.recording || s.talking ||
      s.hearing_live)
    return kFastFrameMs;
  if (s.at_place) return 0;
  return s.secs_since_ink < kIdleAnimSecs ? kIdleFrameMs : 0;
}

uint8_t ink_mode_for(uint8_t view, bool voice_playing) {
  switch (view) {
    case kViewIdle:
    case kViewChoosing:
      return kInkSearch;
    case kViewAtPlace:
      return voice_playing ? kInkReply : kInkPhrase;
    default:
      return kInkNone;
  }
}

double next_level(double level, bool active, double vu) {
  // Each frame closes 35% of the gap. Decaying from 1.0 gives 0.65, then 0.4225, and so on, and
  // the value snaps to exactly 0 once below 0.01.
  if (active) return level + (vu - level) * 0.35;
  const double next = level + (0.0 - level) * 0.35;
  return next < 0.01 ? 0.0 : next;
}

double playback_progress(uint64_t elapsed_ms, std::optional<uint32_t> duration_ms) {
  // An absent duration, or one of 0, divides by 1. So 500 ms elapsed of 2000 ms gives 0.25, and
  // the result is capped at 1.0.
  const uint32_t d = duration_ms.value_or(1);
  return std::min(static_cast<double>(elapsed_ms) / static_cast<double>(d == 0 ? 1 : d), 1.0);
}

std::string record_caption(double secs) {
  // Not a number and negative times read as 0; the comparison is false for NaN.
  const double whole = secs > 0.0 ? std::floor(std::min(secs, 1e9)) : 0.0;
  return fmt::format("{}s", static_cast<uint64_t>(whole));
}

Step step_left(bool has_current, std::optional<size_t> at) {
  // From deck index 3 this picks 2. At index 0, with no current place or off the deck, it starts
  // over.
  if (has_current && at && *at > 0) return {Step::Pick, *at - 1};
  return {Step::StartOver, 0};
}

Step step_right(std::optional<size_t> at, size_t deck_len) {
  // At the last entry (index 4 of 5) this returns the default `Step`, whose kind is `Nothing`.
  if (at && *at + 1 < deck_len) return {Step::Pick, *at + 1};
  return {};
}

StepShapes step_shapes(const std::vector<Point>& cur,
                       const std::optional<std::vector<Point>>& prev_path,
                       const std::optional<std::vector<Point>>& next_path) {
  StepShapes out;
  if (prev_path) out.prev = draw::smooth(*prev_path);
  if (next_path) out.next = draw::smooth(*next_path);
  // With no previous shape the opacity stays 1.0; with no next shape it is 0.0.
  out.prev_opacity = out.prev.empty() ? 1.0 : draw::reach(cur, out.prev);
  out.next_opacity = out.next ? draw::reach(cur, *out.next) : 0.0;
  return out;
}

VoiceSigEntry voice_sig_entry(const Digest& digest, bool held, bool playing, bool armed,
                              uint64_t age_secs, const std::vector<uint64_t>& reply_ages) {
  // `replies` counts every reply, including those beyond the shown cards.
  VoiceSigEntry e{digest, held, playing, armed, reply_ages.size(), age_secs < kNewSecs, 0};
  // Only the first three replies get bits. Ages {10, 100, 5} set bits 0 and 2, giving 5.
  for (size_t i = 0; i < reply_ages.size() && i < kShownReplies; ++i)
    if (reply_ages[i] < kNewSecs) e.fresh_replies |= static_cast<uint8_t>(1u << i);
  return e;
}

std::string length_label(uint32_t duration_ms) {
  return fmt::format("{:.1f}s", duration_ms / 1000.0);
}

bool outdated_line_due(uint32_t& ticks) {
  // Tick 0 is due, ticks 1 to 29 are not, and tick 30 is due again; the counter wraps as unsigned.
  const uint32_t n = ticks;
  ticks = n + 1;
  return n % 30 == 0;
}

std::optional<size_t> youngest(const std::vector<uint64_t>& ages) {
  std::optional<size_t> best;
  for (size_t i = 0; i < ages.size(); ++i)
    if (!best || ages[i] < ages[*best]) best = i;
  return best;
}

std::vector<SidePost> side_refresh(bool at_place, const std::vector<Point>& place_stroke,
                                   bool glowing, const std::vector<Point>& prev,
                                   double prev_opacity, const std::vector<Point>& next,
                                   double next_opacity) {
  std::vector<SidePost> out;
  if (!at_place) {
    // Away from a place, each side gets an empty glow and then an empty shape, left before right.
    for (SideWhich to : {SideWhich::Left, SideWhich::Right}) {
      out.push_back({to, side_msg::Glow{}});
      out.push_back({to, side_msg::Show{std::nullopt, 0.0}});
    }
    return out;
  }
  std::optional<std::vector<Point>> glow;
  if (glowing) glow = place_stroke;
  out.push_back({SideWhich::Left, side_msg::Glow{glow}});
  // The left post copies `glow` before the right post moves it.
  out.push_back({SideWhich::Right, side_msg::Glow{std::move(glow)}});
  auto shape = [](const std::vector<Point>& s) {
    return s.empty() ? std::nullopt : std::optional(s);
  };
  out.push_back({SideWhich::Left, side_msg::Show{shape(prev), prev_opacity}});
  out.push_back({SideWhich::Right, side_msg::Show{shape(next), next_opacity}});
  return out;
}

namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/')
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string bench_label(const BenchView& bench, const std::optional<node::PlaneStatus>& plane) {
  std::string out = fmt::format("state  {}", bench.state);
  for (const auto& [name, value] : bench.vars)
    out += fmt::format("\n{} = {}", name, value);
  if (bench.wire_len) out += fmt::format("\n{} bytes on the wire", *bench.wire_len);
  out += fmt::format("\n{} pretend member(s)", bench.members);
  if (!plane) {
    out += "\nstore  asking...";
  } else if (plane->plane == "pemto") {
    // The node id is cut to its first 8 characters, or shown as "?" when absent.
    std::string id = plane->node_id ? plane->node_id->substr(0, 8) : "?";
    out += fmt::format("\npemto  {}  {} pin(s)", id, plane->pins);
    if (plane->relays.empty()) {
      out += "\nrelay  none (LAN only: phones elsewhere cannot fetch)";
    } else {
      for (const auto& [addr, state] : plane->relays)
        out += fmt::format("\nrelay  {}  {}", state, strip_trailing_slashes(addr));
    }
  } else {
    out += "\nstore  embedded (no pemto: phones cannot fetch from here)";
  }
  return out;
}

const char* bench_line_class(std::string_view line) {
  // An empty line counts as "dim".
  return !line.empty() && line.front() == '!' ? "error" : "dim";
}

std::vector<Dot> dots_layout(uint64_t n, double width, double height) {
  std::vector<Dot> out;
  if (n == 0) return out;
  // At most 6 dots, each at most 5 wide with gaps of 2, aligned to the right edge. For n=3 and
  // width 40, d=5 and the centres fall at 23.5, 30.5 and 37.5, with radius 2.5.
  const double k = static_cast<double>(std::min<uint64_t>(n, 6));
  const double d = std::min((width - 2.0 * (k - 1.0)) / k, 5.0);
  double x = width - (k * d + 2.0 * (k - 1.0)) + d / 2.0;
  for (int i = 0; i < static_cast<int>(k); ++i, x += d + 2.0)
    out.push_back({x, height / 2.0, d / 2.0});
  return out;
}

double magnitude_fraction(uint64_t n) {
  if (n == 0) return 0.0;
  // The fill grows on a log scale: n=1 gives about 0.17 and n=64 gives 1.0.
  return std::min(1.0, std::max(0.08, std::log(1.0 + static_cast<double>(n)) / std::log(65.0)));
}

}  // namespace mirvel::app
