// The drawing state shared between the App and its draw callbacks. Only the App writes it; the
// painters read it and keep no state of their own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/point.h"

namespace mirvel::app {

// What the ink being drawn is for.
inline constexpr uint8_t kInkNone = 0;
inline constexpr uint8_t kInkSearch = 1;
inline constexpr uint8_t kInkReply = 2;
inline constexpr uint8_t kInkPhrase = 3;

struct Morph {
  std::vector<Point> from;
  Instant start;
  double duration = 0.0;  // seconds
};

struct ReplyGhost {
  std::vector<Point> stroke;  // unit coordinates
  Instant start;
};

struct Scene {
  std::vector<Point> live_points;   // the ink being drawn, canvas pixels
  std::vector<Point> place_stroke;  // the current place's stroke, unit coordinates
  std::vector<Point> prev_shape;    // the deck entry before the current place, smoothed
  double prev_opacity = 0.0;
  std::vector<Point> next_shape;  // the deck entry after it
  double next_opacity = 0.0;
  std::optional<Morph> morph;
  std::optional<std::vector<Point>> invite_ghost;
  std::optional<ReplyGhost> reply_ghost;
  double time = 0.0;      // seconds since the App started: twinkle and breathing
  double level = 0.0;     // smoothed audio level, 0..1
  double rec_secs = 0.0;  // seconds recorded so far, 0 when not recording
  double progress = 0.0;  // playback progress 0..1
  bool at_place = false;
  bool playing = false;
  bool recording = false;
  bool saving = false;  // the recording just made is being stored; `rec_secs` is its length
  bool has_audio = false;
  std::optional<std::array<uint8_t, 32>> playing_digest;
  uint8_t ink_mode = kInkNone;
};

}  // namespace mirvel::app
