// The App's decisions that need neither widgets nor a session: which timer runs, what a stroke
// means, how the level and the playback progress move, where a step goes, when the voice list is
// rebuilt, what the side windows and the bench page show. Kept apart so that they are checked
// without a display.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "base/point.h"
#include "client/event.h"
#include "content/content.h"
#include "desktop/msg.h"
#include "desktop/side.h"

namespace mirvel::app {

// ---- Network events on their way to the App ----

// Client events handed to the App and not yet handled. The event channel in front of the App
// drops the newest events past its own bound; without this second bound the event thread would
// move a flood of datagrams' events on into the App's unbounded queue instead.
inline constexpr std::ptrdiff_t kMaxNetInFlight = 256;

// What the event thread hands on to the App: at most `kMaxNetInFlight` events waiting, of which
// at most one `NearbyIndexed`. That event only says that the index changed near some place, and
// each costs the session searches of the index; a flood of announcements must not queue them.
class NetGate {
 public:
  // Waits until fewer than `kMaxNetInFlight` events wait for the App, and holds a place for one.
  void reserve() { slots_.acquire(); }
  // Whether `event`, received after `reserve`, goes on to the App; when not, its place is given
  // back, since a `NearbyIndexed` already waiting says all it would.
  bool admit(const client::Event& event);
  // The App took `event` to handle it.
  void taken(const client::Event& event);

 private:
  std::counting_semaphore<kMaxNetInFlight> slots_{kMaxNetInFlight};
  std::atomic<bool> nearby_waiting_{false};
};

// ---- Frame timer ----

inline constexpr unsigned kFastFrameMs = 33;
inline constexpr unsigned kIdleFrameMs = 125;
// The idle canvas animates this long after the last stroke began.
inline constexpr uint64_t kIdleAnimSecs = 90;

struct AnimState {
  bool morph_running = false;  // a morph younger than its duration
  bool ghost_young = false;    // a reply ghost younger than 0.45 s
  double level = 0.0;
  bool playing = false;
  bool recording = false;
  bool talking = false;
  bool hearing_live = false;
  bool at_place = false;  // the canvas shows a place
  uint64_t secs_since_ink = 0;
};
// The period the frame timer should run at; 0 when it should not run.
unsigned wanted_frame_period(const AnimState& s);

// ---- Strokes ----

// The session's view, as the one byte it is.
inline constexpr uint8_t kViewIdle = 0;
inline constexpr uint8_t kViewChoosing = 1;
inline constexpr uint8_t kViewAtPlace = 2;
inline constexpr uint8_t kViewOnBench = 3;

// What a stroke begun in `view` means (an ink mode of the scene).
uint8_t ink_mode_for(uint8_t view, bool voice_playing);
// Shorter strokes are dropped without a word.
inline constexpr size_t kMinStrokePoints = 8;

// ---- Meters ----

// One animation frame of the level: towards the session's meter while something sounds, else
// decaying to exactly 0.
double next_level(double level, bool active, double vu);
// Fraction of a voice of `duration_ms` played after `elapsed_ms`; a duration of 0 counts as 1.
double playback_progress(uint64_t elapsed_ms, std::optional<uint32_t> duration_ms);
// "{}s" with the whole seconds recorded.
std::string record_caption(double secs);

// ---- Stepping through the deck ----

struct Step {
  enum Kind { Nothing, StartOver, Pick } kind = Nothing;
  size_t index = 0;
  bool operator==(const Step&) const = default;
};
// `at` is the deck index of the current place (its first match), when there is a current place
// and it is on the deck.
Step step_left(bool has_current, std::optional<size_t> at);
Step step_right(std::optional<size_t> at, size_t deck_len);
// The deck entry to go to when a deck is ready: the nearest found place after the drawn stroke.
inline size_t first_pick(size_t deck_len) {
  return deck_len >= 2 ? 1 : 0;
}

// The shapes of the step buttons around the current place.
struct StepShapes {
  std::vector<Point> prev;  // empty when there is none
  double prev_opacity = 1.0;
  std::optional<std::vector<Point>> next;
  double next_opacity = 0.0;
};
// `cur` is the shown place stroke; `prev_path` and `next_path` the deck neighbours' raw paths.
StepShapes step_shapes(const std::vector<Point>& cur,
                       const std::optional<std::vector<Point>>& prev_path,
                       const std::optional<std::vector<Point>>& next_path);

// ---- Voice list ----

// A voice or reply this young is new.
inline constexpr uint64_t kNewSecs = 61;
// Reply cards a voice row shows; further replies are only counted.
inline constexpr size_t kShownReplies = 3;

// What a voice row is built from, less what changes in place (the age text, the ring). Whether
// the voice and its shown replies are still new is part of it: their colour changes when they
// come of age, and only a rebuild repaints them.
struct VoiceSigEntry {
  Digest digest{};
  bool held = false;
  bool playing = false;
  bool armed = false;
  size_t replies = 0;
  bool fresh = false;
  // Bit i: shown reply i is new.
  uint8_t fresh_replies = 0;
  bool operator==(const VoiceSigEntry&) const = default;
};
using VoiceSig = std::vector<VoiceSigEntry>;

// The signature entry of a row; `reply_ages` are the ages of its replies, in order.
VoiceSigEntry voice_sig_entry(const Digest& digest, bool held, bool playing, bool armed,
                              uint64_t age_secs, const std::vector<uint64_t>& reply_ages);
// "{:.1}s" of the length in seconds.
std::string length_label(uint32_t duration_ms);

// ---- Ticks ----

// Counts a tick while the build is outdated (kiosk and exhibit); true when the line is due: the
// first such tick and every 30th after it.
bool outdated_line_due(uint32_t& ticks);
inline constexpr std::string_view kOutdatedLine =
    "OUTDATED: this build is below the network's minimum schema \u2014 update the mirvel package";

// The invitation to show: the youngest, the earliest in the list among equals.
std::optional<size_t> youngest(const std::vector<uint64_t>& ages);

// ---- Side windows ----

enum class SideWhich { Left, Right };
struct SidePost {
  SideWhich to;
  SideMsg msg;
};
// What a refresh sends to the side windows, in order.
std::vector<SidePost> side_refresh(bool at_place, const std::vector<Point>& place_stroke,
                                   bool glowing, const std::vector<Point>& prev,
                                   double prev_opacity, const std::vector<Point>& next,
                                   double next_opacity);

// ---- Bench page ----

struct BenchView {
  std::string state;
  std::vector<std::pair<std::string, std::string>> vars;  // name and shown value
  std::optional<size_t> wire_len;
  size_t members = 0;
};
std::string bench_label(const BenchView& bench, const std::optional<node::PlaneStatus>& plane);
// The style class of a log line.
const char* bench_line_class(std::string_view line);

// ---- Indicators ----

struct Dot {
  double x, y, r;
};
// The filled dots of the present-people indicator for `n` people; none for 0.
std::vector<Dot> dots_layout(uint64_t n, double width, double height);
// How much of the held-voices bar is filled: full at 64.
double magnitude_fraction(uint64_t n);

}  // namespace mirvel::app
